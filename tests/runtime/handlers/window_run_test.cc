// "window-run.json": its form, the pruning every writer applies, and this process's own entry.
#include <gtest/gtest.h>

#include "platform/process_facts.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/window_run.h"
#include "tests/support/child_process.h"
#include "tests/support/never_alive.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

// Processes 10 (started at 100), 11 (another user's; start time unreadable) and 12 (started at
// 300) exist; this process is 50, started at 500.
bool exists(uint32_t pid) { return pid == 10 || pid == 11 || pid == 12 || pid == 50; }
std::optional<uint64_t> start_time(uint32_t pid) {
  switch (pid) {
    case 10: return 100;
    case 12: return 300;
    case 50: return 500;
    default: return std::nullopt;
  }
}
const ProcessLookup kLookup{50, exists, start_time};

TEST(WindowRun, PruningKeepsOnlyLiveOtherProcessesWithTheirOwnStartTime) {
  const std::vector<WindowRun> runs = {
      {10, 100, "1", 1, "/usr/lib/orvane-lanternwick"},  // alive, same start: kept
      {12, 299, "1", 1, std::nullopt},                   // id reused by a later process: dropped
      {11, 7, "1", 1, std::nullopt},                     // start time unreadable now: kept
      {13, std::nullopt, "1", 1, std::nullopt},          // gone: dropped
      {12, std::nullopt, "1", 1, std::nullopt},          // no token, alive: kept
      {50, 500, "1", 1, std::nullopt},                   // this process: dropped
      {0, std::nullopt, "1", 1, std::nullopt},           // no process: dropped
  };
  const auto kept = prune_window_runs(runs, kLookup);
  EXPECT_EQ(kept, (std::vector<WindowRun>{runs[0], runs[2], runs[4]}));
}

TEST(WindowRun, ThisProcessIsRecordedOnceAndDroppedAgain) {
  testing::TempDir dir;
  record_window_run(dir.path(), {{13, std::nullopt, "0.1", 5, std::nullopt}, {50, 1, "0.1", 5, std::nullopt}});
  record_this_window_run(dir.path(), 900, kLookup);
  auto runs = read_window_run(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, 50u);
  EXPECT_EQ(runs[0].token, 500u);
  EXPECT_EQ(runs[0].started_at, 900);
  EXPECT_EQ(testing::TempDir::read(dir.path() / "window-run.json").rfind(R"({"windows":[{"pid":50,"token":500,"version":")", 0), 0u);
  drop_this_window_run(dir.path(), kLookup);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "window-run.json"));
}

// The copy is the enclosing application folder, else the executable itself: this test program
// lives in no such folder, so its entry names the program.
TEST(WindowRun, TheEntryNamesTheRunningCopyOrElseTheExecutableItself) {
  const struct {
    const char* executable;
    const char* copy;
  } cases[] = {
      {"/Applications/Orvane Lanternwick.app/Contents/MacOS/lanternwick", "/Applications/Orvane Lanternwick.app"},
      {"/opt/.app/bin/lanternwick", "/opt/.app/bin/lanternwick"},
      {"/usr/local/bin/lanternwick", "/usr/local/bin/lanternwick"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_copy_of(c.executable), c.copy) << c.executable;

  testing::TempDir dir;
  record_this_window_run(dir.path(), 900, kLookup);
  const auto runs = read_window_run(dir.path());
  const auto executable = platform::running_executable();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(executable.has_value());
  EXPECT_EQ(runs[0].copy, std::filesystem::canonical(*executable).string());
}

TEST(WindowRun, AMalformedRecordOrMemberMakesTheWholeFileReadAsEmpty) {
  testing::TempDir dir;
  const std::string good = R"({"pid":10,"version":"1","started_at":1})";
  struct Case {
    std::string text;
    size_t runs;
  };
  const Case cases[] = {
      {R"({"windows":[{"pid":10,"version":"1","started_at":1,"extra":true}],"other":1})", 1},
      {R"({"windows":[{"pid":10,"version":"1","started_at":1,"token":null}]})", 1},
      // Only the token may be null: a null copy is text of the wrong type.
      {R"({"windows":[)" + good + R"(,{"pid":12,"version":"1","started_at":1,"copy":null}]})", 0},
      {"{}", 0},
      {R"({"windows":[)" + good + R"(,{"pid":12,"started_at":1}]})", 0},
      {R"({"windows":[)" + good + R"(,{"pid":12,"version":"1","started_at":1,"token":"7"}]})", 0},
      {R"({"windows":[)" + good + R"(,{"pid":12,"version":"1","started_at":1,"token":-1}]})", 0},
      {R"({"windows":[)" + good + R"(,{"pid":12,"version":"1","started_at":1,"copy":3}]})", 0},
      {R"({"windows":[)" + good + R"(,{"pid":12,"pid":13,"version":"1","started_at":1}]})", 0},
      {R"({"windows":[)" + good + R"(],"windows":[]})", 0},
      {R"({"windows":[{"pid":10,"version":"1","started_at":1,"extra":{"a":1,"a":2}}]})", 0},
      {R"({"windows":[)" + good + R"(],"other":[{"a":1,"a":1}]})", 0},
      {R"({"windows":[)" + good + R"(]} x)", 0},
  };
  for (const Case& c : cases) {
    dir.write("window-run.json", c.text);
    EXPECT_EQ(read_window_run(dir.path()).size(), c.runs) << c.text;
  }
}

// Real processes: a live child, an id no process has, the live child's id under another start time, and
// this process's own run, which the check keeps where the pruning drops it.
TEST(WindowRun, TheCheckKeepsOnlyRunsWhoseProcessesStillLive) {
  testing::TempDir dir;
  testing::ChildProcess live({"/bin/sleep", "600"}, {});
  const auto live_pid = static_cast<uint32_t>(live.pid());
  const auto own_pid = static_cast<uint32_t>(platform::current_process_id());
  const std::optional<uint64_t> live_start = platform::process_start_time(live_pid);
  ASSERT_TRUE(live_start.has_value());
  const std::vector<WindowRun> runs = {
      {live_pid, live_start, "1", 1, std::nullopt},
      {static_cast<uint32_t>(testing::kPidNeverAlive), std::nullopt, "1", 1, std::nullopt},
      {live_pid, *live_start + 1, "1", 1, std::nullopt},
      {own_pid, platform::process_start_time(own_pid), "2", 2, std::nullopt},
      {0x80000000u, std::nullopt, "1", 1, std::nullopt},
  };
  record_window_run(dir.path(), runs);
  EXPECT_EQ(check_window_run(dir.path()), (std::vector<WindowRun>{runs[0], runs[3]}));
  EXPECT_EQ(read_window_run(dir.path()), runs);  // nothing is written back
}

}  // namespace
}  // namespace lanternwick
