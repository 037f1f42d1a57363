// libFuzzer target: the session records the session watch, the resume and the suggestions keep.
// The first byte picks the file ("live-sessions.json", "project-suggestions.json",
// "resumable.jsonl", "continue-offers.json", a run home's ".session.json", the protected-session
// registry); the rest becomes that
// file in an empty data folder, and the service's readers and the changes built on them run over it.
// Checks: reading never changes a file; an update, append or mark keeps every record it read and
// reads back to what it meant to write, and one that changes nothing writes nothing; an append
// carries the old lines along byte for byte, those the reader skips too; a
// suggestions file that cannot be read is kept by every change that reads it first; a registry
// is only read, an untrusted one protects every session and no folder, and a trusted one keeps
// only members with a visible id.
#include <vector>

#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_files.h"
#include "core/rules/project_suggestions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/session_journals.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/launch_session_file.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/protected_registry.h"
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
}

void check_protected_registry(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "registry.json";
  const ProtectedRegistry registry = load_protected_registry(file.string(), kNow);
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

const std::vector<fuzz::FileCheck>& session_files() {
  static const std::vector<fuzz::FileCheck> files = {
      {"live-sessions.json", check_live_sessions},
      {kProjectSuggestionsFile, check_project_suggestions},
      {"resumable.jsonl", check_resumable},
      {"continue-offers.json", check_continue_offers},
      {"homes/.run-fuzz/.session.json", check_run_home_session},
      {"registry.json", check_protected_registry},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check_picked_file(session_files(), data, size);
  return 0;
}
