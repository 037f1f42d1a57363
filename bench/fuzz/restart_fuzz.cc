// libFuzzer target: what the service reads of the Claude Code sessions a restart of the computer
// cut off. The first byte picks the file the rest becomes, in a data folder whose other files make
// one session of the boot before a session to continue: its launch record, the ledger of the boot
// before ("boot-live.json"), its transcript, or the boot resume's journal ("boot-resume.jsonl"),
// all read by the boot resume's pass; or the live session registry ("live-sessions.json", where
// "$DATA" stands for the data folder) or a registry session's transcript, read as the sessions list
// offers the sessions that ended in the last day.
// Checks: the pass only reads the records, the ledger and the transcript, and the tool is not
// there, so it continues nothing; it tries at most five sessions, each named by the ledger, never
// one whose transcript ends with the person's "/exit" or "/quit", one the journal already named
// for this boot, or one whose record says it was continued, handed to the task board or launched
// after the boot; it settles every intent of this boot it leaves. The sessions list only reads the
// registry; every ended session it offers is one of the registry's, ended within the last day and
// not ahead of now, and it is offered to be continued exactly when it ended with the boot and its
// transcript does not end with an "/exit".
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/programs/processes.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/boot_resume_log.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/boot_resume.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_homes.h"
#include "runtime/sessions/session_rows_service.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kBoot = 1'767'000'000;
constexpr int64_t kNow = kBoot + 600;
constexpr char kSession[] = "sess-1";
constexpr char kLaunchId[] = "L-sess-1";
constexpr char kWorkFolder[] = "/srv/project";
constexpr char kHome[] = "homes/sess-1";
// What the pass and the sessions list read of a transcript's end.
constexpr uint64_t kTail = 16384;

constexpr char kLedger[] =
    R"({"at":1766999940,"boot":1766999900,"sessions":[{"launch_id":"L-sess-1","session":"sess-1"}],"stopped_at":null})";
constexpr char kRecord[] =
    R"({"home_dir":"homes/sess-1","last_turn_at":1766999600,"launch_id":"L-sess-1","launched_at":1766997000,)"
    R"("provider":"claude","provider_session_id":"sess-1","working_directory":"/srv/project"})";
constexpr char kTranscript[] = R"({"type":"user","message":{"role":"user","content":"go on"}})"
                               "\n";
constexpr char kRegistry[] =
    R"({"sessions":{"sess-1":{"config":"$DATA/homes/sess-1","cwd":"/srv/project","ended":"boot",)"
    R"("ended_at":1767000000,"first_seen":1766990000,"host":"terminal","kind":"interactive","last_seen":1766999990,)"
    R"("pid":4242}},"version":1})";

const ManualClock& fixed_clock() {
  static const ManualClock clock(kNow);
  return clock;
}

// The person's home, the path without the tool and the protected-session registry, all in the
// scratch folder: set on the first input, so that the other targets of the replay program keep
// the environment they were given.
void set_environment() {
  static const bool set = [] {
    const fs::path root = fuzz::scratch() / "restart-env";
    fs::create_directories(root / "person");
    fs::create_directories(root / "bin");
    return setenv("HOME", (root / "person").c_str(), 1) == 0 && setenv("PATH", (root / "bin").c_str(), 1) == 0 &&
           setenv("LANTERNWICK_PROTECTED_REGISTRY", (root / "registry.json").c_str(), 1) == 0 &&
           unsetenv("CLAUDE_CONFIG_DIR") == 0 && unsetenv("LANTERNWICK_LOG_DIR") == 0;
  }();
  if (!set) fuzz::fail("the environment cannot be set");
}

fs::path transcript_of(const fs::path& home, const std::string& folder, const std::string& session) {
  const std::optional<fs::path> path = agent_transcript_path(home, folder, session);
  if (!path) fuzz::fail("no transcript path", session);
  return *path;
}

// The transcript, last written 90 s before the boot: after the last turn, before the restart.
void put_transcript(const fs::path& file, std::string_view bytes) {
  fuzz::put_file(file, bytes);
  const struct timespec times[2] = {{kBoot - 90, 0}, {kBoot - 90, 0}};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) fuzz::fail("cannot date the transcript", file.string());
}

bool says_exit(const fs::path& transcript) { return transcript_says_exit(read_file_tail(transcript.string(), kTail)); }

std::map<fs::path, std::optional<std::string>> snapshot(const std::vector<fs::path>& files) {
  std::map<fs::path, std::optional<std::string>> bytes;
  for (const fs::path& file : files) bytes[file] = fuzz::file_bytes(file);
  return bytes;
}

bool is_null_or_absent(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value == nullptr || value->is_null();
}

// The intent lines of `boot` for each session.
std::map<std::string, int> intents(const std::vector<json::Value>& journal) {
  std::map<std::string, int> counts;
  for (const json::Value& line : journal) {
    const std::optional<int64_t> boot = json::integer_of(line, "boot");
    const std::string* phase = json::text_of(line, "phase");
    const std::string* session = json::text_of(line, "session");
    if (boot && *boot == kBoot && phase != nullptr && *phase == "intent" && session != nullptr) ++counts[*session];
  }
  return counts;
}

// The boot resume's pass over the data folder, whichever file the input became.
void check_pass(const fs::path& data) {
  const fs::path ledger_file = data / kBootLiveFile;
  const std::optional<BootLedger> ledger = read_boot_live(data);
  std::vector<fs::path> read_only = {ledger_file};
  // Each session's records and transcripts, by the ledger's launches.
  std::map<std::string, std::vector<json::Value>> records;
  std::map<std::string, std::vector<fs::path>> transcripts;
  if (ledger) {
    for (const BootSeen& seen : ledger->sessions) {
      const fs::path file = launch_record_path(data, seen.launch_id);
      read_only.push_back(file);
      std::optional<json::Value> record = read_launch_record(data, seen.launch_id);
      if (!record || !record->is_object()) continue;
      records[seen.session].push_back(*record);
      const std::string* home = json::text_of(*record, "home_dir");
      const std::string* folder = json::text_of(*record, "working_directory");
      if (home != nullptr && folder != nullptr && valid_agent_session_id(seen.session)) {
        const std::optional<fs::path> transcript = agent_transcript_path(data / *home, *folder, seen.session);
        if (transcript) {
          transcripts[seen.session].push_back(*transcript);
          read_only.push_back(*transcript);
        }
      }
    }
  }
  const auto before = snapshot(read_only);
  const std::vector<json::Value> journal_before = read_boot_resume_log(data);
  const BootResumeProgress progress = boot_resume_progress(journal_before, kBoot);
  const std::map<std::string, int> intents_before = intents(journal_before);

  const json::Value report = resume_after_boot(data, kBoot, kNow, fixed_clock());
  const json::Value* continued = report.is_object() ? report.find("continued") : nullptr;
  if (continued == nullptr || !continued->is_array() || !continued->items().empty()) {
    fuzz::fail("the pass continued a session without the tool", json::write_value(report));
  }
  if (snapshot(read_only) != before) fuzz::fail("the pass changed a record, the ledger or a transcript");

  const std::vector<json::Value> journal = read_boot_resume_log(data);
  if (!boot_resume_progress(journal, kBoot).pending.empty()) fuzz::fail("the pass left an intent of this boot open");
  int tried = 0;
  for (const auto& [session, count] : intents(journal)) {
    auto earlier = intents_before.find(session);
    const int added = count - (earlier != intents_before.end() ? earlier->second : 0);
    if (added <= 0) continue;
    tried += added;
    if (added > 1) fuzz::fail("the pass tried one session twice", session);
    if (progress.sessions.contains(session)) fuzz::fail("the pass tried a session the journal named already", session);
    auto found = records.find(session);
    if (found == records.end()) fuzz::fail("the pass tried a session without its record in the ledger", session);
    const bool any_open = std::any_of(found->second.begin(), found->second.end(), [](const json::Value& record) {
      const std::optional<int64_t> launched = json::integer_of(record, "launched_at");
      const json::Value* continued_as = record.find("continued_as");
      const bool not_continued = continued_as == nullptr || !continued_as->is_object();
      const bool before_boot = launched ? *launched < kBoot : json::integer_of(record, "last_turn_at").has_value();
      return not_continued && is_null_or_absent(record, "dispatch") && before_boot;
    });
    if (!any_open) fuzz::fail("the pass tried a session continued, on the board or launched after the boot", session);
    auto written = transcripts.find(session);
    if (written != transcripts.end() && std::all_of(written->second.begin(), written->second.end(), says_exit)) {
      fuzz::fail("the pass tried a session that exited on its own", session);
    }
  }
  if (tried > 5) fuzz::fail("the pass tried more than five sessions");
  const Result<json::Value> command = boot_resume_command(data);
  if (!command.ok() && command.message().empty()) fuzz::fail("the boot resume report failed without a message");
}

// The sessions list's ended sessions, from the registry.
void check_rows(const fs::path& data) {
  const fs::path registry_file = data / "live-sessions.json";
  const std::optional<std::string> registry_bytes = fuzz::file_bytes(registry_file);
  const LiveSessions registry = read_live_sessions_file(data);
  clear_session_caches();
  const json::Value answer = session_rows_timed(SessionRowsRequest{data, json::Value(), {}}, fixed_clock());
  if (fuzz::file_bytes(registry_file) != registry_bytes) fuzz::fail("the sessions list changed the registry");
  const json::Value* rows = answer.is_object() ? answer.find("rows") : nullptr;
  if (rows == nullptr || !rows->is_array()) fuzz::fail("the sessions list has no rows", json::write_value(answer));
  for (const json::Value& row : rows->items()) {
    const std::string* id = json::text_of(row, "id");
    if (id == nullptr || !id->starts_with("closed:")) continue;
    const std::string session = id->substr(7);
    auto entry = registry.sessions.find(session);
    if (entry == registry.sessions.end()) fuzz::fail("an ended session not in the registry", session);
    const LiveSession& seen = entry->second;
    if (!seen.ended_at || *seen.ended_at > kNow || *seen.ended_at < kNow - 86400) {
      fuzz::fail("an ended session offered that did not end in the last day", session);
    }
    bool live = false;
    if (seen.ended && *seen.ended == "boot") {
      const std::optional<fs::path> transcript = agent_transcript_path(seen.config, seen.cwd, session);
      live = !transcript || !says_exit(*transcript);
    }
    const json::Value* acts = row.find("acts");
    const bool offered = acts != nullptr && acts->is_array() && !acts->items().empty();
    if (offered != live) fuzz::fail("an ended session offered to continue otherwise than its end says", session);
  }
}

std::string with_data_folder(std::string_view input, const fs::path& data) {
  std::string text(input);
  const std::string folder = data.string();
  for (size_t at = text.find("$DATA"); at != std::string::npos; at = text.find("$DATA", at + folder.size())) {
    text.replace(at, 5, folder);
  }
  return text;
}

void put_missing(const fs::path& file, std::string_view bytes) {
  if (!fs::exists(fs::symlink_status(file))) fuzz::put_file(file, bytes);
}

// The session of the boot before, in the files the input did not become.
void put_cut_off_session(const fs::path& data) {
  put_missing(data / kBootLiveFile, kLedger);
  put_missing(launch_record_path(data, kLaunchId), kRecord);
  const fs::path transcript = transcript_of(data / kHome, kWorkFolder, kSession);
  if (!fs::exists(fs::symlink_status(transcript))) put_transcript(transcript, kTranscript);
}

using Put = void (*)(const fs::path& data, std::string_view input);

const Put kCases[] = {
    [](const fs::path& data, std::string_view input) { fuzz::put_file(launch_record_path(data, kLaunchId), input); },
    [](const fs::path& data, std::string_view input) { fuzz::put_file(data / kBootLiveFile, input); },
    [](const fs::path& data, std::string_view input) {
      put_transcript(transcript_of(data / kHome, kWorkFolder, kSession), input);
    },
    [](const fs::path& data, std::string_view input) { fuzz::put_file(data / kBootResumeLogFile, input); },
    [](const fs::path& data, std::string_view input) {
      fuzz::put_file(data / "live-sessions.json", with_data_folder(input, data));
      put_transcript(transcript_of(data / kHome, kWorkFolder, kSession), kTranscript);
    },
    [](const fs::path& data, std::string_view input) {
      fuzz::put_file(data / "live-sessions.json", with_data_folder(kRegistry, data));
      put_transcript(transcript_of(data / kHome, kWorkFolder, kSession), input);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<fuzz::Picked> picked = fuzz::pick(fuzz::text_of(data, size), std::size(kCases));
  if (!picked) return 0;
  set_environment();
  const fs::path folder = fs::canonical(fuzz::fresh_folder("data"));
  fuzz::put_file(folder / "disk.json", R"({"floor_gb":0})");
  kCases[picked->reader](folder, picked->input);
  if (picked->reader < 4) {
    put_cut_off_session(folder);
    check_pass(folder);
  } else {
    check_rows(folder);
  }
  return 0;
}
