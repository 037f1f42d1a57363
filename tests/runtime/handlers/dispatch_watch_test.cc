// The monitor's look at dispatched runs with the pass time given: real launch records, session
// homes, launch logs whose times the test sets, and a real child of the test as the agent.
#include "runtime/handlers/dispatch_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/dispatched_session.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::logged_count;
using testing::TempDir;

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";
constexpr int64_t kStart = 1'700'000'000;
constexpr StopRounds kQuick{1s, 20ms};

class DispatchWatch : public ::testing::Test {
 protected:
  DispatchWatch() {
    fs::create_directories(home());
    fs::create_directories(dir_ / "launches" / "logs");
    dir_.write("homes/h1/.session.json", std::string(R"({"launch_id":")") + kLaunch + R"("})");
  }
  ~DispatchWatch() override {
    if (agent_ > 0) {
      (void)platform::signal_group(agent_, platform::ProcessSignal::kill);
      (void)platform::reap_child(agent_, true);
    }
  }
  fs::path home() const { return dir_ / "homes" / "h1"; }
  // The run: `dispatch` is the record's dispatch member; recorded with `deadline`.
  void run(const std::string& dispatch, int64_t deadline) {
    const std::string record = R"({"dispatch":)" + dispatch + R"(,"home_path":"homes/h1","launch_id":")" + kLaunch +
                               R"(","launched_at":)" + std::to_string(kStart) + R"(,"working_directory":"/w"})";
    ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(record).value()).ok());
    record_dispatch(dir_.path(), kLaunch, deadline);
  }
  // A live agent that goes on SIGTERM, named by the home's ".session-pid".
  void live_agent() {
    platform::ChildSpawn spawn;
    spawn.argv = {"/bin/sh", "-c", "trap 'exit 7' TERM; echo > \"$0\"; while :; do sleep 1; done", (dir_ / "ready").string()};
    auto child = platform::spawn_child(spawn);
    ASSERT_TRUE(child.ok());
    while (!fs::exists(dir_ / "ready")) std::this_thread::sleep_for(10ms);
    agent_ = child->pid;
    ASSERT_TRUE(write_session_pid(home(), agent_).ok());
  }
  // The launch log, last written at `at`.
  void log_written(int64_t at) {
    const fs::path log = dir_.write(std::string("launches/logs/") + kLaunch + ".log", "output");
    fs::last_write_time(log, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(at))));
  }
  std::optional<int64_t> deadline() const {
    std::vector<DispatchRecord> records = read_dispatch_records(dir_.path());
    return records.empty() ? std::nullopt : std::optional<int64_t>(records.front().deadline);
  }
  std::string dispatch_member(const char* key) const {
    std::optional<json::Value> record = read_launch_record(dir_.path(), kLaunch);
    const json::Value* d = record ? record->find("dispatch") : nullptr;
    const json::Value* v = d ? d->find(key) : nullptr;
    return v ? json::write_value(*v) : "absent";
  }
  // A pass at `now` by the monitor's clock.
  void pass(int64_t now) {
    const ManualClock clock(now);
    check_dispatches(dir_.path(), now, clock, nullptr, kQuick);
  }

  TempDir dir_;
  int32_t agent_ = -1;
};

TEST_F(DispatchWatch, ExtendsWhileTheLogIsFreshUpToThreeTimesTheLimit) {
  live_agent();
  run(R"({"deadline":1700000600,"timeout_minutes":10})", kStart + 600);
  pass(kStart + 599);  // a second before the deadline: untouched
  EXPECT_EQ(deadline(), kStart + 600);

  const size_t extended = logged_count({"dispatch_extended", "log_written"});
  log_written(kStart + 570);
  pass(kStart + 600);
  EXPECT_EQ(deadline(), kStart + 1200);
  EXPECT_EQ(dispatch_member("extensions"), "1");
  log_written(kStart + 1190);
  pass(kStart + 1200);
  EXPECT_EQ(deadline(), kStart + 1800);
  EXPECT_EQ(dispatch_member("extended_until"), std::to_string(kStart + 1800));
  EXPECT_EQ(logged_count({"dispatch_extended", "log_written"}), extended + 2);
  const std::vector<json::Value> duty = read_duty_log(dir_.path());
  ASSERT_EQ(duty.size(), 2u);
  EXPECT_EQ(json::write_value(duty[1]),
            std::string(R"({"action":"dispatch_extend","at":1700001200,"by":"duty","deadline":1700000600,)") +
                R"("extended_until":1700001800,"extension":2,"folder":"/w","launch_id":")" + kLaunch +
                R"(","outcome":"extended","reason":"log_written"})");

  // At three times the limit the run times out, however fresh its log.
  const size_t timeouts = logged_count({"dispatch_timeout", "\"stopped\""});
  auto reaped = std::async(std::launch::async, [this] { return platform::reap_child(agent_, true); });
  log_written(kStart + 1790);
  pass(kStart + 1800);
  EXPECT_EQ(reaped.get(), 7);
  agent_ = -1;
  EXPECT_EQ(deadline(), std::nullopt);
  EXPECT_EQ(logged_count({"dispatch_timeout", "\"stopped\""}), timeouts + 1);
  std::optional<json::Value> record = read_launch_record(dir_.path(), kLaunch);
  EXPECT_EQ(json::write_value(*record->find("ended")->find("kind")), R"("timed_out")");
}

// One pass at the deadline over runs that differ in their limit and their log.
TEST_F(DispatchWatch, DecidesEachRunAtItsDeadline) {
  const struct {
    const char* dispatch;
    int64_t pass_at;
    std::optional<int64_t> log_at;
    std::optional<int64_t> extended;  // none: timed out
  } cases[] = {
      {R"({"deadline":1700000120,"timeout_minutes":2})", kStart + 150, kStart + 140, kStart + 360},  // the cap
      {R"({"deadline":1700000600,"timeout_minutes":10})", kStart + 600, kStart, std::nullopt},        // 600 s old
      {R"({"deadline":1700000600,"timeout_minutes":10})", kStart + 600, std::nullopt, std::nullopt},  // no log
      {R"({"deadline":1700000600,"timeout_minutes":0})", kStart + 600, kStart + 590, std::nullopt},
      {R"({"deadline":1700000600})", kStart + 600, kStart + 590, kStart + 1200},  // the limit from the start
      {R"({"deadline":1700000000})", kStart + 600, kStart + 590, std::nullopt},    // no positive limit
  };
  for (const auto& c : cases) {
    live_agent();
    run(c.dispatch, c.pass_at);
    fs::remove(dir_ / "launches" / "logs" / (std::string(kLaunch) + ".log"));
    if (c.log_at) log_written(*c.log_at);
    auto reaped = std::async(std::launch::async, [this] { return platform::reap_child(agent_, true); });
    pass(c.pass_at);
    EXPECT_EQ(deadline(), c.extended) << c.dispatch;
    if (c.extended) {
      (void)platform::signal_group(agent_, platform::ProcessSignal::kill);
      EXPECT_EQ(reaped.get(), -1) << c.dispatch;
    } else {
      EXPECT_EQ(reaped.get(), 7) << c.dispatch << ": timed out by SIGTERM";
    }
    agent_ = -1;
    forget_dispatch(dir_.path(), kLaunch);
    fs::remove(dir_ / "ready");
  }
}

TEST_F(DispatchWatch, NotesEndsAndForgetsWhatIsOver) {
  pass(kStart);  // no work list: nothing made
  EXPECT_FALSE(fs::exists(dispatch_records_path(dir_.path())));

  // No ".session-pid": the session has ended without an end mark.
  const size_t ended = logged_count({"dispatch_ended", "\"exited\""});
  run(R"({"deadline":1800000000,"timeout_minutes":10})", kStart + 600);
  pass(kStart + 10);
  EXPECT_EQ(deadline(), std::nullopt);
  EXPECT_EQ(logged_count({"dispatch_ended", "\"exited\""}), ended + 1);

  // Marked "exited" already: forgotten, nothing reported again.
  record_dispatch(dir_.path(), kLaunch, kStart);
  pass(kStart + 20);
  EXPECT_EQ(deadline(), std::nullopt);
  EXPECT_EQ(logged_count({"dispatch_ended", "\"exited\""}), ended + 1);

  // A home that now holds another launch, and no home at all, speak for no live session of the
  // run: its end is noted at the first pass, long before its deadline.
  for (const char* home_path : {R"("homes/h1")", "null"}) {
    dir_.write("homes/h1/.session.json", R"({"launch_id":"another-launch"})");
    const size_t before = logged_count({"dispatch_ended", "\"exited\""});
    const std::string record = std::string(R"({"dispatch":{"deadline":1800000000,"timeout_minutes":10},"home_path":)") +
                               home_path + R"(,"launch_id":")" + kLaunch + R"(","launched_at":1700000000})";
    ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(record).value()).ok());
    record_dispatch(dir_.path(), kLaunch, kStart + 600);
    pass(kStart + 30);
    EXPECT_EQ(deadline(), std::nullopt) << home_path;
    EXPECT_EQ(logged_count({"dispatch_ended", "\"exited\""}), before + 1) << home_path;
  }
  dir_.write("homes/h1/.session.json", std::string(R"({"launch_id":")") + kLaunch + R"("})");

  // Marked "timed_out" 5 s ago with its process alive: left alone until the grace has passed,
  // then stopped again.
  live_agent();
  const std::string record = std::string(R"({"dispatch":{"deadline":1700000600},"ended":{"at":1700000700,"kind":"timed_out"},)") +
                             R"("home_path":"homes/h1","launch_id":")" + kLaunch + R"(","working_directory":"/w"})";
  ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(record).value()).ok());
  record_dispatch(dir_.path(), kLaunch, kStart + 600);
  pass(kStart + 705);
  EXPECT_EQ(deadline(), kStart + 600);
  auto reaped = std::async(std::launch::async, [this] { return platform::reap_child(agent_, true); });
  pass(kStart + 710);
  EXPECT_EQ(reaped.get(), 7);
  agent_ = -1;
  EXPECT_EQ(deadline(), std::nullopt);
  const std::vector<json::Value> duty = read_duty_log(dir_.path());
  ASSERT_FALSE(duty.empty());
  EXPECT_EQ(json::write_value(duty.back()),
            std::string(R"({"action":"dispatch_stop","at":1700000700,"by":"duty","deadline":1700000600,)") +
                R"("ended":{"kind":"timed_out"},"finished_at":1700000710,"folder":"/w","launch_id":")" + kLaunch +
                R"(","outcome":"stopped","reason":"deadline"})");
}

// The pass judges sessions by its own clock, which here stands years before the agent started: a
// start marked five seconds before the pass is under way, and an agent whose ".session-pid" was
// written at the pass's time runs, so a stop that did not take is made again.
TEST_F(DispatchWatch, JudgesSessionsByThePassClock) {
  const auto at = [](int64_t secs) {
    return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs)));
  };
  run(R"({"deadline":1700000600,"timeout_minutes":10})", kStart + 600);
  const fs::path pending = dir_.write("homes/h1/.launch-pending", "{}");
  fs::last_write_time(pending, at(kStart + 5));
  pass(kStart + 10);
  EXPECT_EQ(deadline(), kStart + 600);
  EXPECT_EQ(read_launch_record(dir_.path(), kLaunch)->find("ended"), nullptr);
  fs::remove(pending);

  live_agent();
  fs::last_write_time(home() / ".session-pid", at(kStart + 700));
  const std::string record = std::string(R"({"dispatch":{"deadline":1700000600},"ended":{"at":1700000690,"kind":"stopped"},)") +
                             R"("home_path":"homes/h1","launch_id":")" + kLaunch + R"(","working_directory":"/w"})";
  ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(record).value()).ok());
  pass(kStart + 710);
  const std::optional<int> status = platform::reap_child(agent_, false);
  if (status) agent_ = -1;
  EXPECT_EQ(status, 7) << "ended by the repeated stop's SIGTERM";
  EXPECT_EQ(deadline(), std::nullopt);
  const std::vector<json::Value> duty = read_duty_log(dir_.path());
  ASSERT_EQ(duty.size(), 1u);
  EXPECT_NE(json::write_value(duty[0]).find(R"("outcome":"stopped")"), std::string::npos);
}

// An end mark dated at the far past of 64-bit time is long past its grace: the run is looked at
// again, and with no process of its own left it is forgotten.
TEST_F(DispatchWatch, AnEndMarkFromTheFarPastIsPastItsGrace) {
  const std::string record =
      std::string(R"({"dispatch":{"deadline":1700000600},"ended":{"at":-9223372036854775808,"kind":"stopped"},)") +
      R"("home_path":"homes/h1","launch_id":")" + kLaunch + R"(","working_directory":"/w"})";
  ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(record).value()).ok());
  record_dispatch(dir_.path(), kLaunch, kStart + 600);
  pass(kStart + 700);
  EXPECT_EQ(deadline(), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
