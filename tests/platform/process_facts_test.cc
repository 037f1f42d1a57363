#include "platform/process_facts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/support/never_alive.h"

namespace lanternwick::platform {
namespace {

TEST(ProcessFacts, ProbesAndEnvironment) {
  EXPECT_EQ(probe_process(::getpid()), ProbeOutcome::exists);
  EXPECT_EQ(probe_process(0), ProbeOutcome::absent);
  EXPECT_EQ(probe_process(-1), ProbeOutcome::absent);
  EXPECT_FALSE(send_stop_signal(0, StopSignal::terminate));
  EXPECT_FALSE(send_stop_signal(-1, StopSignal::kill));

  ::setenv("LANTERNWICK_FACTS_TEST", "a b", 1);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("LANTERNWICK_FACTS_TEST");
  // Wait until the child has replaced itself with sleep and its environment is in place: a loaded
  // machine may take seconds to start sleep.
  // Whether the child ended (its sleep ran out, or it never ran sleep); it stays unreaped, so its
  // id names no other process.
  const auto ended = [child] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
  };
  std::optional<std::vector<std::string>> environment;
  while (!ended()) {
    environment = process_environment(static_cast<uint32_t>(child));
    if (environment && std::count(environment->begin(), environment->end(), "LANTERNWICK_FACTS_TEST=a b")) break;
    ::usleep(1000);
  }
  ASSERT_TRUE(environment.has_value());
  EXPECT_EQ(std::count(environment->begin(), environment->end(), "LANTERNWICK_FACTS_TEST=a b"), 1);

  EXPECT_TRUE(send_stop_signal(child, StopSignal::kill));
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(probe_process(testing::kPidNeverAlive), ProbeOutcome::absent);
  EXPECT_EQ(process_environment(static_cast<uint32_t>(testing::kPidNeverAlive)), std::nullopt);
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ProcessFacts, CommandLinesOfOwnProcessesReadNulsAsSpaces) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "61", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the child has replaced itself with sleep (the loop ends with it; ctest ends a hang).
  while (!has_line(own_process_command_lines(4096, 65536), "sleep 61 ")) ::usleep(1000);
  // The argument area is cut at the limit.
  EXPECT_TRUE(has_line(own_process_command_lines(4096, 7), "sleep 6"));
  EXPECT_FALSE(has_line(own_process_command_lines(0, 65536), "sleep 61 "));
  EXPECT_TRUE(send_stop_signal(child, StopSignal::kill));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(has_line(own_process_command_lines(4096, 65536), "sleep 61 "));
}

// The probe calls it gone; signal 0 alone still reaches it.
TEST(ProcessFacts, EndedChildNotYetReapedIsAbsent) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info;
  // Wait for the end without reaping, so the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(probe_process(child), ProbeOutcome::absent);
  EXPECT_EQ(signal_probe(child), ProbeOutcome::exists);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessFacts, RunningExecutable) {
  std::optional<std::filesystem::path> exe = running_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace
}  // namespace lanternwick::platform
