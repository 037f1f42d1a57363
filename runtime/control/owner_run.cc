#include "runtime/control/owner_run.h"

#include <sstream>
#include <vector>

#include "base/guarded.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/process_facts.h"
#include "runtime/control/owner_version.h"

namespace lanternwick {
namespace {

constexpr char kOwnerRunFile[] = "owner-run.json";
constexpr char kBugsFile[] = "bugs.jsonl";
constexpr size_t kBugLines = 200;
constexpr uint64_t kLargestFile = uint64_t{4} << 20;

// The folder of this process's record: a leaf, held only to copy the path in or out.
Guarded<std::optional<std::filesystem::path>>& noted_folder() {
  static auto* folder = new Guarded<std::optional<std::filesystem::path>>();
  return *folder;
}

std::string read_text(const std::filesystem::path& path) {
  auto read = read_private_file(path.string(), kLargestFile);
  return read.ok() ? std::move(*read) : std::string();
}

// The log's lines as the report splits them (an empty line inside stays one, a carriage return
// before a line feed goes), the new record last, the newest 200 kept. A log that is no UTF-8 text
// would read as empty in every report: it starts again from the new record.
void append_bug_record(const std::filesystem::path& data_folder, const std::string& line) {
  const std::filesystem::path path = data_folder / kBugsFile;
  std::vector<std::string> lines;
  const std::string text_read = read_text(path);
  if (is_valid_utf8(text_read)) {
    std::istringstream in(text_read);
    for (std::string kept; std::getline(in, kept);) {
      if (!in.eof() && kept.ends_with('\r')) kept.pop_back();
      lines.push_back(std::move(kept));
    }
  }
  lines.push_back(line);
  const size_t first = lines.size() > kBugLines ? lines.size() - kBugLines : 0;
  std::string text;
  for (size_t i = first; i < lines.size(); ++i) text.append(lines[i]).push_back('\n');
  (void)write_private_file(path.string(), text);
}

// The record of a run that was cut off, its keys in ascending byte order.
std::string cut_record(const OwnerRun& previous, int64_t now, std::string_view kind,
                       std::optional<int64_t> booted_at) {
  json::Writer w;
  w.begin_object();
  w.key("at").integer(now);
  if (booted_at) w.key("booted_at").integer(*booted_at);
  w.key("kind").string(kind);
  w.key("started_at").integer(previous.started_at);
  w.key("stop").string(stop_signal_word(previous.stop_asked.value_or("")));
  w.key("version").string(previous.version);
  w.end_object();
  return std::move(w).take();
}

std::string crash_record(const OwnerRun& previous, int64_t now) {
  json::Writer w;
  w.begin_object();
  w.key("at").integer(now);
  w.key("crashed_at").null();
  w.key("exception").null();
  w.key("kind").string("owner_crash");
  w.key("signal").null();
  w.key("started_at").integer(previous.started_at);
  w.key("uptime").string("unknown");
  w.key("version").string(previous.version);
  w.end_object();
  return std::move(w).take();
}

bool process_runs(const PreviousRunFacts& facts, uint32_t pid) {
  return pid != 0 && facts.probe && facts.probe(static_cast<int32_t>(pid)) == platform::ProbeOutcome::exists;
}

// Reads, changes and writes back this process's record when the folder was noted.
template <class Change>
void change_own_record(Change change) {
  auto folder = owner_run_folder();
  if (!folder) return;
  auto run = read_owner_run(*folder);
  if (!run || run->pid != static_cast<uint32_t>(platform::current_process_id())) return;
  if (change(*run)) write_owner_run(*folder, *run);
}

}  // namespace

std::optional<OwnerRun> read_owner_run(const std::filesystem::path& data_folder) {
  auto text = read_private_file((data_folder / kOwnerRunFile).string(), kLargestFile);
  if (!text.ok()) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  OwnerRun run;
  const json::Value* pid = value->find("pid");
  const json::Value* started = value->find("started_at");
  const json::Value* version = value->find("version");
  const json::Value* clean = value->find("clean");
  uint64_t pid_value = 0;
  if (!pid || !pid->get_u64(pid_value) || pid_value > UINT32_MAX || !started || !started->get_i64(run.started_at) ||
      !version || !version->is_string() || !clean || !clean->is_bool()) {
    return std::nullopt;
  }
  run.pid = static_cast<uint32_t>(pid_value);
  run.version = version->as_string();
  run.clean = clean->as_bool();
  for (auto [key, field] : {std::pair{"origin", &run.origin}, std::pair{"stop_asked", &run.stop_asked}}) {
    const json::Value* member = value->find(key);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *field = member->as_string();
  }
  return run;
}

void write_owner_run(const std::filesystem::path& data_folder, const OwnerRun& run) {
  json::Writer w;
  w.begin_object();
  w.key("pid").unsigned_integer(run.pid);
  w.key("started_at").integer(run.started_at);
  w.key("version").string(run.version);
  w.key("clean").boolean(run.clean);
  if (run.origin) w.key("origin").string(*run.origin);
  if (run.stop_asked) w.key("stop_asked").string(*run.stop_asked);
  w.end_object();
  (void)write_private_file((data_folder / kOwnerRunFile).string(), w.text());
}

void begin_owner_run(const std::filesystem::path& data_folder, uint32_t pid, const PreviousRunFacts& facts) {
  *noted_folder().lock() = data_folder;
  auto previous = read_owner_run(data_folder);
  const bool gone = previous && !previous->clean && !process_runs(facts, previous->pid);
  if (gone) {
    // No crash reports are kept for the application on Linux: a restart of the computer, then a
    // stop signal, tell the cut-off runs apart; every other unclean end counts as a crash.
    if (facts.booted_at && *facts.booted_at > 0 && *facts.booted_at > previous->started_at) {
      append_bug_record(data_folder, cut_record(*previous, facts.now, "owner_reboot", facts.booted_at));
      log_event("owner_reboot");
    } else if (previous->stop_asked) {
      const std::string stop = stop_signal_word(*previous->stop_asked);
      log_event("owner_cut", {{"stop", stop}});
      append_bug_record(data_folder, cut_record(*previous, facts.now, "owner_cut", std::nullopt));
    } else {
      log_event("owner_crashed", {{"exception", "none"}, {"uptime", "unknown"}});
      append_bug_record(data_folder, crash_record(*previous, facts.now));
    }
  }
  write_owner_run(data_folder, OwnerRun{pid, facts.now, kLanternwickVersion, false, std::nullopt, std::nullopt});
}

void begin_owner_run(const std::filesystem::path& data_folder) {
  PreviousRunFacts facts;
  facts.now = system_clock().unix_now_secs();
  facts.booted_at = platform::system_boot_time();
  facts.probe = platform::probe_process;
  begin_owner_run(data_folder, static_cast<uint32_t>(platform::current_process_id()), facts);
}

std::optional<std::filesystem::path> owner_run_folder() { return noted_folder().copy(); }

std::string stop_signal_word(std::string_view signal) {
  for (std::string_view word : {"sigterm", "sigint", "sigquit", "sighup"}) {
    if (signal == word) return std::string(word);
  }
  return "other";
}

void note_owner_stop_asked(std::string_view signal_word) {
  change_own_record([&](OwnerRun& run) {
    if (run.clean || run.stop_asked) return false;
    run.stop_asked = stop_signal_word(signal_word);
    return true;
  });
}

void note_owner_origin(std::string_view origin_word) {
  change_own_record([&](OwnerRun& run) {
    run.origin = std::string(origin_word);
    return true;
  });
}

void mark_owner_run_clean() {
  change_own_record([](OwnerRun& run) {
    if (run.clean) return false;
    run.clean = true;
    return true;
  });
}

}  // namespace lanternwick
