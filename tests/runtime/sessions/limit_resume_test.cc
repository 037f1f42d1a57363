// The limit resume against real agent processes: the compiled stand-in copied as "claude", left
// behind by a shell (so its host is "other" and it resumes under a session host), its status file
// and transcript rewritten to show a usage-limit stop. The resumed "claude" is the recording
// stand-in; the person's own Claude folder and the protected registry point into the test folder.
#include "runtime/sessions/limit_resume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_journals.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/resume_session.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/detached_stand_in.h"
#include "tests/support/never_alive.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_runs.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string iso_time(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

std::string text_at(const json::Value& object, const char* key) {
  const std::string* text = json::text_of(object, key);
  return text != nullptr ? *text : std::string();
}

std::vector<std::string> outcomes(const fs::path& data) {
  std::vector<std::string> words;
  for (const json::Value& record : read_duty_log(data)) {
    const std::string* outcome = json::text_of(record, "outcome");
    const std::string* phase = json::text_of(record, "phase");
    words.push_back(outcome != nullptr ? *outcome : phase != nullptr ? *phase : "?");
  }
  return words;
}

class LimitResume : public ::testing::Test {
 protected:
  LimitResume() { EXPECT_TRUE(write_private_file((data() / "disk.json").string(), R"({"floor_gb":0})").ok()); }

  fs::path data() const { return dir_ / "data"; }

  // Starts stand-in session `id` in `home`, idle for three minutes, its transcript ending in a
  // five-hour limit error two minutes old; gives its pid.
  uint32_t limited_session(const std::string& id, const fs::path& home, const fs::path& folder) {
    const testing::DetachedStandIn stand_in = testing::start_detached_stand_in(dir_ / "bin", id, home, folder);
    const int64_t now = wall_now();
    testing::write_stand_in_status(stand_in, id, folder, "idle", now - 180);
    std::ofstream(stand_in.transcript, std::ios::trunc)
        << R"({"type":"assistant","message":{"model":"claude-opus-4"}})" << "\n"
        << R"({"type":"assistant","isApiErrorMessage":true,"apiErrorStatus":429,"timestamp":")" << iso_time(now - 120)
        << R"(","quotaLimits":{"rateLimitType":"five_hour","resetsAt":)" << now + 3600 << "}}\n";
    started_.emplace_back(stand_in.pid, testing::process_started(static_cast<int>(stand_in.pid)));
    return stand_in.pid;
  }

  // A pass while the monitor has published `room` at `now`.
  json::Value pass(UsageWindowsState room, int64_t now = wall_now()) {
    room.computed_at = now;
    UsageWindows windows;
    windows.publish(std::move(room));
    return run_limit_resume(data(), now, ManualClock(now), &windows, world_);
  }

  // The run the session host started, with its argv and environment.
  json::Value resumed_run() {
    const testing::StandInRun run = testing::wait_for_stand_in_run(data() / "stand-in-runs", 1);
    return run.run;
  }

  ~LimitResume() override {
    for (const auto& [pid, started] : started_) testing::kill_started(static_cast<int>(pid), started);
  }

  TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::ScopedEnv registry_{"LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry" / "registry.json").string()};
  testing::ScopedEnv path_{"PATH", std::string(testing::kStandInsDir) + ":" + fs::path(testing::kToolPath).parent_path().string() +
                           ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  testing::ScopedEnv terminal_{"LANTERNWICK_TERMINAL", "/bin/true"};
  LimitResumeWorld world_{[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  std::vector<std::pair<uint32_t, uint64_t>> started_;  // each stand-in and its start time
};

UsageWindowsState room_of(std::map<std::string, AccountWindow> accounts,
                          std::map<std::string, std::vector<std::string>> groups) {
  UsageWindowsState room;
  room.accounts = std::move(accounts);
  room.groups = std::move(groups);
  return room;
}

TEST_F(LimitResume, AnAccountWithRoomResumesTheSessionInPlaceUnderAHost) {
  const uint32_t pid = limited_session("S1", data() / "homes" / "acct", dir_ / "work");
  const json::Value report = pass(room_of({{"acct", {std::nullopt, "g", true, true}}}, {{"g", {"acct"}}}));
  ASSERT_EQ(report.find("acted")->items().size(), 1u) << json::write_value(report);
  const json::Value& acted = report.find("acted")->items()[0];
  EXPECT_EQ(text_at(acted, "outcome"), "resumed");
  EXPECT_EQ(json::write_value(*acted.find("hosted")), "true");
  testing::wait_until_ended(static_cast<int>(pid));
  EXPECT_EQ(outcomes(data()), (std::vector<std::string>{"intent", "resumed"}));
  EXPECT_EQ(text_at(read_duty_log(data()).front(), "reason"), "five_hour");

  const json::Value run = resumed_run();
  const std::string argv = json::write_value(*run.find("argv"));
  EXPECT_NE(argv.find(R"("--resume","S1")"), std::string::npos) << argv;
  EXPECT_NE(argv.find("stopped on a usage limit"), std::string::npos) << argv;
  EXPECT_EQ(text_at(*run.find("env"), "CLAUDE_CONFIG_DIR"), (data() / "homes" / "acct").string());
  EXPECT_EQ(text_at(*run.find("env"), "LANTERNWICK_LAUNCH_ID"), text_at(acted, "launch_id"));

  // The stop is done: a later pass neither acts nor writes again.
  const json::Value again = pass(room_of({{"acct", {std::nullopt, "g", true, true}}}, {{"g", {"acct"}}}), wall_now() + 61);
  EXPECT_TRUE(again.find("acted")->items().empty()) << json::write_value(again);
  EXPECT_EQ(outcomes(data()).size(), 2u);
}

TEST_F(LimitResume, AFullAccountMovesToItsGroupsRuntimeHomeWithItsHistory) {
  limited_session("S2", data() / "homes" / "full", dir_ / "work");
  fs::create_directories(data() / "runtimes" / "claude-g");
  dir_.write("data/runtimes/claude-g/lanternwick-route.json", "{}");
  const json::Value report = pass(room_of({{"full", {500, "g", false, false}}, {"roomy", {std::nullopt, "g", true, true}}},
                                          {{"g", {"full", "roomy"}}}));
  ASSERT_EQ(report.find("acted")->items().size(), 1u) << json::write_value(report);
  const json::Value& acted = report.find("acted")->items()[0];
  EXPECT_EQ(text_at(acted, "outcome"), "resumed");
  EXPECT_EQ(text_at(acted, "pool"), "g");
  EXPECT_EQ(json::write_value(*acted.find("moved_home")), "true");
  const fs::path copied = data() / "runtimes" / "claude-g" / "projects" / testing::claude_project_name(dir_ / "work") / "S2.jsonl";
  EXPECT_EQ(TempDir::read(copied),
            TempDir::read(data() / "homes" / "full" / "projects" / testing::claude_project_name(dir_ / "work") / "S2.jsonl"));
  EXPECT_FALSE(fs::exists(copied.parent_path() / ".S2.jsonl.part"));
  EXPECT_EQ(text_at(*resumed_run().find("env"), "CLAUDE_CONFIG_DIR"), (data() / "runtimes" / "claude-g").string());
}

TEST_F(LimitResume, WithoutRoomTheSessionWaitsAndNoRoomIsJournalledOnce) {
  const uint32_t pid = limited_session("S3", data() / "homes" / "full", dir_ / "work");
  const UsageWindowsState room = room_of({{"full", {900, "g", false, false}}, {"other", {800, "g", false, false}}},
                                         {{"g", {"full", "other"}}});
  const int64_t now = wall_now();
  EXPECT_EQ(json::write_value(*pass(room, now).find("left")), R"({"no_room":1})");
  std::vector<LimitWait> waits = load_limit_waits(data());
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].session, "S3");
  EXPECT_EQ(waits[0].pool, "g");
  EXPECT_EQ(waits[0].free_at, 800);
  EXPECT_EQ(waits[0].limit_type, "five_hour");
  EXPECT_EQ(waits[0].since, now);

  (void)pass(room, now + 61);
  EXPECT_EQ(load_limit_waits(data())[0].since, now) << "the wait keeps its first time";
  EXPECT_EQ(outcomes(data()), (std::vector<std::string>{"no_room"}));
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "a waiting session keeps running";

  // Without fresh windows nothing is planned and the waits stay.
  EXPECT_EQ(json::write_value(run_limit_resume(data(), now + 122, ManualClock(now + 122), nullptr, world_)),
            R"({"acted":[],"dry_run":false,"found":1,"room":"unknown"})");
  EXPECT_EQ(load_limit_waits(data()).size(), 1u);
  // With the duty officer off, the step clears them; it runs a minute past both this test's passes
  // and the last step another test of this process started (at a time of its own clock, which may
  // lie ahead of this one).
  DutySettings off;
  off.on = false;
  ASSERT_TRUE(save_duty_settings(data(), off).ok());
  const int64_t step_at = std::max(now + 200, limit_resume_step_started_at().load() + 60);
  run_limit_resume_step(data(), step_at, ManualClock(step_at), nullptr, world_);
  EXPECT_FALSE(fs::exists(data() / "limit-waits.json"));
}

// The usage windows are read once the limited sessions are found, after the settling of the
// last pass's intents, which may wait seconds for a session another launch still holds: windows
// the monitor publishes meanwhile are the ones the pass plans with.
TEST_F(LimitResume, WindowsPublishedWhileIntentsSettleAreUsed) {
  const auto parse = [](const std::string& text) { return json::read_strict(text).value(); };
  const fs::path home = data() / "homes" / "acct";
  const uint32_t holder = limited_session("S9", home, dir_ / "work");
  // The running session belongs to launch "L9", whose record names session "P".
  ASSERT_TRUE(write_private_file((home / ".session-pid").string(), std::to_string(holder)).ok());
  ASSERT_TRUE(write_private_file((home / ".session.json").string(), R"({"launch_id":"L9"})").ok());
  ASSERT_TRUE(write_launch_record(data(), "L9", parse(R"({"launch_id":"L9","provider_session_id":"P"})")).ok());
  const int64_t now = wall_now();
  duty_log_locked(data(), parse(R"({"action":"limit_resume","phase":"intent","session":"P","folder":")" +
                                (dir_ / "work").string() + R"(","stop_at":5,"pid":)" +
                                std::to_string(testing::kPidNeverAlive) + R"(,"at":)" + std::to_string(now - 120) +
                                R"(,"target":{"config":")" + home.string() + R"(","hosted":false}})"));
  UsageWindows windows;
  int waits = 0;
  const LimitResumeWorld world{[&](std::chrono::milliseconds) {
    ++waits;
    UsageWindowsState room = room_of({{"acct", {900, "g", false, false}}}, {{"g", {"acct"}}});
    room.computed_at = now;
    windows.publish(std::move(room));
  }};
  const json::Value report = run_limit_resume(data(), now, ManualClock(now), &windows, world);
  ASSERT_GT(waits, 0) << "the settling never waited for the launch";
  ASSERT_EQ(report.find("room"), nullptr) << json::write_value(report);
  EXPECT_EQ(json::write_value(*report.find("left")), R"({"no_room":1})");
}

TEST_F(LimitResume, OwnSignInWithoutItsAccountAsksTheWindowsForIt) {
  limited_session("S4", dir_ / "person" / ".claude", dir_ / "work");
  const int64_t now = wall_now();
  const json::Value report = pass(room_of({{"acct", {std::nullopt, "g", true, true}}}, {{"g", {"acct"}}}), now);
  EXPECT_EQ(json::write_value(*report.find("left")), R"({"native_unknown":1})");
  EXPECT_EQ(own_home_seen_at().load(), now);
  EXPECT_TRUE(own_account_wanted(now, now + 599));
  EXPECT_FALSE(own_account_wanted(now, now + 600));
}

TEST_F(LimitResume, ANamedPipeAtTheTranscriptNeitherBlocksNorCounts) {
  limited_session("S5", data() / "homes" / "acct", dir_ / "work");
  const fs::path transcript = data() / "homes" / "acct" / "projects" / testing::claude_project_name(dir_ / "work") / "S5.jsonl";
  fs::remove(transcript);
  ASSERT_EQ(::mkfifo(transcript.c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    const int64_t at = wall_now() + round * 61;
    EXPECT_EQ(json::write_value(run_limit_resume(data(), at, ManualClock(at), nullptr, world_)),
              R"({"acted":[],"dry_run":false,"found":0,"room":"unknown"})");
  }
}

// The scan is kept while the file the transcript leads to keeps its size and time, not the link.
TEST_F(LimitResume, ATranscriptBehindALinkIsScannedAgainWhenItsFileChanges) {
  limited_session("S8", data() / "homes" / "acct", dir_ / "work");
  const fs::path transcript = data() / "homes" / "acct" / "projects" / testing::claude_project_name(dir_ / "work") / "S8.jsonl";
  const fs::path real = dir_ / "real.jsonl";
  fs::copy_file(transcript, real);
  std::ofstream(transcript, std::ios::app) << R"({"type":"user"})" << "\n";
  fs::rename(transcript, dir_ / "went-on.jsonl");
  fs::create_symlink(dir_ / "went-on.jsonl", transcript);
  const int64_t now = wall_now();
  auto found = [&](int64_t at) {
    return json::write_value(*run_limit_resume(data(), at, ManualClock(at), nullptr, world_).find("found"));
  };
  EXPECT_EQ(found(now), "0");
  fs::rename(real, dir_ / "went-on.jsonl");
  EXPECT_EQ(found(now + 61), "1");
}

TEST_F(LimitResume, AResumeWithoutItsHistoryOrWithoutTheToolIsRefusedAndUnmarked) {
  const fs::path folder = dir_ / "work";
  fs::create_directories(folder);
  const int64_t now = wall_now();
  ResumeTarget moved{(data() / "runtimes" / "claude-g").string(), (data() / "homes" / "gone").string(), std::nullopt,
                     false, "g"};
  ASSERT_TRUE(mark_session_resuming(data(), "S6", now).ok());
  EXPECT_EQ(resume_limited_session(data(), now, ManualClock(now), "S6", folder.string(), moved, world_).message(),
            resume_message::kHistoryGone);
  EXPECT_FALSE(fs::exists(data() / "resuming" / "S6"));

  testing::ScopedEnv no_tool{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"};
  ResumeTarget hosted{(data() / "homes" / "acct").string(), std::nullopt, std::nullopt, true, std::nullopt};
  EXPECT_EQ(resume_limited_session(data(), now, ManualClock(now), "S6", folder.string(), hosted, world_).message(),
            parking_message::kNoTool);
}

// A host that stops before it answers leaves the launch ended as not started, at the pass's time.
TEST_F(LimitResume, AHostThatDiesEndsItsLaunchAsNotStarted) {
  const fs::path folder = dir_ / "work";
  const uint32_t pid = limited_session("S8", data() / "homes" / "acct", folder);
  testing::kill_started(static_cast<int>(pid), started_.back().second);
  fs::create_directories(dir_ / "dying");
  dir_.write("dying/lanternwick", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir_ / "dying" / "lanternwick", fs::perms::owner_all);
  testing::ScopedEnv dying_tool{"PATH", (dir_ / "dying").string() + ":" + std::string(testing::kStandInsDir) + ":/usr/bin:/bin"};
  const int64_t now = wall_now();
  ResumeTarget hosted{(data() / "homes" / "acct").string(), std::nullopt, std::nullopt, true, std::nullopt};
  ASSERT_FALSE(resume_limited_session(data(), now, ManualClock(now), "S8", folder.string(), hosted, world_).ok());
  std::vector<json::Value> ends;
  for (const fs::directory_entry& entry : fs::directory_iterator(data() / "launches")) {
    const std::optional<json::Value> record = read_launch_record(data(), entry.path().stem().string());
    if (record && record->find("ended") != nullptr) ends.push_back(*record->find("ended"));
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(json::write_value(ends[0]), R"({"at":)" + std::to_string(now) + R"(,"kind":"not_started"})");
}

// The planner's decisions that come before any process is touched.
TEST(LimitResumePlanner, SettlingDoneRepeatedAndWaits) {
  TempDir dir;
  const int64_t now = 1'800'000'000;
  auto session = [&](const std::string& id, int64_t stop_at) {
    LimitedSession s;
    s.session = id;
    s.folder = "/w";
    s.config = (dir / "homes" / "full").string();
    s.host = "terminal";
    s.pid = static_cast<uint32_t>(testing::kPidNeverAlive);
    s.limit.at = stop_at;
    s.limit.limit_type = "five_hour";
    return s;
  };
  auto record = [](const std::string& text) { return *json::read_strict(text); };
  ResumeContext context;
  context.data_folder = dir.path();
  context.room = room_of({{"full", {900, "g", false, false}}}, {{"g", {"full"}}});
  const std::vector<json::Value> journal = {
      record(R"({"action":"limit_resume","session":"D","stop_at":100,"phase":"intent"})"),
      record(R"({"action":"limit_resume","session":"E","stop_at":100,"phase":"intent"})"),
      record(R"({"action":"limit_resume","session":"E","stop_at":100,"outcome":"at_capacity"})"),
      record(R"({"action":"limit_resume","session":"F","stop_at":100.0,"phase":"intent"})"),
      record(R"({"action":"limit_resume","session":"R","at":)" + std::to_string(now - 100) + R"(,"outcome":"resumed"})"),
      record(R"({"action":"limit_resume","session":"R","at":)" + std::to_string(now - 200) + R"(,"outcome":"resumed"})"),
      record(R"({"action":"limit_resume","session":"R","at":)" + std::to_string(now - 21600) + R"(,"outcome":"resumed"})"),
      // Dated at the far past: ages old, however the difference to now is taken.
      record(R"({"action":"limit_resume","session":"R","at":-9223372036854775807,"outcome":"resumed"})"),
      record(R"({"action":"limit_resume","session":"Q","at":)" + std::to_string(now + 5) + R"(,"outcome":"resumed"})"),
      record(R"({"action":"limit_resume","session":"Q","at":)" + std::to_string(now - 1) + R"(,"outcome":"resumed"})"),
      record(R"({"action":"limit_resume","session":"Q","at":)" + std::to_string(now - 2) + R"(,"outcome":"resumed"})"),
  };
  LimitWait earlier;
  earlier.session = "E";
  earlier.stop_at = 100;
  earlier.since = 42;
  const LimitPlan plan = plan_limit_resume(
      {session("A", now - 59), session("B", now - 60), session("B", now - 60), session("D", 100), session("E", 100),
       session("F", 100), session("R", 100), session("Q", 100)},
      context, journal, {earlier}, now, ManualClock(now), dir.path());
  EXPECT_EQ(json::write_value(*plan.report.find("left")), R"({"done":1,"no_room":4,"repeated":1,"same_session":1,"settling":1})");
  ASSERT_EQ(plan.waits.size(), 4u);
  EXPECT_EQ(plan.waits[0].session, "B");
  EXPECT_EQ(plan.waits[0].since, now);
  EXPECT_EQ(plan.waits[1].session, "E");
  EXPECT_EQ(plan.waits[1].since, 42);
  EXPECT_EQ(plan.waits[1].pool, "g");
  EXPECT_EQ(plan.waits[1].free_at, 900);
  EXPECT_EQ(outcomes(dir.path()), (std::vector<std::string>{"no_room", "no_room", "no_room", "no_room", "repeated"}));
}

TEST(LimitResumeSettling, PendingIntentsAreSettledBetweenAMinuteAndAnHour) {
  TempDir dir;
  const int64_t now = 1'800'000'000;
  auto intent = [&](const std::string& session, int64_t age, uint32_t pid, const std::string& extra = "") {
    duty_log_locked(dir.path(), *json::read_strict(R"({"action":"limit_resume","phase":"intent","session":")" + session +
                                                   R"(","folder":"/w","stop_at":5,"config":"/c","pid":)" +
                                                   std::to_string(pid) + R"(,"at":)" + std::to_string(now - age) +
                                                   extra + "}"));
  };
  const auto gone = static_cast<uint32_t>(testing::kPidNeverAlive);
  intent("young", 59, gone);
  intent("gone", 60, gone);
  intent("alive", 61, static_cast<uint32_t>(::getpid()), R"(,"target":{"config":"/c","hosted":false})");
  intent("old", 3600, gone);
  // Dated at the far past: ages old, however the difference to now is taken.
  duty_log_locked(dir.path(), *json::read_strict(R"({"action":"limit_resume","phase":"intent","session":"ancient",)"
                                                 R"("folder":"/w","stop_at":5,"pid":1,"at":-9223372036854775807})"));
  (void)run_limit_resume(dir.path(), now, ManualClock(now), nullptr);
  const std::vector<json::Value> log = read_duty_log(dir.path());
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(json::write_value(log[5]),
            R"({"action":"limit_resume","at":)" + std::to_string(now - 60) +
                R"(,"finished_at":1800000000,"folder":"/w","outcome":"closed_not_resumed","pid":)" + std::to_string(gone) +
                R"(,"session":"gone","stop_at":5})");
  EXPECT_EQ(text_at(log[6], "session"), "alive");
  EXPECT_EQ(text_at(log[6], "outcome"), "interrupted");
}

}  // namespace
}  // namespace lanternwick
