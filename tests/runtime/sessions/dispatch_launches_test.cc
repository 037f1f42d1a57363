// The live dispatched run of a workflow among real launch records and session homes; the test
// process itself stands in as a running agent.
#include "runtime/sessions/dispatch_launches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/dispatched_session.h"
#include "core/sessions/launch_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class LiveWorkflowLaunch : public ::testing::Test {
 protected:
  // A launch of `workflow` with its own home; `running` writes this process as its session.
  void launch(const std::string& id, const std::string& workflow, int64_t at, bool running,
              const std::string& extra = "") {
    const std::string home = "homes/" + id;
    fs::create_directories(dir_ / home);
    dir_.write(home + "/.session.json", R"({"launch_id":")" + id + R"("})");
    if (running) {
      ASSERT_TRUE(write_session_pid(dir_ / home, static_cast<int32_t>(::getpid())).ok());
    }
    const std::string record = R"({"continues":")" + workflow + R"(","dispatch":{"deadline":1},"home_path":")" + home +
                               R"(","launch_id":")" + id + R"(","launched_at":)" + std::to_string(at) + extra + "}";
    ASSERT_TRUE(write_launch_record(dir_.path(), id, json::read_strict(record).value()).ok());
  }
  std::string found(const std::string& workflow) {
    std::optional<LiveLaunch> live = find_live_workflow_launch(dir_.path(), workflow, clock_);
    return live ? live->launch_id : "none";
  }
  testing::TempDir dir_;
  const ManualClock clock_;
};

TEST_F(LiveWorkflowLaunch, TheLatestLiveRunWins) {
  EXPECT_EQ(found("wf_0123456789abcdef"), "none");
  launch("L-1", "wf_0123456789abcdef", 100, true);
  launch("L-2", "wf_0123456789abcdef", 200, true);
  launch("L-3", "wf_0123456789abcdef", 300, false);                             // its session has ended
  launch("L-4", "wf_0123456789abcdef", 400, true, R"(,"ended":{"kind":"exited"})");  // marked ended
  launch("L-5", "wf_1111111111111111", 500, true);                             // another workflow
  EXPECT_EQ(found("wf_0123456789abcdef"), "L-2");
  // An id that cannot name an index scans every record.
  launch("L-6", "wf.dotted", 50, true);
  EXPECT_EQ(found("wf.dotted"), "L-6");
}

// A run still starting is live: its start marker is judged by the clock given, live five seconds
// after it was written, expired eleven minutes after.
TEST_F(LiveWorkflowLaunch, AStartingRunIsJudgedByTheClockGiven) {
  using namespace std::chrono_literals;
  launch("S-1", "wf_0123456789abcdef", 100, false);
  const fs::path pending = dir_.write("homes/S-1/.launch-pending", "{}");
  const struct {
    std::chrono::seconds marked_before;
    const char* found;
  } cases[] = {{5s, "S-1"}, {660s, "none"}};
  for (const auto& c : cases) {
    fs::last_write_time(pending, fs::file_time_type::clock::from_sys(clock_.wall_now() - c.marked_before));
    EXPECT_EQ(found("wf_0123456789abcdef"), c.found) << c.marked_before.count();
  }
}

// A run resumed without a home of its own is live while its hosted session is recorded.
TEST_F(LiveWorkflowLaunch, AHomelessRunIsLiveWhileItsHostedSessionIsRecorded) {
  const std::string record =
      R"({"continues":"wf_0123456789abcdef","dispatch":{"deadline":1},"home_path":null,"launch_id":"R-1",)"
      R"("launched_at":100})";
  ASSERT_TRUE(write_launch_record(dir_.path(), "R-1", json::read_strict(record).value()).ok());
  EXPECT_EQ(found("wf_0123456789abcdef"), "none") << "no host yet";
  const std::string self = std::to_string(::getpid());
  ASSERT_TRUE(write_private_file((dir_ / "sessions" / "R-1.json").string(), R"({"pid":)" + self + "}").ok());
  EXPECT_EQ(found("wf_0123456789abcdef"), "R-1");
}

// A board run counts while its session does: in its own home, or, without one, under a live
// session host.
TEST_F(LiveWorkflowLaunch, ABoardRunIsLiveWhileItsSessionRuns) {
  const std::string board = R"(,"launched_by":{"surface":"orvane"})";
  launch("B-1", "wf_0123456789abcdef", 100, true, board);
  launch("B-2", "wf_0123456789abcdef", 100, false, board);
  launch("B-3", "wf_0123456789abcdef", 100, true);  // not a board run
  EXPECT_TRUE(is_live_board_launch(dir_.path(), "B-1", clock_));
  EXPECT_FALSE(is_live_board_launch(dir_.path(), "B-2", clock_));
  EXPECT_FALSE(is_live_board_launch(dir_.path(), "B-3", clock_));
  // Resumed without a home, under a host (this process stands in for it).
  const std::string self = std::to_string(::getpid());
  auto homeless = [&](const std::string& id, const std::string& extra) {
    const std::string record = R"({"home_path":null,"launch_id":")" + id + R"(","launched_by":{"surface":"orvane"})" + extra + "}";
    ASSERT_TRUE(write_launch_record(dir_.path(), id, json::read_strict(record).value()).ok());
  };
  homeless("H-1", "");
  EXPECT_FALSE(is_live_board_launch(dir_.path(), "H-1", clock_)) << "no host yet";
  ASSERT_TRUE(write_private_file((dir_ / "sessions" / "H-1.json").string(), R"({"pid":)" + self + "}").ok());
  EXPECT_TRUE(is_live_board_launch(dir_.path(), "H-1", clock_));
  homeless("H-2", R"(,"ended":{"kind":"exited"})");
  ASSERT_TRUE(write_private_file((dir_ / "sessions" / "H-2.json").string(), R"({"pid":)" + self + "}").ok());
  EXPECT_FALSE(is_live_board_launch(dir_.path(), "H-2", clock_)) << "marked ended";
}

// Every recorded dispatch counts while its state view says it runs, whoever launched it: one
// resumed without a home runs while its hosted session is recorded.
TEST_F(LiveWorkflowLaunch, ARecordedDispatchCountsWhileItsViewRuns) {
  const std::string self = std::to_string(::getpid());
  ASSERT_TRUE(write_launch_record(dir_.path(), "D-1",
                                  json::read_strict(R"({"dispatch":{"deadline":1},"home_path":null,"launch_id":"D-1"})")
                                      .value())
                  .ok());
  record_dispatch(dir_.path(), "D-1", 1);
  EXPECT_FALSE(live_board_launches(dir_.path(), {}, clock_).contains("D-1")) << "no host yet";
  ASSERT_TRUE(write_private_file((dir_ / "sessions" / "D-1.json").string(), R"({"pid":)" + self + "}").ok());
  EXPECT_TRUE(live_board_launches(dir_.path(), {}, clock_).contains("D-1"));
  launch("D-2", "wf_0123456789abcdef", 100, true);
  record_dispatch(dir_.path(), "D-2", 1);
  EXPECT_TRUE(live_board_launches(dir_.path(), {}, clock_).contains("D-2"));
  dir_.write("homes/D-2/.session.json", R"({"launch_id":"another"})");
  EXPECT_FALSE(live_board_launches(dir_.path(), {}, clock_).contains("D-2")) << "its home holds another launch";
}

}  // namespace
}  // namespace lanternwick
