// Stopping a dispatched run against a real data folder: a launch record with its session home and
// ".session-pid", the work list and the duty journal, and real child processes of the test as the
// agent.
#include "runtime/handlers/dispatch_stop.h"

#include <gtest/gtest.h>
#include <signal.h>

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
#include "tests/support/scoped_env.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";
constexpr StopRounds kQuick{1s, 20ms};
constexpr int64_t kNow = 1'700'000'000;

class DispatchStop : public ::testing::Test {
 protected:
  DispatchStop() {
    write_record(std::string(R"({"dispatch":{"deadline":1700000600},"home_path":"homes/h1","launch_id":")") + kLaunch +
                 R"(","launched_at":1699999000,"working_directory":"/w"})");
    fs::create_directories(home());
    dir_.write("homes/h1/.session.json", std::string(R"({"launch_id":")") + kLaunch + R"("})");
    record_dispatch(dir_.path(), kLaunch, 1'700'000'600);
  }
  void write_record(const std::string& text) {
    ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(text).value()).ok());
  }
  fs::path home() const { return dir_ / "homes" / "h1"; }
  // A shell in a group of its own, named by the home's ".session-pid" once its traps are set.
  int32_t agent(const std::string& traps) {
    platform::ChildSpawn spawn;
    spawn.argv = {"/bin/sh", "-c", traps + "; echo > \"$0\"; while :; do sleep 1; done", (dir_ / "ready").string()};
    auto child = platform::spawn_child(spawn);
    EXPECT_TRUE(child.ok());
    while (!fs::exists(dir_ / "ready")) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(write_session_pid(home(), child->pid).ok());
    return child->pid;
  }
  std::string ended() const {
    std::optional<json::Value> record = read_launch_record(dir_.path(), kLaunch);
    const json::Value* end = record ? record->find("ended") : nullptr;
    return end ? json::write_value(*end) : "absent";
  }
  bool recorded() const { return !read_dispatch_records(dir_.path()).empty(); }
  std::vector<std::string> duty_lines() const {
    std::vector<std::string> lines;
    for (const json::Value& line : read_duty_log(dir_.path())) lines.push_back(json::write_value(line));
    return lines;
  }
  std::string answer(const Result<json::Value>& got) const {
    return got.ok() ? json::write_value(*got) : "error: " + got.message();
  }

  TempDir dir_;
  const ManualClock clock_{kNow};
};

TEST_F(DispatchStop, ASessionIgnoringSigtermDiesInTheKillRound) {
  const int32_t pid = agent("trap '' TERM");
  auto reaped = std::async(std::launch::async, [pid] { return platform::reap_child(pid, true); });
  const size_t before = testing::logged_count({"dispatch_ended", "\"stopped\""});
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick)),
            std::string(R"({"launch_id":")") + kLaunch + R"(","state":"stopped"})");
  EXPECT_EQ(reaped.get(), -1);
  EXPECT_EQ(ended(), R"({"at":1700000000,"kind":"stopped"})");
  EXPECT_FALSE(recorded());
  EXPECT_FALSE(stop_in_progress(kLaunch));
  EXPECT_EQ(testing::logged_count({"dispatch_ended", "\"stopped\""}), before + 1);
  const std::string common = std::string(R"("action":"dispatch_stop","at":1700000000,"by":"person","deadline":1700000600,)");
  EXPECT_EQ(duty_lines(), (std::vector<std::string>{
                              "{" + common + R"("folder":"/w","launch_id":")" + kLaunch + R"(","phase":"intent","reason":"person"})",
                              "{" + common + R"("ended":{"kind":"stopped"},"folder":"/w","launch_id":")" + kLaunch +
                                  R"(","outcome":"stopped","reason":"person"})"}));
}

// On SIGTERM the agent hands its session to a process in a session of its own, which no signal
// of the stop reaches: the stop fails, takes its end mark back and keeps the run on the work list
// for the monitor.
TEST_F(DispatchStop, ASessionThatWillNotEndKeepsTheRunLive) {
  const std::string marker = (home() / ".session-pid").string();
  const std::string sibling = (dir_ / "sibling").string();
  const int32_t pid = agent("/usr/bin/setsid -f /bin/sh -c 'echo $$ > " + sibling + ".new; mv " + sibling + ".new " +
                            sibling + "; exec sleep 600'; while [ ! -s " + sibling + " ]; do sleep 0.1; done; trap 'cp " +
                            sibling + " " + marker + ".new; mv " + marker + ".new " + marker + "' TERM");
  auto reaped = std::async(std::launch::async, [pid] { return platform::reap_child(pid, true); });
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick)),
            std::string("error: ") + dispatch_message::kDidNotStop);
  EXPECT_EQ(reaped.get(), -1);
  EXPECT_EQ(::kill(std::stoi(TempDir::read(sibling)), SIGKILL), 0);
  EXPECT_EQ(ended(), "null");
  EXPECT_TRUE(recorded());
  EXPECT_FALSE(stop_in_progress(kLaunch));
  ASSERT_EQ(duty_lines().size(), 2u);
  EXPECT_NE(duty_lines()[1].find(R"("ended":null)"), std::string::npos);
  EXPECT_NE(duty_lines()[1].find(R"("outcome":"failed")"), std::string::npos);
}

TEST_F(DispatchStop, ARunNoLongerRunningIsSettledAsAlreadyEnded) {
  // No ".session-pid": the monitor's stop of it marks it "exited" and says so.
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "timed_out", kNow, clock_, nullptr, kQuick)),
            std::string(R"({"launch_id":")") + kLaunch + R"(","state":"already_ended"})");
  EXPECT_EQ(ended(), R"({"at":1700000000,"kind":"exited"})");
  EXPECT_FALSE(recorded());
  ASSERT_EQ(duty_lines().size(), 2u);
  EXPECT_NE(duty_lines()[1].find(R"("by":"duty","deadline":1700000600,"ended":{"kind":"exited"})"), std::string::npos);
  EXPECT_NE(duty_lines()[1].find(R"("outcome":"already_ended","reason":"deadline"})"), std::string::npos);

  // Ended already: forgotten again, and no more journal lines.
  record_dispatch(dir_.path(), kLaunch, 1);
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick)),
            std::string(R"({"launch_id":")") + kLaunch + R"(","state":"already_ended"})");
  EXPECT_FALSE(recorded());
  EXPECT_EQ(duty_lines().size(), 2u);
}

TEST_F(DispatchStop, RefusesWhatItCannotStop) {
  const struct {
    const char* id;
    std::optional<std::string> target;
    const char* error;
  } cases[] = {
      {"no-such-launch", std::nullopt, dispatch_message::kNoLaunch},
      {"no_such_launch", "box", dispatch_message::kNoLaunch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(stop_dispatch(dir_.path(), c.id, c.target, "stopped", kNow, clock_, nullptr, kQuick)),
              std::string("error: ") + c.error)
        << c.id;
  }
  write_record(std::string(R"({"launch_id":")") + kLaunch + R"("})");
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick)),
            std::string("error: ") + dispatch_message::kNotDispatched);
  EXPECT_TRUE(duty_lines().empty());
}

TEST_F(DispatchStop, TheGoneCheckLeavesALiveRunAlone) {
  const int32_t pid = agent("trap 'exit 7' TERM");
  EXPECT_EQ(answer(stop_dispatch_if_gone(dir_.path(), kLaunch, kNow, clock_, nullptr)),
            std::string("error: ") + dispatch_message::kStillRunning);
  EXPECT_EQ(platform::reap_child(pid, false), std::nullopt) << "never signalled";
  EXPECT_TRUE(duty_lines().empty());
  ASSERT_TRUE(platform::signal_group(pid, platform::ProcessSignal::kill));
  (void)platform::reap_child(pid, true);

  EXPECT_EQ(answer(stop_dispatch_if_gone(dir_.path(), kLaunch, kNow, clock_, nullptr)),
            std::string(R"({"launch_id":")") + kLaunch + R"(","state":"already_ended"})");
  EXPECT_EQ(ended(), R"({"at":1700000000,"kind":"exited"})");
  EXPECT_FALSE(recorded());
  EXPECT_EQ(duty_lines().size(), 2u);
}

// An agent whose ".session-pid" was written at the clock's now, a clock that stands years before
// the agent started: it runs, for the gone check and for the stop's own reads of the marker.
TEST_F(DispatchStop, JudgesTheSessionByTheClockGiven) {
  const int32_t pid = agent("trap 'exit 7' TERM");
  fs::last_write_time(home() / ".session-pid", fs::file_time_type::clock::from_sys(clock_.wall_now()));
  EXPECT_EQ(answer(stop_dispatch_if_gone(dir_.path(), kLaunch, kNow, clock_, nullptr)),
            std::string("error: ") + dispatch_message::kStillRunning);
  EXPECT_EQ(ended(), "absent");

  const std::string stopped = answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick));
  const std::optional<int> status = platform::reap_child(pid, false);
  if (!status) {
    ASSERT_TRUE(platform::signal_group(pid, platform::ProcessSignal::kill));
    (void)platform::reap_child(pid, true);
  }
  EXPECT_EQ(stopped, std::string(R"({"launch_id":")") + kLaunch + R"(","state":"stopped"})");
  EXPECT_EQ(status, 7) << "ended by the stop's SIGTERM";
}

// A run on another machine that this computer has no record of: the other machine is this one on
// a loopback sshd, its run a process group named by "pid" in the login's ~/.orvane-dispatch/L.
TEST_F(DispatchStop, ARunOnAnotherMachineIsEndedThere) {
  if (!testing::SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  auto sshd = std::make_unique<testing::SshdFixture>();
  testing::ScopedEnv path("PATH", sshd->path_env());
  const std::string launch = "remote-run-1";
  const fs::path run = sshd->folder() / "home" / ".orvane-dispatch" / launch;
  fs::create_directories(run);
  platform::ChildSpawn spawn;
  spawn.argv = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"};
  auto child = platform::spawn_child(spawn);
  ASSERT_TRUE(child.ok());
  {
    std::FILE* out = std::fopen((run / "pid").c_str(), "w");
    std::fprintf(out, "%d\n", child->pid);
    std::fclose(out);
  }
  const size_t before = duty_lines().size();
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), launch, sshd->machine(), "stopped", kNow, clock_, nullptr, kQuick)),
            R"({"launch_id":"remote-run-1","state":"stopped","target":"peer"})");
  // It ignores SIGTERM, so only the kill of its group ends it.
  std::optional<int> reaped;
  while (!reaped) {
    reaped = platform::reap_child(child->pid, false);
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  if (!reaped) {
    (void)platform::signal_group(child->pid, platform::ProcessSignal::kill);
    (void)platform::reap_child(child->pid, true);
  }
  EXPECT_TRUE(reaped) << "its group was killed";
  EXPECT_TRUE(fs::exists(run / "stopped"));
  const std::vector<std::string> lines = duty_lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find(R"("folder":null,"launch_id":"remote-run-1","phase":"intent")"), std::string::npos)
      << lines[before];
  EXPECT_NE(lines[before + 1].find(R"("ended":{"kind":"stopped"})"), std::string::npos) << lines[before + 1];
  EXPECT_NE(lines[before + 1].find(R"("outcome":"stopped")"), std::string::npos) << lines[before + 1];
  EXPECT_FALSE(read_launch_record(dir_.path(), launch));

  // Nothing runs there under another id.
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), "remote-run-2", sshd->machine(), "stopped", kNow, clock_, nullptr, kQuick)),
            R"({"launch_id":"remote-run-2","state":"already_ended","target":"peer"})");
  EXPECT_NE(duty_lines().back().find(R"("ended":null)"), std::string::npos) << duty_lines().back();
  EXPECT_FALSE(fs::exists(sshd->folder() / "home" / ".orvane-dispatch" / "remote-run-2"));

  // The other machine gone: the stop fails and says so.
  sshd.reset();
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), "remote-run-3", std::string("peer"), "stopped", kNow, clock_, nullptr, kQuick)),
            std::string("error: ") + dispatch_message::kRemoteNoAnswer);
  EXPECT_NE(duty_lines().back().find(R"("outcome":"failed")"), std::string::npos) << duty_lines().back();
}

// A recorded run's target is read from a file: a name that ssh would take for an option never
// reaches ssh, the stop fails as one the machine did not answer, and the record is left as it was.
TEST_F(DispatchStop, ARecordedTargetThatIsAnSshOptionIsRefused) {
  const fs::path touched = dir_ / "touched";
  write_record(std::string(R"({"dispatch":{"deadline":1700000600,"target":"-oProxyCommand=touch )") +
               touched.string() + R"("},"home_path":"homes/h1","launch_id":")" + kLaunch + R"("})");
  size_t runs = 0;
  const SshRunner counted = [&](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    ++runs;
    return std::string("stopped");
  };
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick, counted)),
            std::string("error: ") + dispatch_message::kRemoteNoAnswer);
  EXPECT_EQ(runs, 0u);
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_EQ(ended(), "absent");
  EXPECT_TRUE(recorded());

  // A plain name is asked, and the run is marked ended whatever was found there.
  write_record(std::string(R"({"dispatch":{"deadline":1700000600,"target":"box"},"launch_id":")") + kLaunch + R"("})");
  EXPECT_EQ(answer(stop_dispatch(dir_.path(), kLaunch, std::nullopt, "stopped", kNow, clock_, nullptr, kQuick, counted)),
            std::string(R"({"launch_id":")") + kLaunch + R"(","state":"stopped"})");
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(ended(), R"({"at":1700000000,"kind":"stopped"})");
}

}  // namespace
}  // namespace lanternwick
