#include "core/sessions/process_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process_facts.h"
#include "tests/support/child_process.h"

namespace lanternwick {
namespace {

ProcessRow row(uint32_t parent, double cpu, std::string command = "", int64_t elapsed = 0) {
  return ProcessRow{parent, elapsed, cpu, std::move(command)};
}

TEST(ProcessTreeActivity, SumsTheTreeAndAgesDirectSnapshotShells) {
  const std::string snapshot = "/bin/zsh -c source /home/a/.claude/shell-snapshots/s.sh";
  const ProcessTable table{
      {10, row(1, 1.0)},
      {11, row(10, 0.5, snapshot, 40)},   // direct snapshot shell: CPU and age
      {12, row(10, 0.25, "/bin/sh", 50)}, // direct child without the folder: CPU only
      {13, row(11, 0.125, snapshot, 60)}, // grandchild snapshot shell: CPU only
      {20, row(1, 9.0)},                  // outside the tree
  };
  TreeActivity tree = process_tree_activity(table, 10);
  EXPECT_DOUBLE_EQ(tree.cpu_seconds, 1.875);
  EXPECT_EQ(tree.snapshot_shell_ages, std::vector<int64_t>{40});

  // A root missing from the table counts its descendants only; a root without children itself.
  EXPECT_DOUBLE_EQ(process_tree_activity({{11, row(10, 0.5)}}, 10).cpu_seconds, 0.5);
  tree = process_tree_activity(table, 20);
  EXPECT_DOUBLE_EQ(tree.cpu_seconds, 9.0);
  EXPECT_TRUE(tree.snapshot_shell_ages.empty());
}

TEST(ProcessFactsOfSessions, NegativePidsAndAges) {
  EXPECT_FALSE(process_start_time(-1));
  EXPECT_FALSE(process_age(-1, system_clock()));
  const int32_t self = platform::current_process_id();
  ASSERT_TRUE(process_start_time(self));
  ManualClock clock(static_cast<int64_t>(*process_start_time(self) / 1'000'000) + 3601);
  EXPECT_GE(*process_age(self, clock), std::chrono::seconds(3600));
  // With the clock set back before a start the age is the time the process has run since. The
  // first process has run long enough to tell that from zero; its two ages are read moments apart.
  const std::optional<std::chrono::nanoseconds> first = process_age(1, system_clock());
  ASSERT_TRUE(first);
  if (*first < std::chrono::seconds(2)) GTEST_SKIP() << "the first process started just now";
  clock.set_unix_secs(1);
  const std::optional<std::chrono::nanoseconds> set_back = process_age(1, clock);
  ASSERT_TRUE(set_back);
  EXPECT_GE(*set_back, *first / 2);
  EXPECT_LE(*set_back, *first * 2 + std::chrono::seconds(10));
}

TEST(ProcessFactsOfSessions, CommandAndEnvironmentOfAChild) {
  testing::ChildProcess child({"/bin/sh", "-c", "echo up; exec sleep 60"}, {{"CLAUDE_CONFIG_DIR", "/h/a"}});
  // Read its text until exec has replaced the shell.
  std::string text;
  while (text.rfind("sleep 60", 0) != 0) {
    ASSERT_FALSE(child.wait(std::chrono::milliseconds(0))) << child.err_so_far();
    text = process_command_and_environment(static_cast<uint32_t>(child.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(text.rfind("sleep 60 ", 0), 0u) << text;
  EXPECT_NE(text.find(" CLAUDE_CONFIG_DIR=/h/a"), std::string::npos);
}

// A scripted process table per listing; the pause is recorded, never slept.
struct ScriptedListing {
  std::vector<std::optional<ProcessTable>> tables;
  size_t listings = 0;
  std::vector<std::chrono::seconds> pauses;
};

BusySampler scripted_sampler(const Clock& clock, ScriptedListing& script) {
  return BusySampler(
      clock,
      [&script]() -> std::optional<ProcessTable> {
        const size_t index = script.listings++;
        return index < script.tables.size() ? script.tables[index] : std::nullopt;
      },
      [&script](std::chrono::seconds pause) { script.pauses.push_back(pause); });
}

TEST(BusySampler, ThresholdVanishedPidsAndTheMinuteCache) {
  ManualClock clock;
  ScriptedListing script;
  script.tables = {
      ProcessTable{{1, row(0, 1.0)}, {2, row(0, 1.0)}, {3, row(0, 1.0)}, {4, row(1, 2.0)}, {5, row(0, 1.0)}},
      ProcessTable{{1, row(0, 1.0)}, {2, row(0, 1.29)}, {3, row(0, 1.3)}, {4, row(1, 2.5)}},
  };
  BusySampler sampler = scripted_sampler(clock, script);
  // 1 grew through its child 4: busy; 2 grew by 0.29: idle; 3 by 0.3: busy; 5 vanished; 9 never
  // ran.
  std::map<int32_t, bool> answers = sampler.sample({1, 2, 3, 5, 9});
  EXPECT_EQ(answers, (std::map<int32_t, bool>{{1, true}, {2, false}, {3, true}}));
  EXPECT_EQ(script.pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(3)});

  // Within 59 seconds the cache answers: no listing, no pause.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(sampler.sample({1, 2}), (std::map<int32_t, bool>{{1, true}, {2, false}}));
  EXPECT_EQ(script.listings, 2u);
  EXPECT_EQ(script.pauses.size(), 1u);

  // A minute later the entry is stale and is sampled again (here the listing fails: no answer).
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(sampler.sample({1}).empty());
  EXPECT_EQ(script.listings, 3u);
}

TEST(BusySampler, AFailedSecondListingKeepsNothing) {
  ManualClock clock;
  ScriptedListing script;
  script.tables = {ProcessTable{{1, row(0, 1.0)}}, std::nullopt, ProcessTable{{1, row(0, 1.0)}},
                   ProcessTable{{1, row(0, 1.0)}}};
  BusySampler sampler = scripted_sampler(clock, script);
  EXPECT_TRUE(sampler.sample({1}).empty());
  EXPECT_EQ(sampler.sample({1}), (std::map<int32_t, bool>{{1, false}}));  // sampled afresh
  EXPECT_EQ(script.listings, 4u);
}

TEST(BusySampler, TellsASpinningTreeFromASleepingOne) {
  testing::ChildProcess spinning({"/bin/sh", "-c", "while :; do :; done"}, {});
  testing::ChildProcess sleeping({"/bin/sleep", "60"}, {});
  // The pause lasts until the spinning shell has used a second of CPU, however loaded the
  // machine is; the sleeping one uses none meanwhile.
  const Clock& clock = system_clock();
  auto cpu_of = [&clock](int pid) {
    std::optional<ProcessTable> table = list_processes(clock);
    return table ? process_tree_activity(*table, static_cast<uint32_t>(pid)).cpu_seconds : 0.0;
  };
  BusySampler sampler(
      clock, [&clock] { return list_processes(clock); },
      [&](std::chrono::seconds) {
        const double start = cpu_of(spinning.pid());
        while (cpu_of(spinning.pid()) < start + 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  std::map<int32_t, bool> answers = sampler.sample({spinning.pid(), sleeping.pid()});
  EXPECT_EQ(answers, (std::map<int32_t, bool>{{spinning.pid(), true}, {sleeping.pid(), false}}));
}

}  // namespace
}  // namespace lanternwick
