// Ending a dispatched session against real child processes of the test named by a real
// ".session-pid": which signal ends it, a process that never goes, and a pid the marker's
// start-time rule takes for another process's.
#include "core/sessions/dispatched_stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sessions/dispatched_session.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr StopRounds kQuick{1s, 20ms};

// A shell in a group of its own that has written "ready" once its traps are set.
int32_t start_shell(const TempDir& dir, const std::string& script) {
  platform::ChildSpawn spawn;
  spawn.argv = {"/bin/sh", "-c", script + "; echo > \"$0\"; while :; do sleep 1; done", (dir / "ready").string()};
  auto child = platform::spawn_child(spawn);
  EXPECT_TRUE(child.ok());
  while (!fs::exists(dir / "ready")) std::this_thread::sleep_for(10ms);
  return child.ok() ? child->pid : -1;
}

TEST(DispatchedStop, EndsWithTheFirstSignalThatWorks) {
  // A shell that goes on SIGTERM gets a round long enough for any loaded machine, which it never
  // waits out: the stop returns once the shell is gone.
  const struct {
    const char* traps;
    StopRounds rounds;
    int exit_status;  // -1: killed by a signal
  } cases[] = {
      {"trap 'exit 7' TERM", StopRounds{120s, 20ms}, 7},  // went on SIGTERM: never sent SIGKILL
      {"trap '' TERM", kQuick, -1},                       // ignored SIGTERM: the SIGKILL round ends it
  };
  for (const auto& c : cases) {
    TempDir dir;
    const int32_t pid = start_shell(dir, c.traps);
    ASSERT_TRUE(write_session_pid(dir.path(), pid).ok());
    auto reaped = std::async(std::launch::async, [pid] { return platform::reap_child(pid, true); });
    EXPECT_TRUE(end_local_session(dir.path(), system_clock(), c.rounds).ok()) << c.traps;
    EXPECT_EQ(reaped.get(), c.exit_status) << c.traps;
  }
  TempDir empty;
  EXPECT_TRUE(end_local_session(empty.path(), system_clock(), kQuick).ok());
}

// On SIGTERM the agent hands its session to a process in a session of its own (rewriting the
// marker), which no signal of the stop reaches: the session outlives both rounds.
TEST(DispatchedStop, ASessionThatOutlivesBothRoundsIsReported) {
  TempDir dir;
  const std::string marker = (dir / ".session-pid").string();
  const std::string sibling = (dir / "sibling").string();
  const int32_t pid = start_shell(
      dir, "/usr/bin/setsid -f /bin/sh -c 'echo $$ > " + sibling + ".new; mv " + sibling + ".new " + sibling +
               "; exec sleep 600'; while [ ! -s " + sibling + " ]; do sleep 0.1; done; trap 'cp " + sibling + " " +
               marker + ".new; mv " + marker + ".new " + marker + "' TERM");
  ASSERT_TRUE(write_session_pid(dir.path(), pid).ok());
  auto reaped = std::async(std::launch::async, [pid] { return platform::reap_child(pid, true); });
  EXPECT_EQ(end_local_session(dir.path(), system_clock(), kQuick).message(), dispatch_message::kDidNotStop);
  EXPECT_EQ(reaped.get(), -1);  // the agent itself died in the SIGKILL round
  EXPECT_EQ(::kill(std::stoi(TempDir::read(sibling)), SIGKILL), 0);
}

TEST(DispatchedStop, NeverSignalsAProcessStartedLongAfterTheMarker) {
  TempDir dir;
  const int32_t pid = start_shell(dir, "trap 'exit 7' TERM");
  ASSERT_TRUE(write_session_pid(dir.path(), pid).ok());
  fs::last_write_time(dir / ".session-pid", fs::last_write_time(dir / ".session-pid") - 2min);
  EXPECT_TRUE(end_local_session(dir.path(), system_clock(), kQuick).ok());
  EXPECT_EQ(platform::reap_child(pid, false), std::nullopt) << "still running: it was never signalled";
  ASSERT_TRUE(platform::signal_group(pid, platform::ProcessSignal::kill));
  EXPECT_EQ(platform::reap_child(pid, true), -1);
}

// A run on another machine: the script's word decides, and every failure, a target or launch id
// that is never sent included, gives the one sentence.
TEST(DispatchedStop, ARemoteStopAnswersByTheScriptsWord) {
  struct Case {
    const char* what;
    std::string target, launch_id;
    std::optional<std::string> output;  // none: ssh fails
    std::optional<bool> stopped;        // none: the error
    bool sent;
  };
  const std::vector<Case> cases = {
      {"stopped", "peer", "abc", "stopped\n", true, true},
      {"no pid file there", "peer", "abc", "none\n", false, true},
      {"both words", "peer", "abc", "none\nstopped\n", true, true},
      {"neither word", "peer", "abc", "what\n", std::nullopt, true},
      {"ssh fails", "peer", "abc", std::nullopt, std::nullopt, true},
      {"a target ssh would read as an option", "-oProxyCommand=x", "abc", "stopped\n", std::nullopt, false},
      {"a launch id with a quote", "peer", "a\"b", "stopped\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool sent = false;
    const SshRunner runner = [&](const std::vector<std::string>& args,
                                 const std::optional<std::string>&) -> Result<std::string> {
      sent = true;
      EXPECT_EQ(args.at(0), c.target);
      if (!c.output) return Error{"ssh failed", "ssh_failed"};
      return *c.output;
    };
    const Result<bool> got = stop_remote_session(c.target, c.launch_id, runner);
    EXPECT_EQ(sent, c.sent);
    if (c.stopped) {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(*got, *c.stopped);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.message(), dispatch_message::kRemoteNoAnswer);
    }
  }
}

}  // namespace
}  // namespace lanternwick
