#include "runtime/sessions/session_rows_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/json/json_members.h"
#include "base/path_components.h"
#include "core/files/data_folder.h"
#include "core/programs/processes.h"
#include "core/sessions/acted_on_sessions.h"
#include "core/sessions/agent_processes.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/boot_resume_log.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_monitors.h"
#include "core/sessions/session_rows.h"
#include "platform/process_facts.h"
#include "runtime/control/step_timing.h"
#include "runtime/sessions/launch_rows.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_homes.h"
#include "runtime/sessions/session_list.h"
#include "runtime/sessions/session_tree.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int64_t kListMaxAgeSecs = 75;
constexpr int64_t kResumableSecs = 604800;
constexpr int64_t kOutcomeSecs = 86400;
constexpr int64_t kLedgerSecs = 86400;
constexpr int64_t kOutcomeGraceSecs = 120;
constexpr uint64_t kTranscriptTail = 16384;

struct CachedTree {
  std::string data_folder;
  int64_t taken = 0;
  uint64_t generation = 0;
  json::Value tree;
};

Guarded<std::optional<CachedTree>>& tree_cache() {
  static Guarded<std::optional<CachedTree>> slot;
  return slot;
}

// The tree cache's tree for exactly this list, or none.
std::optional<json::Value> cached_tree(const fs::path& data_folder, int64_t taken, uint64_t generation) {
  auto slot = tree_cache().lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  const CachedTree& cached = **slot;
  if (!paths_equal(cached.data_folder, data_folder.string()) || cached.taken != taken ||
      cached.generation != generation) {
    return std::nullopt;
  }
  return cached.tree;
}

// Whether the listed agent process still runs the same agent program, started when listed.
bool process_unchanged(const json::Value& element) {
  const std::optional<int64_t> pid = json::integer_of(element, "pid");
  if (!pid || *pid <= 0) return false;
  const auto pid32 = static_cast<uint32_t>(*pid);
  const std::optional<uint64_t> started_us = platform::process_start_time(pid32);
  if (!started_us) return false;
  const std::optional<fs::path> program = program_of_process(pid32);
  const std::string* agent = json::text_of(element, "agent");
  if (!program || agent == nullptr) return false;
  const std::optional<std::string_view> named = agent_of_program(program->string());
  if (!named || *named != *agent) return false;
  const std::optional<int64_t> listed_start = json::integer_of(element, "started_at");
  return !listed_start || static_cast<int64_t>(*started_us / 1'000'000) == *listed_start;
}

// A cached list younger than 75 s whose processes changed is dropped, with every picture built
// from it, so that the next read takes a fresh one.
void check_cached_list(const fs::path& data_folder, int64_t now) {
  std::optional<std::pair<int64_t, json::Value>> listed = last_listed_sessions(data_folder);
  if (!listed || now < listed->first || now - listed->first >= kListMaxAgeSecs || !listed->second.is_array()) return;
  std::vector<const json::Value*> checked;
  for (const json::Value& element : listed->second.items()) {
    const std::optional<int64_t> pid = json::integer_of(element, "pid");
    if (pid && *pid <= 0xffffffffLL) checked.push_back(&element);
  }
  for (const json::Value* element : checked) {
    if (!process_unchanged(*element)) {
      clear_session_caches();
      return;
    }
  }
}

const json::Value* array_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_array() ? value : nullptr;
}

// The sessions boot resume already named for this boot of the computer; none when the boot time is unknown.
std::set<std::string> boot_resumed_sessions(const fs::path& data_folder) {
  const std::optional<int64_t> boot = machine_boot_time();
  if (!boot) return {};
  return boot_resume_progress(read_boot_resume_log(data_folder), *boot).sessions;
}

// The registry sessions that ended in the last day and nothing acted on since they were last seen.
std::vector<json::Value> ledger_entries(const fs::path& data_folder, const std::set<std::string>& known,
                                        const std::map<std::string, int64_t>& outcomes, int64_t now) {
  std::vector<json::Value> entries;
  const LiveSessions registry = read_live_sessions_file(data_folder);
  const bool own_off = own_sign_in_off(data_folder.string());
  for (const auto& [id, entry] : registry.sessions) {
    if (!live_entry_usable(data_folder, entry, own_off) || known.contains(id)) continue;
    // The registry's and the logs' times may be any 64-bit numbers: compared without overflow.
    if (auto outcome = outcomes.find(id); outcome != outcomes.end() &&
                                          static_cast<__int128>(outcome->second) >=
                                              static_cast<__int128>(entry.last_seen) - kOutcomeGraceSecs) {
      continue;
    }
    if (!entry.ended_at || *entry.ended_at > now || *entry.ended_at < now - kLedgerSecs) continue;
    std::string reason = "seen_gone";
    if (entry.ended && *entry.ended == "boot") {
      // A transcript path is formed only from a session id that cannot lead out of the home.
      const std::optional<fs::path> transcript = agent_transcript_path(entry.config, entry.cwd, id);
      const std::string tail = transcript ? read_file_tail(transcript->string(), kTranscriptTail) : std::string();
      if (!transcript_says_exit(tail)) reason = "seen_live";
    }
    entries.push_back(sorted_json({{"session", json::Value::string(id)},
                                   {"config", json::Value::string(entry.config)},
                                   {"cwd", json::Value::string(entry.cwd)},
                                   {"reason", json::Value::string(reason)},
                                   {"at", json::Value::signed_integer(*entry.ended_at)},
                                   {"by", json::Value::string("ledger")}}));
  }
  return entries;
}

std::vector<json::Value> resumable_entries(const fs::path& data_folder, const json::Value& tree, int64_t now) {
  std::vector<json::Value> entries = read_resumable_log(data_folder, now - kResumableSecs);
  const json::Value* degraded = array_member(tree, "degraded");
  if (degraded == nullptr || degraded->items().empty()) {
    const std::map<std::string, int64_t> outcomes =
        last_outcome_for_session(read_resumable_records(data_folder, now - kOutcomeSecs), read_duty_log(data_folder),
                                 now - kOutcomeSecs);
    std::set<std::string> known = boot_resumed_sessions(data_folder);
    if (const json::Value* launches = array_member(tree, "launches")) {
      for (const json::Value& launch : launches->items()) {
        if (const std::string* id = json::text_of(launch, "session_id")) known.insert(*id);
      }
    }
    std::vector<json::Value> ledger = ledger_entries(data_folder, known, outcomes, now);
    entries.insert(entries.end(), std::make_move_iterator(ledger.begin()), std::make_move_iterator(ledger.end()));
    if (entries.size() >= 2) {
      std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
        return json::integer_of(a, "at").value_or(0) > json::integer_of(b, "at").value_or(0);
      });
    }
  }
  std::erase_if(entries, [](const json::Value& entry) {
    const std::string* cwd = json::text_of(entry, "cwd");
    return cwd != nullptr && is_protected_folder(*cwd);
  });
  return entries;
}

std::map<std::string, json::Value> monitor_waits(const fs::path& data_folder, const json::Value& tree, int64_t now) {
  std::map<std::string, json::Value> waits;
  const json::Value* live = array_member(tree, "live");
  if (live == nullptr) return waits;
  for (const json::Value& entry : live->items()) {
    const std::string* id = json::text_of(entry, "session_id");
    if (id == nullptr) continue;
    if (std::optional<json::Value> view = session_monitor_view(read_session_monitor(data_folder, *id), now)) {
      waits[*id] = std::move(*view);
    }
  }
  return waits;
}

}  // namespace

void store_session_tree(const fs::path& data_folder, int64_t taken, uint64_t generation, const json::Value& tree) {
  auto slot = tree_cache().lock();
  if (slot.poisoned()) return;
  // A tree of a generation before the last clearing is gone: it never holds a later one back.
  if (slot->has_value() && (*slot)->generation >= session_cache_generation()) {
    const CachedTree& cached = **slot;
    if (paths_equal(cached.data_folder, data_folder.string()) &&
        (cached.taken > taken || (cached.taken == taken && cached.generation > generation))) {
      return;
    }
  }
  *slot = CachedTree{data_folder.string(), taken, generation, tree};
}

namespace {

std::atomic<int64_t>& tree_read_at() {
  static std::atomic<int64_t> at{std::numeric_limits<int64_t>::min()};
  return at;
}

}  // namespace

std::optional<int64_t> session_tree_read_at() {
  const int64_t at = tree_read_at().load();
  if (at == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return at;
}

json::Value read_session_tree(const fs::path& data_folder, int64_t now, const Clock& clock) {
  tree_read_at().store(now);
  check_cached_list(data_folder, now);
  const uint64_t generation = session_cache_generation();
  const Steady::time_point started = Steady::now();
  std::pair<int64_t, SessionList> list = session_list_cached(data_folder, now, kListMaxAgeSecs, clock);
  record_step_ms("tree_read_ms", started);
  if (std::optional<json::Value> tree = cached_tree(data_folder, list.first, generation)) return std::move(*tree);
  json::Value tree = session_tree_rows(data_folder, list.second, now, clock);
  store_session_tree(data_folder, list.first, generation, tree);
  return tree;
}

json::Value session_rows_timed(const SessionRowsRequest& request, const Clock& clock) {
  const fs::path& data = request.data_folder;
  SessionRowInputs inputs;
  inputs.recovery = request.recovery;
  inputs.labels = request.labels;

  Steady::time_point step = Steady::now();
  inputs.tree = read_session_tree(data, clock.unix_now_secs(), clock);
  record_step_ms("tree_ms", step);

  step = Steady::now();
  for (const json::Value& row : collect_session_rows(data, false, clock)) {
    const json::Value* attachable = row.is_object() ? row.find("attachable") : nullptr;
    const std::string* launch_id = json::text_of(row, "launch_id");
    if (attachable != nullptr && attachable->is_bool() && attachable->as_bool() && launch_id != nullptr) {
      inputs.attachable.insert(*launch_id);
    }
  }
  record_step_ms("sessions_ms", step);

  step = Steady::now();
  for (const HostedSession& hosted : list_hosted_sessions(data)) inputs.attachable.insert(hosted.launch_id);
  record_step_ms("hosts_ms", step);

  step = Steady::now();
  const int64_t now = clock.unix_now_secs();
  inputs.resumable = resumable_entries(data, inputs.tree, now);
  record_step_ms("resumable_ms", step);

  step = Steady::now();
  inputs.monitors = monitor_waits(data, inputs.tree, now);
  record_step_ms("monitors_ms", step);

  step = Steady::now();
  json::Value answer = build_session_rows(inputs);
  record_step_ms("build_ms", step);
  return answer;
}

}  // namespace lanternwick
