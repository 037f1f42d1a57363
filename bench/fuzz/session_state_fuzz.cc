// libFuzzer target: the session records the session watch, the resume and the suggestions keep.
// The first byte picks the file ("live-sessions.json", "project-suggestions.json",
// "resumable.jsonl", "continue-offers.json", a run home's ".session.json", the protected-session
// registry, a stop of "stop-spool", Claude Code's status file in an agent home's "sessions", a
// worktree's ".git" file, "window-run.json"); the rest becomes that
// file in an empty data folder, and the service's readers and the changes built on them run over it.
// Checks: reading never changes a file; an update, append or mark keeps every record it read and
// reads back to what it meant to write, and one that changes nothing writes nothing; an append
// carries the old lines along byte for byte, those the reader skips too; a
// suggestions file that cannot be read is kept by every change that reads it first; a registry
// is only read, an untrusted one protects every session and no folder, and a trusted one keeps
// only members with a visible id; the stop spool gives a stop it keeps as it is and removes one it
// cannot give, and a stop kept again reads back the same; a status file is read when it is a JSON
// object of at most 64 KiB and then gives the live session it names; a ".git" file leads anywhere
// only after "gitdir:", to a common folder that exists; the window runs keep their file through a
// drop that drops none and read back as written after this window's own is recorded.
// The files of launch homes and of the sessions started in them: a home's "settings.json" loses
// its secrets to the hourly purge and keeps everything else; its ".claude.json" keeps the person's
// members through the trust a launch adds, written once however often it is added; its
// "launch.command" gives the launch it names and the data folder above it, the exports a resume
// copies, and a new proxy port only where it named the old one; a resuming marker is dropped by a
// new mark only when it cannot be read or is a day old; a run home goes with the pruning only when
// the person's transcript archive ("Backups/transcripts/index-*.jsonl") lists its transcript; a
// dispatched session's ".session.json" names the machine it came from, and a home that names one
// is never pruned as that machine's newest; a repository's worktree entry ("gitdir") routes only
// a folder of its own group.
// The service's own session files too: the watchdog's record "watchdog.json", the session watch's
// "session-watch.json" and the watchdog's switch "watchdog" as the watchdog and the health report
// read them; the duty journal "duty.jsonl" and "duty-intents.json" as the duty officer and the
// watchdog read them, and an agent's transcript as the duty officer looks for a rate limit in it;
// "parking.jsonl" as parking lists, picks and reports parked sessions; the pool hours' open hour
// "pool-hours-open.json" and its journal "pool-hours.jsonl" as a sample folds into them; the
// capacity breaches' journal "capacity-breaches.jsonl" as a breach is appended, the open breach
// "capacity-breach.json" as the capacity status reads it and a breach's end removes it; the disk
// floor "disk.json"; and "accounts.json" as the capacity status takes the limited groups' folders
// from it.
// Checks: reading never changes these files. The watchdog's findings have a known code, a
// severity of "fail" or "warn", a count of at least 1 and are never first seen after now, and the
// health report keeps none of the session watch's; open intents and unfinished stops are of the
// ages they are kept for; a transcript whose newest line is the person's is no rate-limit wait;
// parked sessions are listed once each, and the ones picked or reported are among them; a sample
// leaves the current hour open and closes an earlier one into the journal after its old lines,
// kept as they were; an appended breach is the journal's last record after the old ones; the
// marker of a breach that ended is gone; a disk floor read is the file's number; each limited
// group gets its folders without a trailing slash.
#include <cstdlib>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include <sys/stat.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/toml_text.h"
#include "bench/fuzz/fuzz_files.h"
#include "core/files/launch_files.h"
#include "core/log/event_log.h"
#include "core/organizations/folder_routes.h"
#include "core/programs/repository_folders.h"
#include "core/remote/machine_sightings.h"
#include "core/rules/project_suggestions.h"
#include "core/sessions/agent_command_line.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/home_credentials.h"
#include "core/sessions/launch_home_files.h"
#include "core/sessions/launch_pruning.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/stop_spool.h"
#include "core/sessions/terminal_opener.h"
#include "runtime/control/owner_version.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/health_report.h"
#include "runtime/handlers/installed_copies.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/handlers/window_run.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/capacity_status.h"
#include "runtime/sessions/duty_officer.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/launch_rows.h"
#include "runtime/sessions/launch_session_file.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/pool_breach.h"
#include "runtime/sessions/pool_hours.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/session_end.h"
#include "runtime/sessions/session_watch.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'767'000'000;
constexpr char kSession[] = "s-1";
// The resumable log's reader reads at most this much.
constexpr size_t kResumableBytes = 1'048'576;

std::string host_of(uint32_t) { return "fuzz-terminal"; }

// JSON values compared as their texts: a number read back is unsigned where one made here is not.
bool same_json(const json::Value& a, const json::Value& b) { return json::write_value(a) == json::write_value(b); }

// The offers as their writer stores them: keys in byte order at every depth.
std::string offers_text(const std::map<std::string, json::Value>& offers) {
  json::Value::Members members;
  for (const auto& [session, offer] : offers) members.push_back({session, offer});
  return launch_file_json(json::Value::object(std::move(members)));
}

void check_live_sessions(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "live-sessions.json";
  (void)read_live_sessions_file(folder);
  fuzz::expect_unchanged(file, input, "reading the live sessions changed them");
  LiveSessionFacts facts;
  facts.found = {{kSession, (folder / "home").string(), "/work/project", "interactive", 4242}};
  facts.boot_time = kNow - 3600;
  update_live_sessions(folder, facts, kNow, host_of);
  const LiveSessions after = read_live_sessions_file(folder);
  if (!after.read) fuzz::fail("the updated live sessions cannot be read");
  auto found = after.sessions.find(kSession);
  if (found == after.sessions.end() || found->second.pid != 4242 || found->second.ended_at) {
    fuzz::fail("a running session is not live after the update");
  }
  // The same facts at the same time again change nothing, so nothing is written.
  const std::optional<std::string> text = fuzz::file_bytes(file);
  update_live_sessions(folder, facts, kNow, host_of);
  if (!text) fuzz::fail("the live sessions are gone after an update");
  fuzz::expect_unchanged(file, *text, "an update that changes nothing rewrote the live sessions");
}

void check_project_suggestions(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kProjectSuggestionsFile;
  auto before = read_project_suggestions(folder);
  fuzz::expect_unchanged(file, input, "reading the project suggestions changed them");
  const ClaimedFolder claim{"/work/fuzz-folder", "pool-1", "fuzz-repository", SuggestionReason::worktree};
  Status edited = edit_project_suggestions(folder, [&](std::vector<Suggestion>& list) -> Result<bool> {
    return decide_suggestion(list, claim, kNow) == SuggestionDecision::suggested;
  });
  if (!before.ok()) {
    // Every change reads the list first and refuses one it cannot read.
    (void)save_project_suggestion_events(folder, "pool-1", {"/work/other"}, kNow);
    (void)update_suggestions_on_save(folder, "pool-1", {"/work/other"}, kNow);
    (void)mark_suggestions_added(folder, {"/work/fuzz-folder"}, kNow);
    if (edited.ok()) fuzz::fail("a suggestion was recorded over a file that cannot be read");
    fuzz::expect_unchanged(file, input, "unreadable project suggestions were rewritten");
    return;
  }
  std::vector<Suggestion> expected = *before;
  const bool suggested = decide_suggestion(expected, claim, kNow) == SuggestionDecision::suggested;
  if (!suggested || !edited.ok()) {
    fuzz::expect_unchanged(file, input, "a suggestion not recorded changed the file");
    return;
  }
  auto after = read_project_suggestions(folder);
  if (!after.ok() || *after != expected) fuzz::fail("recorded project suggestions read back otherwise");
}

std::optional<json::Value> record_of(const std::vector<json::Value>& records, const json::Value& session) {
  for (const json::Value& record : records) {
    if (same_json(*record.find("session"), session)) return record;
  }
  return std::nullopt;
}

void check_resumable(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "resumable.jsonl";
  const std::vector<json::Value> before = read_resumable_log(folder, 0);
  fuzz::expect_unchanged(file, input, "reading the resumable log changed it");
  const json::Value record = json::Value::object(
      {{"session", json::Value::string("fuzz-session")}, {"at", json::Value::signed_integer(kNow)}});
  append_resumable_log(folder, record);
  const std::vector<json::Value> after = read_resumable_log(folder, 0);
  if (after.empty() || !same_json(after.front(), record)) fuzz::fail("the appended record is not the newest");
  // Within the journal's 1000 lines and the reader's 1 MiB, an append carries every old line along
  // byte for byte, the lines the reader skips too, and keeps every session's record.
  const std::vector<std::string> lines = split_journal_lines(input);
  if (lines.size() >= 1000) return;
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  expected += json::write_value(record) + "\n";
  if (expected.size() > kResumableBytes) return;
  fuzz::expect_unchanged(file, expected, "an append to the resumable log changed its old lines");
  for (const json::Value& old : before) {
    const json::Value& session = *old.find("session");
    if (same_json(session, json::Value::string("fuzz-session"))) continue;
    std::optional<json::Value> kept = record_of(after, session);
    if (!kept || !same_json(*kept, old)) fuzz::fail("an append to the resumable log lost a session's record");
  }
}

void check_continue_offers(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "continue-offers.json";
  const std::map<std::string, json::Value> before = read_continue_offers(folder);
  fuzz::expect_unchanged(file, input, "reading the continue offers changed them");
  // The person continued the session: its open offer is taken, and nothing else changes.
  std::map<std::string, json::Value> expected = before;
  if (auto offer = expected.find(kSession); offer != expected.end() && offer->second.is_object()) {
    const json::Value* taken = offer->second.find("taken_at");
    if (taken == nullptr || taken->is_null()) json::put_member(offer->second, "taken_at", json::Value::signed_integer(kNow));
  }
  mark_session_taken(folder, kSession, kNow);
  if (offers_text(expected) == offers_text(before)) {
    fuzz::expect_unchanged(file, input, "continuing a session without an open offer rewrote the offers");
  } else if (offers_text(read_continue_offers(folder)) != offers_text(expected)) {
    fuzz::fail("a taken offer reads back otherwise");
  }
  if (expected.empty()) return;
  write_continue_offers(folder, expected);
  const std::optional<std::string> text = fuzz::file_bytes(file);
  if (!text || offers_text(read_continue_offers(folder)) != offers_text(expected)) fuzz::fail("written continue offers read back otherwise");
  write_continue_offers(folder, expected);
  fuzz::expect_unchanged(file, *text, "writing the continue offers again gives other bytes");
}

// A run home's ".session.json" as the launch history reads it: reading changes nothing, and the
// state it gives is one of the four words.
void check_run_home_session(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "homes" / ".run-fuzz" / ".session.json";
  const json::Value record = json::Value::object(
      {{"home_path", json::Value::string("homes/.run-fuzz")}, {"launch_id", json::Value::string("l-1")}});
  const json::Value read = launch_with_state(folder, record, system_clock());
  (void)read_launch_session_json(folder, record);
  fuzz::expect_unchanged(file, input, "reading a run home's session file changed it");
  const json::Value* state = read.find("state");
  const std::string word = state != nullptr && state->is_string() ? state->as_string() : "";
  if (word != "starting" && word != "running" && word != "ended" && word != "unknown") {
    fuzz::fail("a run home gave a state outside the four words");
  }
  // The launches' rows list the run home as the session list does.
  for (const json::Value& row : collect_session_rows(folder, true, system_clock())) {
    const json::Value* row_state = row.find("state");
    const json::Value* home = row.find("home");
    if (row_state == nullptr || !row_state->is_string() || home == nullptr || !home->is_string() ||
        home->as_string() != "homes") {
      fuzz::fail("a launch row without its state or its home");
    }
  }
  fuzz::expect_unchanged(file, input, "listing the launches changed a run home's session file");
}

void check_protected_registry(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "registry.json";
  const ProtectedRegistry registry = load_protected_registry(file.string(), ManualClock(kNow));
  fuzz::expect_unchanged(file, input, "reading the protected registry changed it");
  if (registry.state == ProtectedRegistry::State::absent) fuzz::fail("a registry in an existing folder read as absent");
  const std::optional<std::string> matched = match_protected_registry(registry, "/work/project", kSession, 4242);
  if (registry.state == ProtectedRegistry::State::unmeasured) {
    if (matched != "registry-unmeasured") fuzz::fail("an untrusted registry did not hold the session back");
    if (is_protected(registry, "/work/project")) fuzz::fail("an untrusted registry protected a folder");
    return;
  }
  for (const ProtectedMember& member : registry.members) {
    if (trim_unicode_white_space(member.id).empty()) fuzz::fail("a member with a blank id was kept");
  }
  if (matched && !matched->starts_with("protected ")) fuzz::fail("a member's match does not name it");
}

void check_stop_spool(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kStopSpoolFolder / "s-1.json";
  const std::vector<SpooledStop> listed = list_stop_spool(folder, kNow);
  if (listed.size() > 1) fuzz::fail("one spooled stop was listed more than once");
  if (listed.empty()) {
    if (fs::exists(file)) fuzz::fail("a spooled stop the listing cannot give was kept");
    return;
  }
  const SpooledStop stop = listed.front();
  fuzz::expect_unchanged(file, input, "listing the stop spool changed a stop it gives");
  if (stop.file != file || stop.at <= kNow - 86'400) fuzz::fail("the spool gave a stop a day old or of another file");
  if (!spool_stop(folder, stop.session, stop.directory, stop.billing, stop.at).ok()) return;
  const fs::path kept = folder / kStopSpoolFolder / (stop.session + ".json");
  for (const SpooledStop& again : list_stop_spool(folder, kNow)) {
    if (again.file != kept) continue;
    if (again.session != stop.session || again.directory != stop.directory || again.billing != stop.billing ||
        again.at != stop.at) {
      fuzz::fail("a stop kept again reads back otherwise");
    }
    return;
  }
  fuzz::fail("a stop kept again is not listed");
}

const json::Value* text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() ? member : nullptr;
}

void check_agent_status(const fs::path& folder, std::string_view input) {
  // The person's own Claude Code folder is an empty one of the run's: only the data folder's
  // agent homes hold status files.
  static const bool person_folder = setenv("CLAUDE_CONFIG_DIR", (fuzz::scratch() / "person-claude").c_str(), 1) == 0;
  if (!person_folder) fuzz::fail("the person's Claude Code folder cannot be set");
  const fs::path home = folder / "homes" / "acct-1";
  const std::vector<AgentStatusFile> files = read_agent_session_status(folder);
  fuzz::expect_unchanged(home / "sessions" / "s-1.json", input, "reading a status file changed it");
  auto parsed = json::read_strict(input);
  const bool object = parsed.ok() && parsed->is_object();
  // The file was written just now: a process it names started before it, so it is never taken
  // for one that reuses the pid.
  if (files.size() != (object && input.size() <= 65536 ? 1u : 0u) && input.size() != 65536) {
    fuzz::fail("a status file was read otherwise than it is a JSON object of at most 64 KiB");
  }
  if (files.empty()) return;
  if (files.front().config != home || !same_json(files.front().status, *parsed)) fuzz::fail("a status file read otherwise");
  const json::Value& status = files.front().status;
  const json::Value* pid = status.find("pid");
  uint64_t number = 0;
  if (pid == nullptr || !pid->is_integer() || !pid->get_u64(number) || number > 0xffffffffULL) return;
  const LiveSessionFacts facts = live_session_facts(folder, {static_cast<uint32_t>(number)});
  const json::Value* id = text_member(status, "sessionId");
  const json::Value* cwd = text_member(status, "cwd");
  const json::Value* kind = text_member(status, "kind");
  if (id == nullptr || cwd == nullptr || kind == nullptr) {
    if (!facts.found.empty()) fuzz::fail("a status file without its texts gave a live session");
    return;
  }
  if (facts.found.size() != 1) fuzz::fail("a status file of a live process gave no live session");
  const FoundSession& found = facts.found.front();
  if (found.session_id != id->as_string() || found.cwd != cwd->as_string() || found.kind != kind->as_string() ||
      found.pid != number || found.config != home.string()) {
    fuzz::fail("a live session is not the one its status file names");
  }
  update_live_sessions(folder, facts, kNow, host_of);
  if (!read_live_sessions_file(folder).read) fuzz::fail("the live sessions of a status file cannot be read");
}

// A worktree's ".git" file beside its git folder, which names the shared one and holds git's lock.
void check_git_file(const fs::path& folder, std::string_view input) {
  const fs::path work = folder / "work";
  fuzz::put_file(folder / "wt-git" / "commondir", "../common\n");
  fuzz::put_file(folder / "wt-git" / "index.lock", "");
  fuzz::put_file(folder / "common" / "config", "[remote \"origin\"]\n\turl = https://example.com/fuzz/repo.git\n");
  const std::optional<GitLocation> location = resolve_git_dir(work);
  const bool writing = git_write_in_progress(work);
  fuzz::expect_unchanged(work / ".git", input, "reading a .git file changed it");
  const std::string_view line = input.substr(0, input.find('\n'));
  if (location) {
    if (!line.starts_with("gitdir:") || location->dot_git_is_folder || location->work_folder != work) {
      fuzz::fail("a .git file not naming a git folder led to one");
    }
    std::error_code error;
    if (fs::canonical(location->common_dir, error) != location->common_dir || error) {
      fuzz::fail("a .git file led to a common folder that is not there");
    }
  }
  if (writing && trim_unicode_white_space(input).substr(0, 7) != "gitdir:") fuzz::fail("a .git file not naming a git folder holds a lock");
  // The worktree's own pointer, as git writes it, leads to the fixture.
  if (input == "gitdir: ../wt-git\n") {
    if (!location || location->common_dir != fs::canonical(folder / "common") ||
        location->origin_url != "https://example.com/fuzz/repo.git" || !writing) {
      fuzz::fail("a worktree's .git file does not lead to its git folders");
    }
  }
}

bool fake_process_exists(uint32_t pid) { return pid % 2 == 0; }
std::optional<uint64_t> fake_start_time(uint32_t pid) {
  if (pid % 4 == 0) return std::nullopt;
  return uint64_t{pid} * 1000;
}

void check_window_runs(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "window-run.json";
  const ProcessLookup lookup{4242, fake_process_exists, fake_start_time};
  const std::vector<WindowRun> runs = read_window_run(folder);
  if (check_window_run(folder, lookup).size() > runs.size()) fuzz::fail("more window runs live than were recorded");
  fuzz::expect_unchanged(file, input, "reading the window runs changed them");
  const json::Value copies = describe_installed_copies(std::string(kLanternwickVersion), runs, json::Value());
  if (copies.find("windows")->items().size() != runs.size()) fuzz::fail("the installed copies list other windows");
  const std::vector<WindowRun> kept = prune_window_runs(runs, lookup);
  drop_this_window_run(folder, lookup);
  if (kept.size() == runs.size()) {
    fuzz::expect_unchanged(file, input, "a drop that dropped no window run rewrote the file");
  } else if (read_window_run(folder) != kept) {
    fuzz::fail("the window runs left by a drop read back otherwise");
  }
  record_this_window_run(folder, kNow, lookup);
  std::vector<WindowRun> expected = kept;
  expected.push_back({4242, fake_start_time(4242), kLanternwickVersion, kNow, running_app_copy()});
  const std::vector<WindowRun> after = read_window_run(folder);
  if (after != expected) fuzz::fail("this window's run was recorded otherwise");
  const std::optional<std::string> text = fuzz::file_bytes(file);
  record_window_run(folder, after);
  if (!text) fuzz::fail("the recorded window runs left no file");
  fuzz::expect_unchanged(file, *text, "writing the window runs again gives other bytes");
}

const ManualClock& fixed_clock() {
  static const ManualClock clock(kNow);
  return clock;
}

// Dates `path` (not following a link) `age` seconds before kNow.
void date_before_now(const fs::path& path, int64_t age) {
  const timespec when{kNow - age, 0};
  const timespec times[2] = {when, when};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fuzz::fail("cannot date a file", path.string());
}

void check_home_settings(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "homes" / "h-1" / "settings.json";
  const HomePurge purge = purge_home_credentials(folder, fixed_clock());
  if (purge.purged == 0) {
    fuzz::expect_unchanged(file, input, "a home's settings without a secret were rewritten");
    return;
  }
  const std::optional<std::string> text = fuzz::file_bytes(file);
  auto purged = json::read_strict(text.value_or(""));
  auto before = json::read_strict(input);
  if (!purged.ok() || !before.ok() || !purged->is_object()) fuzz::fail("a purged home's settings do not read");
  const json::Value* env = purged->find("env");
  for (const char* secret : {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY"}) {
    if (env != nullptr && env->find(secret) != nullptr) fuzz::fail("a purged home's settings keep a secret", *text);
  }
  if (purged->members().size() + (env == nullptr ? 1 : 0) < before->members().size()) {
    fuzz::fail("the purge dropped more than the secrets", *text);
  }
  if (purge_home_credentials(folder, fixed_clock()).purged != 0) fuzz::fail("a purged home's settings purged again");
  fuzz::expect_unchanged(file, *text, "purging a home's settings again changed them");
}

void check_home_claude_state(const fs::path& folder, std::string_view input) {
  const fs::path home = folder / "homes" / "h-1";
  const fs::path file = home / kClaudeStateFileName;
  auto wrote = write_claude_json(home, "/work/app");
  if (!wrote.ok() || *wrote == ClaudeStateWrite::left_alone) {
    fuzz::expect_unchanged(file, input, "a home's .claude.json left alone was changed");
    return;
  }
  const std::optional<std::string> text = fuzz::file_bytes(file);
  auto state = json::read_strict(text.value_or(""));
  const json::Value* done = state.ok() ? state->find("hasCompletedOnboarding") : nullptr;
  if (done == nullptr || !done->is_bool() || !done->as_bool()) fuzz::fail("a home's .claude.json without onboarding", *text);
  // A repeated key keeps its last value, as Claude Code reads it; every key stays.
  if (auto before = json::read_strict(input); before.ok()) {
    for (const json::Member& member : before->members()) {
      if (state->find(member.key) == nullptr) fuzz::fail("adding the trust lost a member of the person's", member.key);
    }
  }
  if (!write_claude_json(home, "/work/app").ok()) fuzz::fail("the trust cannot be added again", *text);
  fuzz::expect_unchanged(file, *text, "adding the trust again changed the home's .claude.json");
}

void check_launch_script(const fs::path& folder, std::string_view input) {
  fuzz::put_file(folder / "accounts.json", "{}");
  const fs::path home = folder / "homes" / "h-1";
  const fs::path script = home / "launch.command";
  if (std::optional<LaunchIdentity> identity = read_launch_identity(script)) {
    if (identity->data_folder != folder || !valid_short_id(identity->launch_id)) {
      fuzz::fail("a launch script read to another launch or data folder", identity->launch_id);
    }
  }
  ResumeRequest request{home, folder / "work", "s-1", "/usr/bin/claude", {}, std::nullopt};
  const platform::EnvLookup env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  const std::string resume = build_resume_script(request, std::nullopt, env);
  if (resume.find("--resume 's-1'") == std::string::npos) fuzz::fail("a resume script that resumes nothing", resume);
  fuzz::expect_unchanged(script, input, "reading a launch script changed it");
  const std::string old_address = "http://127.0.0.1:4100/";
  const size_t repointed = repoint_launch_files(folder, 4100, 4200, {});
  const bool names_old = is_valid_utf8(input) && input.find(old_address) != std::string_view::npos;
  if (!names_old) {
    if (repointed != 0) fuzz::fail("a launch file repointed that did not name the old port");
    fuzz::expect_unchanged(script, input, "a launch file that did not name the old port was rewritten");
    return;
  }
  if (repointed != 1) fuzz::fail("a launch file naming the old port was not repointed");
  fuzz::expect_unchanged(script, replace_all_text(input, old_address, "http://127.0.0.1:4200/"),
                         "a launch file was repointed to other text");
}

void check_resuming_marker(const fs::path& folder, std::string_view input) {
  constexpr char kSessionId[] = "s-0123456789ab";
  const fs::path marker = folder / "resuming" / kSessionId;
  const std::optional<int64_t> at = read_resuming_marker(marker);
  (void)session_is_resuming(folder, kSessionId, kNow, fixed_clock());
  fuzz::expect_unchanged(marker, input, "reading a resuming marker changed it");
  if (!mark_session_resuming(folder, "s-other", kNow).ok()) fuzz::fail("a session could not be marked resuming");
  int64_t age = 0;
  const bool recent = at && !__builtin_sub_overflow(kNow, *at, &age) && age < 86'401;
  if (fs::exists(marker) != recent) fuzz::fail("a resuming marker kept or dropped against its time");
  if (read_resuming_marker(folder / "resuming" / "s-other") != kNow) fuzz::fail("a new resuming marker reads otherwise");
}

// A run home of a day and more with one transcript, beside the person's archive index.
void check_archive_index(const fs::path& folder, std::string_view input) {
  const fs::path person = folder / "person";
  const fs::path home = folder / "runtimes" / "claude-web.run-0123456789ab";
  const std::string transcript = "{\"type\":\"user\"}\n";
  fuzz::put_file(home / "projects" / "p" / "t.jsonl", transcript);
  for (const fs::path& path : {home / "projects" / "p" / "t.jsonl", home / "projects" / "p", home / "projects", home}) {
    date_before_now(path, 2 * 86'400);
  }
  Sha256Stream digest;
  digest.update(transcript);
  const std::string sha = digest.finish_hex();
  const std::string person_text = person.string();
  EventLog log(fixed_clock());
  PruneState state;
  const PruneInputs inputs{fixed_clock(), [&](const char* name) -> std::optional<std::string> {
                             if (std::string_view(name) == "HOME") return person_text;
                             return std::nullopt;
                           },
                           log};
  (void)prune_launch_records(state, folder, kNow, inputs);
  fuzz::expect_unchanged(person / "Backups" / "transcripts" / "index-1.jsonl", input, "the pruning changed the archive index");
  if (!fs::exists(home) && ascii_lower(input).find(sha) == std::string::npos) {
    fuzz::fail("a run home pruned whose transcript the archive does not list");
  }
}

// A dispatched session's home, old enough to go unless it is its machine's newest.
void check_dispatch_home(const fs::path& folder, std::string_view input) {
  const fs::path home = folder / "remote-dispatch" / "l-0123456789ab";
  date_before_now(home / ".session.json", 8 * 86'400);
  date_before_now(home, 8 * 86'400);
  const std::vector<MachineSighting> sightings = read_remote_dispatch_homes(folder);
  for (const MachineSighting& sighting : sightings) {
    if (sighting.known_by != std::vector<std::string>{"dispatch"}) fuzz::fail("a dispatch home sighted by another source");
  }
  EventLog log(fixed_clock());
  PruneState state;
  (void)prune_launch_records(state, folder, kNow, PruneInputs{fixed_clock(), platform::process_env, log});
  if (!fs::exists(home) && !sightings.empty()) fuzz::fail("the newest home of a machine was pruned", sightings[0].machine);
  if (fs::exists(home)) fuzz::expect_unchanged(home / ".session.json", input, "the pruning changed a dispatch home");
}

// A worktree entry of a repository a group holds (its group turned off, so its folders route).
void check_worktree_entry(const fs::path& folder, std::string_view) {
  const fs::path repo = fs::canonical(folder) / "repo";
  fs::create_directories(repo / "wt-a");
  fs::create_directories(folder / "elsewhere");
  Snapshot snapshot;
  snapshot.projects.push_back(Project{.pool = "app", .name = "App", .folders = {repo.string()}, .off = true});
  for (const FolderRoute& route : scan_folder_route(snapshot)) {
    const std::string& path = route.path;
    if (path != repo.string() && !path.starts_with(repo.string() + "/")) fuzz::fail("a worktree routed outside its group", path);
    if (route.pool != "app") fuzz::fail("a worktree routed to another group", route.pool);
  }
}

// ---- The service's own session files ----

bool known_finding(const std::string& code) {
  for (const char* known : {"owner_down", "owner_not_answering", "owner_stopped", "act_unfinished", "board_run_gone",
                            "duplicate_session"}) {
    if (code == known) return true;
  }
  return false;
}

void check_findings(const std::vector<json::Value>& findings) {
  for (const json::Value& finding : findings) {
    const json::Value* code = finding.find("code");
    const json::Value* severity = finding.find("severity");
    const json::Value* count = finding.find("count");
    const json::Value* first_seen = finding.find("first_seen");
    uint64_t n = 0;
    int64_t seen = 0;
    if (code == nullptr || !code->is_string() || !known_finding(code->as_string()) || severity == nullptr ||
        !severity->is_string() || (severity->as_string() != "fail" && severity->as_string() != "warn") ||
        count == nullptr || !count->get_u64(n) || n < 1 || first_seen == nullptr || !first_seen->get_i64(seen)) {
      fuzz::fail("a finding out of its form", json::write_value(finding));
    }
    if (code->as_string().starts_with("owner_") && seen > kNow) fuzz::fail("an owner finding first seen after now");
  }
}

void check_watchdog_record(const fs::path& folder, std::string_view input) {
  const std::optional<json::Value> previous = read_watchdog_settings(folder);
  for (const char* word : {"answers", "starting", "stopped", "down", "not_answering"}) {
    check_findings(watchdog_findings(word, {}, json::Value(), previous, kNow));
  }
  for (bool owner_present : {false, true}) {
    // The health report passes the record's findings on as they are, but for those it leaves to others.
    const std::optional<std::vector<json::Value>> kept = health_findings(folder, kNow, owner_present);
    if (!kept) continue;
    for (const json::Value& finding : *kept) {
      const json::Value* code = finding.is_object() ? finding.find("code") : nullptr;
      if (code == nullptr || !code->is_string()) continue;
      const std::string& word = code->as_string();
      const bool owners = word == "owner_not_answering" || word == "owner_stopped" || word == "owner_down";
      if (word == "board_run_gone" || word == "duplicate_session" || (owner_present && owners)) {
        fuzz::fail("the health report kept a finding it leaves to others", word);
      }
    }
  }
  (void)watchdog_findings_state(folder, nullptr, kNow);
  fuzz::expect_unchanged(folder / kWatchdogRecordFile, input, "reading the watchdog's record changed it");
}

void check_session_watch(const fs::path& folder, std::string_view input) {
  const json::Value watch = read_session_watch(folder);
  const std::vector<json::Value> findings = watchdog_findings("answers", {}, watch, std::nullopt, kNow);
  check_findings(findings);
  for (const json::Value& finding : findings) {
    const std::string& code = finding.find("code")->as_string();
    if (code != "board_run_gone" && code != "duplicate_session") fuzz::fail("the session watch gave another finding", code);
  }
  if (watchdog_findings("stopped", {}, watch, std::nullopt, kNow).size() != 1) {
    fuzz::fail("the session watch counted while the owner is stopped");
  }
  fuzz::expect_unchanged(folder / "session-watch.json", input, "reading the session watch changed it");
}

void check_watchdog_switch(const fs::path& folder, std::string_view input) {
  const bool off = watchdog_is_off(folder);
  fuzz::expect_unchanged(folder / kWatchdogSettingFile, input, "reading the watchdog's switch changed it");
  if (off && (input.size() > 64 || input.find("off") == std::string_view::npos)) {
    fuzz::fail("the watchdog is off by a switch that does not say so");
  }
}

std::optional<int64_t> at_of(const json::Value& record) {
  const json::Value* at = record.is_object() ? record.find("at") : nullptr;
  int64_t n = 0;
  if (at == nullptr || !at->get_i64(n)) return std::nullopt;
  return n;
}

void check_duty_journal(const fs::path& folder, std::string_view input) {
  const std::vector<json::Value> journal = read_duty_log(folder);
  for (const json::Value& intent : unfinished_duty_intents(journal, kNow)) {
    const std::optional<int64_t> at = at_of(intent);
    if (!at || *at > kNow - 60 || *at < kNow - 3599) fuzz::fail("an open duty intent of another age");
  }
  for (const json::Value* settled : settled_duty_actions(journal)) {
    if (settled < journal.data() || settled >= journal.data() + journal.size()) fuzz::fail("a settled action not of the journal");
  }
  (void)closed_for_idle_before(journal, kSession);
  for (const json::Value& act : unfinished_stop_acts(folder, kNow, system_clock())) {
    const std::optional<int64_t> at = at_of(act);
    const json::Value* action = act.find("action");
    if (!at || *at > kNow - 600 || *at < kNow - 86'399 || action == nullptr || !action->is_string() ||
        action->as_string() != "dispatch_stop") {
      fuzz::fail("an unfinished stop of another age or kind");
    }
  }
  fuzz::expect_unchanged(folder / "duty.jsonl", input, "reading the duty journal changed it");
}

void check_duty_intents(const fs::path& folder, std::string_view input) {
  const std::vector<json::Value> intents = read_duty_intents(folder);
  fuzz::expect_unchanged(folder / "duty-intents.json", input, "reading the duty officer's intents changed them");
  if (intents.empty()) return;
  auto value = json::read_strict(input);
  if (!value.ok() || value->find("intents") == nullptr || value->find("intents")->items().size() != intents.size()) {
    fuzz::fail("the duty officer's intents read otherwise than the file's list");
  }
}

DutyEntry duty_entry(const fs::path& folder) {
  DutyEntry entry;
  entry.row.session_id = kSession;
  entry.row.folder = "/work/project";
  entry.row.config = (folder / "homes" / "acct-1").string();
  return entry;
}

void check_duty_transcript(const fs::path& folder, std::string_view input) {
  const DutyEntry entry = duty_entry(folder);
  const fs::path transcript = *agent_transcript_path(entry.row.config, entry.row.folder, kSession);
  (void)waiting_on_rate_limit(entry, kNow);
  fuzz::expect_unchanged(transcript, input, "looking for a rate limit changed the transcript");
  // Once the person wrote after it, no rate limit holds the session.
  fuzz::put_file(transcript, std::string(input) + "\n{\"type\":\"user\",\"message\":{\"role\":\"user\"}}\n");
  if (waiting_on_rate_limit(entry, kNow)) fuzz::fail("a session waits on a rate limit after the person wrote");
}

constexpr char kParkedFolder[] = "/work/project";

void check_parking_log(const fs::path& folder, std::string_view input) {
  const std::vector<json::Value> parked = list_parked_sessions(folder, kNow);
  std::set<std::string> sessions;
  for (const json::Value& line : parked) {
    const json::Value* session = line.find("session");
    const json::Value* outcome = line.find("outcome");
    if (session == nullptr || !session->is_string() || outcome == nullptr || !outcome->is_string() ||
        outcome->as_string() != "parked" || !sessions.insert(session->as_string()).second) {
      fuzz::fail("a parked session listed out of its form or twice");
    }
  }
  if (std::optional<std::string> chosen = parked_session_in_folder(folder, kParkedFolder, kNow)) {
    if (!sessions.contains(*chosen)) fuzz::fail("the folder's parked session is not a listed one", *chosen);
  }
  const BoardPick pick = pick_board_session(folder, kParkedFolder, kNow);
  if (const std::string* chosen = std::get_if<std::string>(&pick); chosen && !sessions.contains(*chosen)) {
    fuzz::fail("the board picked a session not parked", *chosen);
  }
  if (Result<json::Value> report = parking_report(folder, kNow); report.ok()) {
    if (report->find("parked")->items().size() != parked.size()) fuzz::fail("the parking report lists other sessions");
  }
  fuzz::expect_unchanged(folder / "parking.jsonl", input, "reading the parking log changed it");
}

constexpr int64_t kHour = 3600;
constexpr int64_t kCurrentHour = kNow / kHour * kHour;

PoolHourSample pool_sample() {
  PoolHourSample sample;
  sample.cap = 4;
  sample.used = 2;
  sample.lanes = {{"orvane", 1}};
  return sample;
}

// A sample in another folder first: the pool hours then take the open hour of this one from its
// file, not from memory.
void sample_pool_hours(const fs::path& folder) {
  record_pool_hours(fuzz::fresh_folder("other-data"), pool_sample(), kNow);
  record_pool_hours(folder, pool_sample(), kNow);
}

// The pieces between line feeds, the one after the last too (empty after a final line feed).
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

void check_open_hour(const fs::path& folder) {
  auto open = json::read_strict(fuzz::file_bytes(folder / "pool-hours-open.json").value_or(""));
  int64_t hour = 0;
  uint64_t samples = 0;
  if (!open.ok() || !open->is_object() || !open->find("hour")->get_i64(hour) || hour != kCurrentHour ||
      !open->find("samples")->get_u64(samples) || samples < 1) {
    fuzz::fail("a sample left another hour open");
  }
}

void check_pool_hours_open(const fs::path& folder, std::string_view) {
  sample_pool_hours(folder);
  check_open_hour(folder);
  // What an earlier hour closed into: lines of that hour, before the current one, in order.
  int64_t last = INT64_MIN;
  for (const std::string& line : text_lines(fuzz::file_bytes(folder / "pool-hours.jsonl").value_or(""))) {
    if (line.empty()) continue;
    auto value = json::read_strict(line);
    int64_t hour = 0;
    if (!value.ok() || value->find("schema") == nullptr || value->find("schema")->as_string() != "pool-hour/1" ||
        !value->find("hour_unix")->get_i64(hour) || hour >= kCurrentHour || hour <= last) {
      fuzz::fail("a closed hour out of its form or order", line);
    }
    last = hour;
  }
}

void check_pool_hours_journal(const fs::path& folder, std::string_view input) {
  // The hour before this one is open: the sample closes it into the journal.
  fuzz::put_file(folder / "pool-hours-open.json",
                 R"({"hour":)" + std::to_string(kCurrentHour - kHour) +
                     R"(,"cap":4,"stream_share":1,"used_max":1,"used_last":1,"outside_max":0,"lanes_max":{},)"
                     R"("lanes_last":{},"waiting":0,"ready":0,"longest_wait_seconds":0,"promoted":0,"expired":0,)"
                     R"("requeued":0,"samples":1,"degraded":false})");
  sample_pool_hours(folder);
  check_open_hour(folder);
  std::vector<std::string> expected;
  std::vector<std::string> lines = text_lines(utf8_lossy(input));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    // A carriage return goes only where a line feed follows it: the text after the last one keeps its own.
    if (i + 1 < lines.size() && line.ends_with('\r')) line.pop_back();
    if (line.find_first_not_of(" \t\r\v\f") != std::string::npos) expected.push_back(std::move(line));
  }
  std::vector<std::string> written = text_lines(fuzz::file_bytes(folder / "pool-hours.jsonl").value_or(""));
  if (written.empty() || !written.back().empty()) fuzz::fail("the pool hours' journal does not end its last line");
  written.pop_back();
  if (written.empty()) fuzz::fail("the closed hour is not in the journal");
  auto closed = json::read_strict(written.back());
  int64_t hour = 0;
  if (!closed.ok() || !closed->find("hour_unix")->get_i64(hour) || hour != kCurrentHour - kHour) {
    fuzz::fail("the journal's last line is not the hour just closed", written.back());
  }
  written.pop_back();
  if (expected.size() > 719) expected.erase(expected.begin(), expected.end() - 719);
  if (written != expected) fuzz::fail("closing an hour changed the journal's old lines");
}

void check_breach_journal(const fs::path& folder, std::string_view input) {
  const json::Value line = json::Value::object({{"at", json::Value::signed_integer(kNow)}, {"cap", json::Value::unsigned_integer(4)}});
  size_t records = 0;
  for (const std::string& line : text_lines(input)) {
    const size_t begin = line.find_first_not_of(" \t\r");
    const std::string_view piece =
        begin == std::string::npos ? std::string_view() : std::string_view(line).substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
    if (auto value = json::read_strict(piece); value.ok() && value->is_object()) ++records;
  }
  append_capacity_breach(folder, line);
  std::vector<std::string> written = text_lines(fuzz::file_bytes(folder / "capacity-breaches.jsonl").value_or(""));
  if (written.empty() || !written.back().empty()) fuzz::fail("the breaches' journal does not end its last line");
  written.pop_back();
  if (written.empty() || written.back() != json::write_value(line)) fuzz::fail("the appended breach is not the last");
  if (input.size() <= 1'048'576 && written.size() != std::min<size_t>(records + 1, 100)) {
    fuzz::fail("appending a breach lost or gained a record");
  }
}

void check_breach_marker(const fs::path& folder, std::string_view input) {
  const json::Value record = capacity_breach_record(folder);
  fuzz::expect_unchanged(folder / "capacity-breach.json", input, "reading the open breach changed it");
  auto parsed = json::read_strict(input);
  const bool object = input.size() <= 65'536 && parsed.ok() && parsed->is_object();
  if (object != record.is_object() || (object && json::write_value(record) != json::write_value(*parsed))) {
    fuzz::fail("the open breach reads otherwise than its file");
  }
  // The count fell back within the limit: the breach ended and its marker goes.
  const json::Value figures = json::Value::object({{"cap", json::Value::unsigned_integer(4)}, {"used", json::Value::unsigned_integer(1)}});
  record_capacity_breach(folder, figures, json::Value::object({}), kNow, ManualClock(kNow));
  if (fs::exists(folder / "capacity-breach.json")) fuzz::fail("the marker of a breach that ended stayed");
}

void check_disk_floor(const fs::path& folder, std::string_view input) {
  const std::optional<double> floor = load_disk_floor(folder);
  const json::Value status = disk_status(folder);
  fuzz::expect_unchanged(folder / "disk.json", input, "reading the disk floor changed it");
  if (!floor) return;
  auto parsed = json::read_strict(input);
  double written = 0;
  if (!parsed.ok() || !parsed->find("floor_gb")->get_double(written) || written != *floor) {
    fuzz::fail("a disk floor read is not the file's number");
  }
  const json::Value* shown = status.find("floor_gb");
  if (*floor >= 0 && shown != nullptr && shown->is_number() && json::write_value(*shown) != json::write_value(*parsed->find("floor_gb"))) {
    fuzz::fail("the disk status shows another floor than the file's");
  }
}

void check_capacity_groups(const fs::path& folder, std::string_view input) {
  fuzz::put_file(folder / "capacity.json", R"({"cap":8,"groups":{"solo":1,"team":2}})");
  const std::vector<CappedGroup> groups = group_caps_with_folders(folder);
  fuzz::expect_unchanged(folder / "accounts.json", input, "the capacity status changed the store file");
  if (groups.size() != 2 || groups[0].group != "solo" || groups[1].group != "team") {
    fuzz::fail("the limited groups are not the capacity file's");
  }
  for (const CappedGroup& group : groups) {
    for (const std::string& f : group.folders) {
      if (f.ends_with('/')) fuzz::fail("a limited group's folder keeps its trailing slash", f);
    }
  }
  const std::optional<GroupsContext> context = start_group_context(folder, std::string("/work/team/"));
  if (!context || context->folder != "/work/team") fuzz::fail("a start's folder keeps its trailing slash");
}

const std::vector<fuzz::FileCheck>& session_files() {
  static const std::vector<fuzz::FileCheck> files = {
      {"live-sessions.json", check_live_sessions},
      {kProjectSuggestionsFile, check_project_suggestions},
      {"resumable.jsonl", check_resumable},
      {"continue-offers.json", check_continue_offers},
      {"homes/.run-fuzz/.session.json", check_run_home_session},
      {"registry.json", check_protected_registry},
      {std::string(kStopSpoolFolder) + "/s-1.json", check_stop_spool},
      {"homes/acct-1/sessions/s-1.json", check_agent_status},
      {"work/.git", check_git_file},
      {"window-run.json", check_window_runs},
      {"homes/h-1/settings.json", check_home_settings},
      {"homes/h-1/.claude.json", check_home_claude_state},
      {"homes/h-1/launch.command", check_launch_script},
      {"resuming/s-0123456789ab", check_resuming_marker},
      {"person/Backups/transcripts/index-1.jsonl", check_archive_index},
      {"remote-dispatch/l-0123456789ab/.session.json", check_dispatch_home},
      {"repo/.git/worktrees/wt/gitdir", check_worktree_entry},
      // The service's own session files.
      {kWatchdogRecordFile, check_watchdog_record},
      {"session-watch.json", check_session_watch},
      {kWatchdogSettingFile, check_watchdog_switch},
      {"duty.jsonl", check_duty_journal},
      {"duty-intents.json", check_duty_intents},
      {"homes/acct-1/projects/-work-project/s-1.jsonl", check_duty_transcript},
      {"parking.jsonl", check_parking_log},
      {"pool-hours-open.json", check_pool_hours_open},
      {"pool-hours.jsonl", check_pool_hours_journal},
      {"capacity-breaches.jsonl", check_breach_journal},
      {"capacity-breach.json", check_breach_marker},
      {"disk.json", check_disk_floor},
      {"accounts.json", check_capacity_groups},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check_picked_file(session_files(), data, size);
  return 0;
}
