#include "platform/process_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process_facts.h"
#include "tests/support/never_alive.h"

namespace lanternwick::platform {
namespace {

TEST(ProcessTable, ParsesStatLines) {
  const std::string tail = " 1 1 0 -1 4194304 100 0 0 0 7 5 0 0 20 0 1 0 9000 1000 100";
  std::optional<ProcessStat> stat = parse_process_stat("42 (sh) S 17" + tail);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, 17u);
  EXPECT_EQ(stat->cpu_ticks, 12u);
  EXPECT_EQ(stat->start_ticks, 9000u);
  // A command name holding ") S 99 (" does not shift the fields.
  stat = parse_process_stat("42 (a) S 99 (b) R 18" + tail);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, 18u);

  EXPECT_FALSE(parse_process_stat("42 sh S 17" + tail));           // no command name
  EXPECT_FALSE(parse_process_stat("42 (sh) S x" + tail));          // parent not a number
  EXPECT_FALSE(parse_process_stat("42 (sh) S 17 1 1 0 0 -1 4194304"));  // cut short
}

TEST(ProcessTable, ListsAChildWithItsParentStartAndCommand) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs sleep.
  // Whether the child ended (its sleep ran out, or it never ran sleep); it stays unreaped, so its
  // id names no other process.
  const auto ended = [child] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
  };
  std::optional<ProcessEntry> found;
  while (!found && !ended()) {
    std::optional<std::vector<ProcessEntry>> table = list_process_entries();
    ASSERT_TRUE(table);
    for (const ProcessEntry& entry : *table) {
      if (entry.pid == static_cast<uint32_t>(child) && entry.command == "sleep 60") found = entry;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent, static_cast<uint32_t>(::getpid()));
  EXPECT_GE(found->started_us, *process_start_time(static_cast<uint32_t>(::getpid())));
  EXPECT_EQ(process_command(static_cast<uint32_t>(testing::kPidNeverAlive)), "");  // no such process
}

}  // namespace
}  // namespace lanternwick::platform
