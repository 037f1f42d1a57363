#include "runtime/handlers/window_run.h"

#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "platform/process_facts.h"
#include "runtime/control/owner_version.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

constexpr char kWindowRunFile[] = "window-run.json";
constexpr uint64_t kLargestFile = uint64_t{1} << 20;

bool process_exists(uint32_t pid) {
  return pid > 0 && pid <= INT32_MAX &&
         platform::probe_process(static_cast<int32_t>(pid)) != platform::ProbeOutcome::absent;
}

// Whether some object anywhere in `value`, under an ignored member too, repeats a key.
bool repeats_a_key(const json::Value& value) {
  if (value.is_object()) {
    if (json::has_repeated_key(value)) return true;
    for (const json::Member& member : value.members()) {
      if (repeats_a_key(member.value)) return true;
    }
  } else if (value.is_array()) {
    for (const json::Value& item : value.items()) {
      if (repeats_a_key(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<WindowRun> read_window_run(const std::filesystem::path& data_folder) {
  auto text = read_private_file((data_folder / kWindowRunFile).string(), kLargestFile);
  if (!text.ok()) return {};
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object() || repeats_a_key(*value)) return {};
  const json::Value* windows = value->find("windows");
  if (windows == nullptr || !windows->is_array()) return {};
  std::vector<WindowRun> runs;
  for (const json::Value& item : windows->items()) {
    if (!item.is_object()) return {};
    WindowRun run;
    uint64_t pid = 0;
    const json::Value* pid_value = item.find("pid");
    const json::Value* version = item.find("version");
    const json::Value* started = item.find("started_at");
    if (!pid_value || !pid_value->get_u64(pid) || pid > UINT32_MAX || !version || !version->is_string() || !started ||
        !started->get_i64(run.started_at)) {
      return {};
    }
    run.pid = static_cast<uint32_t>(pid);
    run.version = version->as_string();
    // The token is absent or null, or a number; the copy absent or text. Anything else spoils the
    // file.
    if (const json::Value* t = item.find("token"); t && !t->is_null()) {
      uint64_t token = 0;
      if (!t->get_u64(token)) return {};
      run.token = token;
    }
    if (const json::Value* c = item.find("copy")) {
      if (!c->is_string()) return {};
      run.copy = c->as_string();
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

void record_window_run(const std::filesystem::path& data_folder, const std::vector<WindowRun>& runs) {
  const std::filesystem::path path = data_folder / kWindowRunFile;
  if (runs.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  json::Writer w;
  w.begin_object().key("windows").begin_array();
  for (const WindowRun& run : runs) {
    w.begin_object();
    w.key("pid").unsigned_integer(run.pid);
    if (run.token) w.key("token").unsigned_integer(*run.token);
    w.key("version").string(run.version);
    w.key("started_at").integer(run.started_at);
    if (run.copy) w.key("copy").string(*run.copy);
    w.end_object();
  }
  w.end_array().end_object();
  (void)write_private_file(path.string(), w.text());
}

ProcessLookup system_process_lookup() {
  return {static_cast<uint32_t>(platform::current_process_id()), process_exists, platform::process_start_time};
}

std::vector<WindowRun> prune_window_runs(std::vector<WindowRun> runs, const ProcessLookup& lookup) {
  std::erase_if(runs, [&](const WindowRun& run) {
    if (run.pid < 1 || run.pid == lookup.own_pid) return true;
    if (!lookup.exists(run.pid)) return true;
    if (!run.token) return false;
    const auto now = lookup.start_time(run.pid);
    return now && *now != *run.token;
  });
  return runs;
}

std::vector<WindowRun> check_window_run(const std::filesystem::path& data_folder, const ProcessLookup& lookup) {
  std::vector<WindowRun> runs = read_window_run(data_folder);
  std::erase_if(runs, [&](const WindowRun& run) {
    if (static_cast<int32_t>(run.pid) <= 0 || !lookup.exists(run.pid)) return true;
    if (!run.token) return false;
    const auto started = lookup.start_time(run.pid);
    return started && *started != *run.token;
  });
  return runs;
}

void record_this_window_run(const std::filesystem::path& data_folder, int64_t now, const ProcessLookup& lookup) {
  std::vector<WindowRun> runs = prune_window_runs(read_window_run(data_folder), lookup);
  runs.push_back(WindowRun{lookup.own_pid, lookup.start_time(lookup.own_pid), kLanternwickVersion, now,
                           running_app_copy()});
  record_window_run(data_folder, runs);
}

void drop_this_window_run(const std::filesystem::path& data_folder, const ProcessLookup& lookup) {
  const std::vector<WindowRun> runs = read_window_run(data_folder);
  std::vector<WindowRun> kept = prune_window_runs(runs, lookup);
  if (kept.size() != runs.size()) record_window_run(data_folder, kept);
}

}  // namespace lanternwick
