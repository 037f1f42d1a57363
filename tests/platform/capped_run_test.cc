// A capped run keeps at most its cap of the command's output, tells an exit status from a kill at
// the limit, and leaves no child behind, even when a reader thread cannot start.
#include "platform/capped_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::platform {
namespace {

using namespace std::chrono_literals;

CappedRun shell(const std::string& script, size_t cap, std::chrono::milliseconds limit = 60s) {
  return run_capped({"/bin/sh", "-c", script}, limit, cap);
}

TEST(CappedRun, KeepsOutputUpToTheCap) {
  const struct {
    const char* script;
    size_t cap;
    size_t kept;
    bool broken_pipe;  // the writer outlasts the reader
  } cases[] = {
      {"head -c 65536 /dev/zero", 65537, 65536, false},  // one byte below the cap: all of it
      {"head -c 200000 /dev/zero", 65537, 65537, true},
      {"exec >&-", 65537, 0, false},  // closes its output at once
  };
  for (const auto& c : cases) {
    const CappedRun run = shell(c.script, c.cap);
    EXPECT_EQ(run.output.size(), c.kept) << c.script;
    EXPECT_EQ(run.exit_status != 0, c.broken_pipe) << c.script;
    EXPECT_FALSE(run.killed_at_limit) << c.script;
  }
}

// A drained run reads on past the cap: the writer is not cut short, and only the cap is kept.
TEST(CappedRun, ADrainedRunLetsTheCommandSayMoreThanTheCap) {
  CappedCommand command{{"/bin/sh", "-c", "head -c 200000 /dev/zero >&2 && head -c 200000 /dev/zero"},
                        std::nullopt, true};
  command.drain = true;
  const CappedRun run = run_capped(command, 60s, 65537);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output.size(), 65537u);
  EXPECT_EQ(run.errors, std::string(65537, '\0'));
  EXPECT_FALSE(run.killed_at_limit);
}

TEST(CappedRun, GivesTheExitStatusAndNoneForAKill) {
  const CappedRun failed = shell("printf partial; exit 3", 100);
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_EQ(failed.output, "partial");

  const CappedRun killed = shell("printf started; exec sleep 600", 100, 200ms);
  EXPECT_TRUE(killed.killed_at_limit);
  EXPECT_EQ(killed.exit_status, std::nullopt);
  EXPECT_EQ(killed.output, "started");

  const CappedRun missing = run_capped({"/nonexistent/program"}, 60s, 100);
  EXPECT_EQ(missing.exit_status, std::nullopt);
  EXPECT_FALSE(missing.killed_at_limit);
  EXPECT_FALSE(missing.started);
  EXPECT_TRUE(failed.started);
}

// Standard error comes back apart from the output, the environment is the one given, and a
// grandchild left in the group dies with the child at the limit.
TEST(CappedRun, KeepsErrorsApartAndKillsTheWholeGroup) {
  CappedCommand command{{"/bin/sh", "-c", "printf out; printf \"err:$ONLY\" >&2"}, std::vector<std::string>{"ONLY=given"},
                        true};
  const CappedRun run = run_capped(command, 60s, 100);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "out");
  EXPECT_EQ(run.errors, "err:given");

  // The grandchild holds the error pipe open: the run could only return once it is gone.
  CappedCommand grandchild{{"/bin/sh", "-c", "sleep 600 & echo $! >&2; wait"}, std::nullopt, true};
  const CappedRun killed = run_capped(grandchild, 300ms, 100);
  EXPECT_TRUE(killed.killed_at_limit);
  EXPECT_FALSE(killed.errors.empty());
}

// A descendant that left the group survives the kill and keeps the output pipe open; with a
// release the readers let go of it, so the run returns while that descendant still runs.
TEST(CappedRun, ReleasesAPipeHeldPastTheKill) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "holder").string();
  const CappedCommand command{{"/bin/sh", "-c",
                               "/usr/bin/setsid -f /bin/sh -c 'echo $$ > \"$0.new\"; mv \"$0.new\" \"$0\"; exec sleep 600' \"$0\"; "
                               "exec sleep 600",
                               pid_file},
                              std::nullopt, false, std::chrono::milliseconds(200)};
  const CappedRun run = run_capped(command, 1s, 100);
  EXPECT_TRUE(run.killed_at_limit);
  std::string pid;
  while (pid.empty()) {
    pid = testing::TempDir::read(pid_file);
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0);  // still alive: it never let go of the pipe itself
}

// With SIGCHLD ignored the system reaps the child itself, so waiting for it fails once it has
// ended; what it left running in its group is killed then, not left behind to run on.
TEST(CappedRun, EndsTheGroupOfAChildThatCannotBeWaitedFor) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  const CappedRun run = shell("sleep 600 >/dev/null 2>&1 & echo $!", 100);
  ::sigaction(SIGCHLD, &before, nullptr);

  EXPECT_FALSE(run.killed_at_limit);
  EXPECT_EQ(run.exit_status, std::nullopt);
  ASSERT_FALSE(run.output.empty());
  const int left = std::stoi(run.output);
  testing::wait_until_ended(left);
}

// A reader thread the system refuses, first or second, ends the run without an exit status; the
// child is killed and reaped, not left running.
TEST(CappedRun, ARefusedReaderThreadKillsAndReapsTheChild) {
  for (const int refused_start : {1, 2}) {
    SCOPED_TRACE(refused_start);
    testing::TempDir dir;
    const std::string pid_file = (dir / "child").string();
    CappedCommand command{{"/bin/sh", "-c", "echo $$ > \"$0.new\"; mv \"$0.new\" \"$0\"; exec sleep 600", pid_file},
                          std::nullopt,
                          true};
    int starts = 0;
    std::string pid;
    command.start_reader = [&](std::function<void()> body) {
      if (++starts < refused_start) return std::thread(std::move(body));
      // Refused only once the child runs, so that its id is known.
      while (pid.empty()) {
        pid = testing::TempDir::read(pid_file);
        if (pid.empty()) std::this_thread::sleep_for(10ms);
      }
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const CappedRun run = run_capped(command, 600s, 100);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exit_status, std::nullopt);
    EXPECT_FALSE(run.killed_at_limit);
    ASSERT_FALSE(pid.empty());
    // Reaped already: it is no child of this process any more.
    errno = 0;
    EXPECT_EQ(::waitpid(std::stoi(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// A reader that ends by an exception, as one whose buffer cannot grow does, has read nothing: the
// run still waits for the command and returns.
TEST(CappedRun, AReaderThatFailsGivesAnEmptyStream) {
#ifndef LANTERNWICK_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const testing::ScopedEnv failing{"LANTERNWICK_CAPPED_READ_FAILS", "1"};
  CappedCommand command{{"/bin/sh", "-c", "printf out; printf err >&2"}, std::nullopt, true};
  const CappedRun run = run_capped(command, 60s, 100);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.exit_status.has_value()) << "the command ended on its own";
  EXPECT_FALSE(run.killed_at_limit);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace lanternwick::platform
