// The duty officer: its verdict over hand-built session facts, and the `duty` operation against
// real stand-in processes (the compiled stand-in copied as "claude", left behind by a shell, its
// status file and transcript aged by the test).
#include "runtime/sessions/duty_officer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_journals.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/detached_stand_in.h"
#include "tests/support/never_alive.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string verdict_of(const DutyEntry& e, int64_t now, bool duplicate = false, uint32_t idle_minutes = 60) {
  const std::optional<DutyVerdict> v = duty_verdict(e, 45, idle_minutes, now, duplicate);
  return v ? std::string(v->restart ? "restart " : "close ") + v->reason : "none";
}

TEST(DutyVerdict, StuckIdleIdleEndAndDuplicate) {
  const int64_t now = 100'000;
  DutyEntry base;
  base.row.kind = "interactive";
  base.row.status = "idle";
  base.row.tree_read = true;
  base.links_known = true;
  base.cpu_quiet = true;
  auto idle_for = [&](int64_t minutes) {
    DutyEntry e = base;
    e.row.status_since = now - minutes * 60;
    e.last_activity = now - minutes * 60;
    return e;
  };
  EXPECT_EQ(verdict_of(idle_for(40), now, false, 30), "none") << "the idle floor is 65 minutes";
  EXPECT_EQ(verdict_of(idle_for(65), now, false, 30), "close idle");
  DutyEntry sdk = idle_for(31);
  sdk.row.sdk = true;
  sdk.has_launch_row = true;
  sdk.row.status = "busy";
  EXPECT_EQ(verdict_of(sdk, now, true, 30), "close idle_end") << "the idle-end rule comes before the duplicate rule";
  sdk.has_launch_row = false;
  EXPECT_EQ(verdict_of(sdk, now, false, 30), "none");
  DutyEntry dashboards = idle_for(70);
  dashboards.row.host = "dashboards";
  dashboards.has_launch_row = true;
  dashboards.row.status = "waiting";
  EXPECT_EQ(verdict_of(dashboards, now), "none");
  EXPECT_EQ(verdict_of(idle_for(5), now, true), "close duplicate");
  DutyEntry launched = idle_for(90);
  launched.launch_label = "board";
  EXPECT_EQ(verdict_of(launched, now, true), "none");

  DutyEntry busy = idle_for(50);
  busy.row.status = "busy";
  EXPECT_EQ(verdict_of(busy, now), "restart stuck");
  busy.last_activity = now - 600;
  EXPECT_EQ(verdict_of(busy, now), "none") << "the transcript moved ten minutes ago";
  busy.last_activity = now - 3000;
  busy.row.commands = 1;
  busy.row.command_age = 100 * 60;
  EXPECT_EQ(verdict_of(busy, now), "none");
  busy.row.command_age = 135 * 60;
  EXPECT_EQ(verdict_of(busy, now), "restart stuck");
  busy.cpu_quiet.reset();
  EXPECT_EQ(verdict_of(busy, now), "none") << "no second CPU sample yet";
}

TEST(DutyJournalReadings, UnfinishedIntentsAndSettledActions) {
  auto r = [](const std::string& text) { return *json::read_strict(text); };
  const int64_t now = 10'000;
  const std::vector<json::Value> journal = {
      r(R"({"action":"restart","phase":"intent","session":"S","pid":10,"at":9000})"),
      r(R"({"action":"restart","phase":"intent","session":"S","pid":11,"at":9950})"),
      r(R"({"action":"close","phase":"intent","session":"T","pid":10,"at":9900})"),
      r(R"({"action":"close","outcome":"closed","session":"T","pid":11,"at":9901})"),
      r(R"({"action":"close","phase":"intent","session":"U","pid":1,"at":9000.5})"),
      r(R"({"action":"limit_resume","phase":"intent","session":"V","pid":1,"at":9900})"),
      r(R"({"action":"close","phase":"intent","session":"W","pid":1,"at":6400})"),
      r(R"({"action":"dispatch_stop","outcome":"stopped","session":"X"})"),
      r(R"({"action":"dispatch_stop","phase":"intent","session":"X"})"),
      r(R"({"action":"restart","outcome":"restarted","session":"Y","pid":3,"finished_at":1})"),
      r(R"({"action":"restart","outcome":"restarted","session":"Z","pid":3})"),
  };
  std::string sessions;
  for (const json::Value& i : unfinished_duty_intents(journal, now)) sessions += *json::text_of(i, "session");
  EXPECT_EQ(sessions, "T") << "S's later intent is too young; U's time is fractional; W's is an hour old";
  sessions.clear();
  for (const json::Value* s : settled_duty_actions(journal)) sessions += *json::text_of(*s, "session");
  EXPECT_EQ(sessions, "TXZ");

  // The journal's times may be any 64-bit number.
  const std::vector<json::Value> far = {r(R"({"action":"close","phase":"intent","session":"A","at":-9223372036854775808})"),
                                        r(R"({"action":"close","phase":"intent","session":"B","at":9223372036854775807})")};
  EXPECT_TRUE(unfinished_duty_intents(far, now).empty());
}

// The transcript's newest rate-limit error holds the session while its reset is at most 900 s
// past, whatever 64-bit time the transcript gives.
TEST(DutyJournalReadings, ARateLimitHoldsUntilItsResetIsFifteenMinutesPast) {
  TempDir dir;
  DutyEntry entry;
  entry.row.session_id = "s-1";
  entry.row.folder = "/work/project";
  entry.row.config = (dir.path() / "home").string();
  fs::create_directories(dir.path() / "home" / "projects" / "-work-project");
  const int64_t now = 1'800'000'000;
  for (const auto& [reset, waiting] : {std::pair<std::string, bool>{"1799999100", true}, {"1799999099", false},
                                      {"-9223372036854775808", false}, {"9223372036854775807", true}}) {
    dir.write("home/projects/-work-project/s-1.jsonl",
              R"({"type":"system","subtype":"api_error","error":{"status":429,"rateLimits":{"resetsAt":)" + reset +
                  "}}}\n");
    EXPECT_EQ(waiting_on_rate_limit(entry, now), waiting) << reset;
  }
}

// Actions an earlier pass began and did not finish are finished first; three of them fill the pass,
// so nothing is reviewed and the intents file stays as it was.
TEST(DutyPass, InterruptedActionsAreFinishedFirstAndFillThePass) {
  TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "person").string()};
  testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
  const int64_t now = wall_now();
  for (const char* id : {"F1", "F2", "F3"}) {
    duty_log_locked(dir.path(), *json::read_strict(std::string(R"({"action":"close","phase":"intent","reason":"idle",)") +
                                                   R"("session":")" + id + R"(","folder":"/w","pid":)" +
                                                   std::to_string(testing::kPidNeverAlive) + R"(,"at":)" +
                                                   std::to_string(now - 120) + R"(,"config":"/c"})"));
  }
  dir.write("duty-intents.json", R"({"intents":[{"session":"old"}]})");
  Result<json::Value> answer = run_duty_officer(dir.path(), now, ManualClock(now), false);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value& acted = *answer->find("acted");
  ASSERT_EQ(acted.items().size(), 3u);
  for (const json::Value& record : acted.items()) {
    EXPECT_EQ(*json::text_of(record, "outcome"), "closed");
    EXPECT_EQ(json::write_value(*record.find("finished_at")), std::to_string(now));
  }
  EXPECT_EQ(TempDir::read(dir / "duty-intents.json"), R"({"intents":[{"session":"old"}]})");
  EXPECT_EQ(read_resumable_log(dir.path(), 0).size(), 3u);
  // Finished, they are not finished again.
  answer = run_duty_officer(dir.path(), now + 1, ManualClock(now + 1), false);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->find("acted")->items().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "duty-intents.json")) << "a full pass that refused nothing removes it";
}

// An action whose process still runs was cut off: pid 1 runs always, and a signal to it reaches it
// only with root's rights.
TEST(DutyPass, AnActionWhoseProcessStillRunsIsInterrupted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may signal pid 1";
  TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "person").string()};
  testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
  const int64_t now = wall_now();
  duty_log_locked(dir.path(), *json::read_strict(R"({"action":"close","phase":"intent","session":"S","folder":")" +
                                                 dir.path().string() + R"(","pid":1,"at":)" +
                                                 std::to_string(now - 120) + "}"));
  Result<json::Value> answer = run_duty_officer(dir.path(), now, ManualClock(now), false);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value& acted = *answer->find("acted");
  ASSERT_EQ(acted.items().size(), 1u);
  EXPECT_EQ(*json::text_of(acted.items()[0], "outcome"), "interrupted");
  EXPECT_TRUE(read_resumable_log(dir.path(), 0).empty());
}

// The tick's step tries at most once in 300 s, whether or not the pass then runs; a clock set back
// waits until it has passed the last attempt by 300 s.
TEST(DutyPass, TheStepTriesOnceInFiveMinutesAndWaitsOutAClockSetBack) {
  TempDir dir;
  DutySettings off;
  off.on = false;  // the gate moves, no pass runs
  ASSERT_TRUE(save_duty_settings(dir.path(), off).ok());
  std::atomic<int64_t>& attempted = duty_officer_step_attempted_at();
  const int64_t before = attempted.load();
  const int64_t start = before + 300;
  run_duty_officer_step(dir.path(), start, ManualClock(start));
  EXPECT_EQ(attempted.load(), start);
  for (const int64_t now : {start + 299, start - 3600, start + 1}) {
    run_duty_officer_step(dir.path(), now, ManualClock(now));
    EXPECT_EQ(attempted.load(), start) << now - start;
  }
  run_duty_officer_step(dir.path(), start + 300, ManualClock(start + 300));
  EXPECT_EQ(attempted.load(), start + 300);
  attempted.store(before);  // the gate as the other tests of this process found it
}

class DutyOperation : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }

  // Stand-in session `id` with this status, quiet `minutes` by its status and its transcript.
  uint32_t session(const std::string& id, const std::string& status, int64_t minutes, const std::string& env = "") {
    const fs::path folder = dir_ / ("work-" + id);
    const testing::DetachedStandIn stand_in =
        testing::start_detached_stand_in(dir_ / "bin", id, data() / "homes" / id, folder, env);
    testing::write_stand_in_status(stand_in, id, folder, status, wall_now() - minutes * 60);
    fs::last_write_time(stand_in.transcript, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
    started_.emplace_back(stand_in.pid, testing::process_started(static_cast<int>(stand_in.pid)));
    return stand_in.pid;
  }

  Result<json::Value> duty(DutyRequest request = {}, int64_t now = wall_now()) {
    return duty_operation(data(), request, now, ManualClock(now),
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  }

  ~DutyOperation() override {
    for (const auto& [pid, started] : started_) testing::kill_started(static_cast<int>(pid), started);
  }

  TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::ScopedEnv registry_{"LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry" / "registry.json").string()};
  testing::ScopedEnv path_{"PATH", std::string(testing::kStandInsDir) + ":" +
                                       (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  testing::ScopedEnv terminal_{"LANTERNWICK_TERMINAL", "/bin/true"};
  std::vector<std::pair<uint32_t, uint64_t>> started_;  // each stand-in and its start time
};

TEST_F(DutyOperation, ARestartAfterACloseSaysWhyItCouldNotRestart) {
  session("H1", "idle", 1);
  const std::string home = (data() / "homes" / "H1").string();
  const ManualClock clock(wall_now());
  EXPECT_EQ(duty_closed_outcome(data(), "H1", home, "/nowhere", true, clock), "closed_held_elsewhere")
      << "a process still holds the session, whatever its folder";
  EXPECT_EQ(duty_closed_outcome(data(), "H9", home, "/nowhere", true, clock), "closed_no_folder");
  testing::ScopedEnv no_claude{"PATH", "/usr/bin:/bin"};
  EXPECT_EQ(duty_closed_outcome(data(), "H9", home, dir_.path().string(), true, clock), "closed_no_claude");
  EXPECT_FALSE(fs::exists(data() / "duty" / "H9.command"));
}

// A wall clock that moves 100 s on every reading and remembers its last.
class MovingClock : public Clock {
 public:
  explicit MovingClock(int64_t unix_secs) : next_(unix_secs) {}
  std::chrono::system_clock::time_point wall_now() const override {
    last_ = next_.fetch_add(100);
    return std::chrono::system_clock::time_point(std::chrono::seconds(last_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(last_.load()));
  }
  int64_t last() const { return last_; }

 private:
  mutable std::atomic<int64_t> next_;
  mutable std::atomic<int64_t> last_{0};
};

// The session is marked as resuming at the time the window is opened, not when the restart began.
TEST_F(DutyOperation, ARestartMarksTheSessionResumingWhenItOpensTheWindow) {
  fs::create_directories(data());
  const int64_t start = wall_now();
  const MovingClock clock(start);
  ASSERT_EQ(duty_closed_outcome(data(), "H2", (data() / "homes" / "H2").string(), dir_.path().string(), true, clock),
            "restarted");
  EXPECT_GT(clock.last(), start);
  EXPECT_EQ(read_resuming_marker(data() / "resuming" / "H2"), clock.last());
}

TEST_F(DutyOperation, FreshReportRangesAndTheSavedFile) {
  fs::create_directories(data());
  Result<json::Value> report = duty();
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(json::write_value(*report->find("settings")),
            R"({"idle_minutes":60,"max_age_hours":4,"on":true,"stuck_minutes":45,"waiting_minutes":60})");
  EXPECT_EQ(json::write_value(*report->find("check_seconds")), "300");
  EXPECT_EQ(json::write_value(*report->find("idle_closes_after_minutes")), "65");
  EXPECT_EQ(json::write_value(*report->find("idle_end_after_minutes")), "60");
  EXPECT_EQ(json::write_value(*report->find("due")), "[]");
  EXPECT_EQ(json::write_value(*report->find("supported")), "true");
  EXPECT_FALSE(fs::exists(data() / "duty.json"));

  DutyRequest too_short;
  too_short.stuck_minutes = 9;
  EXPECT_EQ(duty(too_short).message(), duty_message::kOutOfRange);
  DutyRequest off;
  off.on = false;
  ASSERT_TRUE(duty(off).ok());
  EXPECT_EQ(TempDir::read(data() / "duty.json"),
            R"({"on":false,"stuck_minutes":45,"waiting_minutes":60,"idle_minutes":60,"max_age_hours":4})");
}

// A damaged settings file is kept as it is: a change is refused with its own message and the
// report with the reader's, and nothing is written from the defaults.
TEST_F(DutyOperation, ADamagedSettingsFileIsRefusedAndKept) {
  const auto said = [](const Result<json::Value>& r) { return r.ok() ? std::string("(answered)") : r.message(); };
  fs::create_directories(data());
  for (const std::string damaged : {R"({"on":false,)", R"({"on":false,"stuck_minutes":1,"waiting_minutes":60,)"
                                                      R"("idle_minutes":60,"max_age_hours":4})"}) {
    dir_.write("data/duty.json", damaged);
    DutyRequest change;
    change.idle_minutes = 90;
    EXPECT_EQ(said(duty(change)), duty_message::kUnreadableKept) << damaged;
    EXPECT_EQ(said(duty()), duty_message::kUnreadable) << damaged;
    EXPECT_EQ(TempDir::read(data() / "duty.json"), damaged);
  }
}

TEST_F(DutyOperation, AnIdleSessionIsDueDryRunTouchesNothingAndARunClosesIt) {
  const uint32_t pid = session("I1", "idle", 70);
  Result<json::Value> report = duty();
  ASSERT_TRUE(report.ok()) << report.message();
  const json::Value& due = *report->find("due");
  ASSERT_EQ(due.items().size(), 1u) << json::write_value(*report);
  EXPECT_EQ(*json::text_of(due.items()[0], "action"), "close");
  EXPECT_EQ(*json::text_of(due.items()[0], "reason"), "idle");

  DutyRequest dry;
  dry.dry_run = true;
  report = duty(dry);
  ASSERT_TRUE(report.ok());
  const json::Value& planned = *report->find("check")->find("acted");
  ASSERT_EQ(planned.items().size(), 1u);
  EXPECT_EQ(*json::text_of(planned.items()[0], "outcome"), "planned");
  EXPECT_FALSE(fs::exists(data() / "duty.jsonl"));
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  // Asked for both, the pass stays a dry one.
  DutyRequest both = dry;
  both.run = true;
  report = duty(both);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(*json::text_of(report->find("check")->find("acted")->items().at(0), "outcome"), "planned");
  EXPECT_FALSE(fs::exists(data() / "duty.jsonl"));
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

  DutyRequest run;
  run.run = true;
  report = duty(run);
  ASSERT_TRUE(report.ok());
  testing::wait_until_ended(static_cast<int>(pid));
  const std::vector<json::Value> log = read_duty_log(data());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*json::text_of(log[0], "phase"), "intent");
  EXPECT_EQ(*json::text_of(log[1], "outcome"), "closed");
  const std::vector<json::Value> resumable = read_resumable_log(data(), 0);
  ASSERT_EQ(resumable.size(), 1u);
  EXPECT_EQ(*json::text_of(resumable[0], "by"), "duty");
}

TEST_F(DutyOperation, AStuckSessionIsRestartedOnTheSecondSampleUnlessProtected) {
  const uint32_t stuck = session("B1", "busy", 50);
  const uint32_t guarded = session("B2", "busy", 50, "ORVANE_SESSION_PROTECTED=1");
  const uint32_t member = session("B3", "busy", 50);
  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json", R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"pm",)"
                                       R"("match":{"pids":[)" + std::to_string(member) + "]}}]}");
  DutyRequest run;
  run.run = true;
  const int64_t now = wall_now();
  Result<json::Value> first = duty(run, now);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(first->find("check")->find("acted")->items().empty()) << "the first pass only samples CPU time";
  Result<json::Value> second = duty(run, now + 1);
  ASSERT_TRUE(second.ok());
  const json::Value& acted = *second->find("check")->find("acted");
  ASSERT_EQ(acted.items().size(), 1u) << json::write_value(*second);
  EXPECT_EQ(*json::text_of(acted.items()[0], "outcome"), "restarted");
  testing::wait_until_ended(static_cast<int>(stuck));
  struct stat script {};
  ASSERT_EQ(::stat((data() / "duty" / "B1.command").c_str(), &script), 0);
  EXPECT_EQ(script.st_mode & 0777, 0700u);
  const std::string text = TempDir::read(data() / "duty" / "B1.command");
  EXPECT_NE(text.find("--resume"), std::string::npos);
  EXPECT_NE(text.find("stopped making progress"), std::string::npos);

  // The protected ones are left running and kept as intents; only the registry's names its member.
  EXPECT_EQ(::kill(static_cast<pid_t>(guarded), 0), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(member), 0), 0);
  std::string refused;
  for (const json::Value& intent : read_duty_intents(data())) {
    const std::string* why = json::text_of(intent, "refused");
    refused += *json::text_of(intent, "session") + "=" + (why != nullptr ? *why : "-") + ";";
  }
  EXPECT_TRUE(refused == "B2=-;B3=protected m1;" || refused == "B3=protected m1;B2=-;") << refused;
}

// A refusal seen before keeps the time it was first seen, whatever 64-bit integer that is, and the
// intents are kept latest first by it.
TEST_F(DutyOperation, RefusedIntentsKeepTheirFirstTimeLatestFirst) {
  session("P1", "idle", 70, "ORVANE_SESSION_PROTECTED=1");
  session("P2", "idle", 70, "ORVANE_SESSION_PROTECTED=1");
  DutyRequest run;
  run.run = true;
  const int64_t now = wall_now();
  ASSERT_TRUE(duty(run, now).ok());
  json::Value::Items earlier;
  for (json::Value intent : read_duty_intents(data())) {
    json::put_member(intent, "since",
                     *json::text_of(intent, "session") == "P2" ? json::Value::unsigned_integer(9223372036854775808u)
                                                               : json::Value::signed_integer(5));
    earlier.push_back(std::move(intent));
  }
  ASSERT_EQ(earlier.size(), 2u);
  earlier.push_back(*json::read_strict(R"({"session":"gone","since":7})"));  // no longer refused
  ASSERT_TRUE(write_private_file((data() / "duty-intents.json").string(),
                                 json::write_value(json::Value::object({{"intents", json::Value::array(earlier)}})))
                  .ok());
  ASSERT_TRUE(duty(run, now + 1).ok());
  std::string kept;
  for (const json::Value& intent : read_duty_intents(data())) {
    kept += *json::text_of(intent, "session") + "=" + json::write_value(*intent.find("since")) + ";";
  }
  EXPECT_EQ(kept, "P2=9223372036854775808;P1=5;");
}

// A monitor's watch holds the session until 600 s after it, whatever 64-bit time the record gives.
TEST_F(DutyOperation, AMonitorsWatchHoldsTheSessionTenMinutesPastItsEnd) {
  session("M1", "idle", 70);
  const int64_t now = wall_now();
  for (const auto& [until, due] : {std::pair<std::string, size_t>{std::to_string(now - 540), 0},
                                   {std::to_string(now - 600), 1},
                                   {"9223372036854775807", 0}}) {
    ASSERT_TRUE(write_private_file((data() / "monitors" / "M1.json").string(), R"({"until":)" + until + "}").ok());
    Result<json::Value> report = duty({}, now);
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(report->find("due")->items().size(), due) << until;
  }
}

// Three settled restarts of a session in the last six hours turn its next restart into a close;
// the journal's times may be any integer, and only those less than six hours before now count.
TEST_F(DutyOperation, ThreeRecentRestartsTurnTheNextIntoAClose) {
  const std::map<std::string, std::string> at_of = {
      {"R1", "-9223372036854775808"}, {"R2", std::to_string(wall_now() - 3600)}, {"R3", "18446744073709551615"}};
  for (const auto& [id, at] : at_of) {
    session(id, "busy", 50);
    for (int i = 0; i < 3; ++i) {
      duty_log_locked(data(), *json::read_strict(R"({"action":"restart","outcome":"restarted","pid":1,"session":")" +
                                                 id + R"(","at":)" + at + "}"));
    }
  }
  DutyRequest run;
  run.run = true;
  const int64_t now = wall_now();
  ASSERT_TRUE(duty(run, now).ok());
  Result<json::Value> second = duty(run, now + 1);
  ASSERT_TRUE(second.ok()) << second.message();
  std::map<std::string, std::string> done;
  for (const json::Value& record : second->find("check")->find("acted")->items()) {
    done[*json::text_of(record, "session")] = *json::text_of(record, "action") + " " + *json::text_of(record, "outcome");
  }
  const std::map<std::string, std::string> wanted = {
      {"R1", "restart restarted"}, {"R2", "close closed"}, {"R3", "close closed"}};
  EXPECT_EQ(done, wanted) << json::write_value(*second);
}

}  // namespace
}  // namespace lanternwick
