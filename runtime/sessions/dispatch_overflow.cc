#include "runtime/sessions/dispatch_overflow.h"

#include <atomic>
#include <map>

#include "base/guarded.h"
#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/sized_thread.h"
#include "platform/thread_name.h"
#include "runtime/sessions/capacity_status.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/remote_refusals.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMachinesFileLimit = 65536;
// The look's event names the answers of this many machines at most.
constexpr size_t kEventAnswers = 4;

// The folder as the maps key it: its components joined again, so that spellings which compare
// equal component by component (a trailing or doubled slash, a "." inside) meet, while ".."
// stays as written.
std::string folder_key(const fs::path& data_dir) {
  std::string key;
  for (const std::string& part : path_components(data_dir.string())) key = join_path(key, part);
  return key;
}

Guarded<std::map<std::string, OverflowLook>>& looks() {
  static auto* map = new Guarded<std::map<std::string, OverflowLook>>();
  return *map;
}

struct CapacityMemo {
  std::string folder;
  int64_t taken_at = 0;
  uint64_t generation = 0;
  json::Value view;
};

Guarded<std::optional<CapacityMemo>>& capacity_memo() {
  static auto* memo = new Guarded<std::optional<CapacityMemo>>();
  return *memo;
}

std::atomic<bool>& look_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool degraded(const json::Value& view) {
  const json::Value* d = view.is_object() ? view.find("degraded") : nullptr;
  return d != nullptr && d->is_array() && !d->items().empty();
}

// The boolean "board_admitted" of a view, or none.
std::optional<bool> board_admitted(const json::Value& view) {
  const json::Value* v = view.is_object() ? view.find("board_admitted") : nullptr;
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::string_view answer_word(MachineAnswer answer) {
  switch (answer) {
    case MachineAnswer::admits:
      return "admits";
    case MachineAnswer::refuses:
      return "refuses";
    case MachineAnswer::no_answer:
      break;
  }
  return "no_answer";
}

bool held_by_refusals(const std::map<std::string, RefusalEntry>& refusals, const std::string& machine, int64_t now) {
  auto it = refusals.find(machine);
  return it != refusals.end() && it->second.count >= kRemoteHoldCount && it->second.last > now - kRemoteHoldSecs;
}

}  // namespace

std::vector<std::string> load_overflow_machines(const fs::path& data_dir) {
  Result<std::string> text = read_private_file((data_dir / kOverflowMachinesFile).string(), kMachinesFileLimit);
  if (!text.ok()) return {};
  Result<json::Value> doc = json::read_strict(*text);
  if (!doc.ok() || !doc->is_object()) return {};
  const json::Value* list = doc->find("machines");
  if (list == nullptr || !list->is_array()) return {};
  std::vector<std::string> machines;
  for (const json::Value& name : list->items()) {
    if (name.is_string() && !check_machine_name(name.as_string())) machines.push_back(name.as_string());
  }
  return machines;
}

void record_overflow_look(const fs::path& data_dir, const OverflowLook& look) {
  auto map = looks().lock();
  if (!map.poisoned()) (*map)[folder_key(data_dir)] = look;
}

void forget_overflow_look(const fs::path& data_dir) {
  auto map = looks().lock();
  if (!map.poisoned()) map->erase(folder_key(data_dir));
}

std::optional<std::pair<std::string, int64_t>> recent_overflow_admission(const fs::path& data_dir, int64_t now) {
  auto map = looks().lock();
  if (map.poisoned()) return std::nullopt;
  auto it = map->find(folder_key(data_dir));
  if (it == map->end() || !it->second.admitted_by) return std::nullopt;
  const int64_t age = now - it->second.at;
  if (age < 0 || age > kRecentAdmissionSecs) return std::nullopt;
  return std::make_pair(*it->second.admitted_by, it->second.at);
}

json::Value overflow_look_view(const fs::path& data_dir) {
  std::optional<OverflowLook> look;
  {
    auto map = looks().lock();
    if (map.poisoned()) return json::Value::null();
    auto it = map->find(folder_key(data_dir));
    if (it == map->end()) return json::Value::null();
    look = it->second;
  }
  return json::Value::object(
      {{"admitted_by", look->admitted_by ? json::Value::string(*look->admitted_by) : json::Value::null()},
       {"at", json::Value::signed_integer(look->at)},
       {"here", look->here ? json::Value::boolean(*look->here) : json::Value::null()},
       {"here_from", json::Value::string(look->here_from)}});
}

void note_dispatch_overflow(const fs::path& data_dir, const std::optional<std::string>& admitted_by, int64_t now) {
  record_overflow_look(data_dir, OverflowLook{admitted_by, "dispatch", now, false});
}

std::optional<json::Value> remote_json_command(const SshRunner& runner, const RemoteTool& tool,
                                               const std::string& machine, const std::vector<std::string>& args) {
  if (check_machine_name(machine) || check_remote_paths(tool)) return std::nullopt;
  const Result<std::string> out = runner(ssh_args(machine, remote_command_line(tool, args)), std::nullopt);
  if (!out.ok() || out->empty()) return std::nullopt;
  Result<json::Value> doc = json::read_strict(*out);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc);
}

MachineAnswer ask_machine_admits(const std::string& machine, const RemoteTool& tool, const SshRunner& runner) {
  const std::optional<json::Value> answer = remote_json_command(runner, tool, machine, {"--json", "capacity"});
  if (!answer) return MachineAnswer::no_answer;
  const json::Value* cap = answer->is_object() ? answer->find("cap") : nullptr;
  if (cap == nullptr || cap->is_null()) return MachineAnswer::admits;
  // Its own room decides, not an overflow of its own.
  const json::Value* taken = answer->find("board_admitted_here");
  if (taken == nullptr) taken = answer->find("board_admitted");
  return taken != nullptr && taken->is_bool() && taken->as_bool() ? MachineAnswer::admits : MachineAnswer::refuses;
}

std::optional<json::Value> overflow_capacity(const fs::path& data_dir, int64_t now, const Clock& clock) {
  const uint64_t generation = session_cache_generation();
  std::optional<std::pair<int64_t, SessionList>> list = cached_session_list(data_dir, now, kOverflowListAgeSecs);
  if (!list || degraded(list->second.view)) return std::nullopt;
  const std::string key = folder_key(data_dir);
  {
    auto memo = capacity_memo().lock();
    if (!memo.poisoned() && memo->has_value() && (*memo)->folder == key && (*memo)->taken_at == list->first &&
        (*memo)->generation == generation) {
      return (*memo)->view;
    }
  }
  json::Value view = capacity_state(data_dir, list->second.view, now, clock).summary;
  auto memo = capacity_memo().lock();
  if (!memo.poisoned()) *memo = CapacityMemo{key, list->first, generation, view};
  return view;
}

void run_overflow_look(const fs::path& data_dir, int64_t now, const Clock& clock, const SshRunner& runner) {
  const std::optional<json::Value> view = overflow_capacity(data_dir, now, clock);
  const std::vector<std::string> machines = load_overflow_machines(data_dir);
  std::optional<bool> here;
  std::string from;
  if (view && !degraded(*view)) {
    if (const std::optional<bool> admitted = board_admitted(*view)) {
      if (*admitted) {
        forget_overflow_look(data_dir);
        return;
      }
      here = false;
      from = "kept";
    }
  }
  if (machines.empty()) {
    forget_overflow_look(data_dir);
    return;
  }
  {
    auto map = looks().lock();
    if (!map.poisoned()) {
      auto it = map->find(folder_key(data_dir));
      if (it != map->end() && now - it->second.at >= 0 && now - it->second.at < kLookSpacingSecs) return;
    }
  }
  if (from.empty()) {
    from = "fresh";
    Result<json::Value> report = lane_floors_and_breach(data_dir, clock);
    if (report.ok()) here = board_admitted(*report);
  }
  std::vector<std::string> answers;
  std::optional<std::string> admitted_by;
  int64_t position = 0;
  if (here == false) {
    const std::map<std::string, RefusalEntry> refusals = remote_refusals_file(data_dir);
    // Every machine's tool at its standard place with its own data folder.
    const RemoteTool tool = locate_machine_tool(std::nullopt, std::nullopt);
    for (const std::string& machine : machines) {
      if (held_by_refusals(refusals, machine, now)) {
        answers.emplace_back("held");
        continue;
      }
      const MachineAnswer answer = ask_machine_admits(machine, tool, runner);
      answers.emplace_back(answer_word(answer));
      if (answer == MachineAnswer::admits) {
        admitted_by = machine;
        position = static_cast<int64_t>(answers.size());
        break;
      }
    }
  }
  record_overflow_look(data_dir, OverflowLook{admitted_by, from, now, here});
  std::vector<EventField> fields;
  fields.emplace_back("here", here ? (*here ? "true" : "false") : "unknown");
  fields.emplace_back("here_from", from);
  fields.emplace_back("machines", static_cast<int64_t>(machines.size()));
  for (size_t i = 0; i < answers.size() && i < kEventAnswers; ++i) {
    fields.emplace_back("machine_" + std::to_string(i + 1), answers[i]);
  }
  fields.emplace_back("admitted_by", position);
  log_event("overflow_look", fields);
}

bool start_overflow_look(const fs::path& data_dir, int64_t now, const Clock& clock) {
  if (look_running().exchange(true)) return false;
  const Clock* look_clock = &clock;
  Result<SizedThread> thread = SizedThread::start(kOwnThreadStackSize, [data_dir, now, look_clock] {
    platform::name_this_thread("overflow-look");
    run_overflow_look(data_dir, now, *look_clock, ssh_runner(ssh_limit(kSshLongLimit)));
    look_running().store(false, std::memory_order_release);
  });
  if (!thread.ok()) {
    look_running().store(false, std::memory_order_release);
    return false;
  }
  thread->detach();
  return true;
}

void add_overflow_figures(json::Value& report, bool configured,
                          const std::optional<std::pair<std::string, int64_t>>& admission, const json::Value& look) {
  if (!configured || !report.is_object()) return;
  const json::Value* own = report.find("board_admitted");
  json::put_member(report, "board_admitted_here", own != nullptr ? *own : json::Value::null());
  json::put_member(report, "overflow", json::Value::null());
  json::put_member(report, "overflow_look", look);
  const json::Value* cap = report.find("cap");
  own = report.find("board_admitted");
  if (cap == nullptr || cap->is_null() || own == nullptr || !own->is_bool() || own->as_bool() || !admission) return;
  json::put_member(report, "board_admitted", json::Value::boolean(true));
  json::put_member(report, "overflow",
                   json::Value::object({{"admitted_at", json::Value::signed_integer(admission->second)},
                                        {"machine", json::Value::string(admission->first)}}));
}

}  // namespace lanternwick
