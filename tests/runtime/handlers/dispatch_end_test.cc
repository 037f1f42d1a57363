// The end of a dispatched run against real launch records, the real work list and real child
// processes: the first party to see the end marks and reports it, and the exit watcher reads the
// agent's own exit.
#include "runtime/handlers/dispatch_end.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "platform/child_processes.h"
#include "runtime/handlers/analytics.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::logged_count;
using testing::TempDir;

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";

void write_launch(const TempDir& data) {
  const std::string record = std::string(R"({"launch_id":")") + kLaunch + R"(","launched_at":1700000000})";
  ASSERT_TRUE(write_launch_record(data.path(), kLaunch, json::read_strict(record).value()).ok());
}

std::string ended_of(const TempDir& data) {
  std::optional<json::Value> record = read_launch_record(data.path(), kLaunch);
  const json::Value* ended = record ? record->find("ended") : nullptr;
  return ended ? json::write_value(*ended) : "none";
}

TEST(DispatchEnd, BucketsTheDuration) {
  const struct {
    int64_t seconds;
    const char* bucket;
  } cases[] = {{-5, "under_1m"}, {29, "under_1m"}, {60, "1_5m"},     {299, "1_5m"},
               {300, "5_15m"},   {899, "5_15m"},   {900, "15_60m"}, {3599, "15_60m"}, {3600, "over_60m"}};
  for (const auto& c : cases) EXPECT_EQ(dispatch_duration_bucket(c.seconds), c.bucket) << c.seconds;
}

TEST(DispatchEnd, OnlyTheFirstPartyMarksAndReports) {
  TempDir data;
  write_launch(data);
  const size_t before = logged_count({"dispatch_ended", "\"stopped\""});
  const size_t exited = logged_count({"dispatch_ended", "\"exited\""});
  EXPECT_TRUE(note_dispatch_end(data.path(), kLaunch, "stopped", 1'700'000'300, std::nullopt, nullptr));
  EXPECT_FALSE(note_dispatch_end(data.path(), kLaunch, "exited", 1'700'000'400, 0, nullptr));
  EXPECT_EQ(ended_of(data), R"({"at":1700000300,"kind":"stopped"})");
  EXPECT_EQ(logged_count({"dispatch_ended", "\"stopped\""}), before + 1);
  EXPECT_EQ(logged_count({"dispatch_ended", "\"exited\""}), exited);

  EXPECT_FALSE(note_dispatch_end(data.path(), "no-such-launch", "exited", 1, 0, nullptr));
}

// The watcher waits for a real agent process, dates its end by the clock given and takes its run
// off the work list, also when the launch record is gone.
TEST(DispatchEnd, TheWatcherEndsTheRunWithTheAgentsExit) {
  const ManualClock clock(1'700'000'450);
  const struct {
    const char* script;
    const char* exit_code;  // the end mark's, or nothing for a signal
  } cases[] = {
      {"exit 3", R"("exit_code":3)"},
      {"kill -9 $$", nullptr},
  };
  for (const auto& c : cases) {
    TempDir data;
    write_launch(data);
    record_dispatch(data.path(), kLaunch, 1'700'000'600);
    platform::ChildSpawn spawn;
    spawn.argv = {"/bin/sh", "-c", c.script};
    auto child = platform::spawn_child(spawn);
    ASSERT_TRUE(child.ok());
    watch_dispatch_exit(data.path(), kLaunch, child->pid, clock, nullptr);
    const std::string ended = ended_of(data);
    EXPECT_NE(ended.find(R"("at":1700000450,)"), std::string::npos) << ended;
    EXPECT_NE(ended.find(R"("kind":"exited")"), std::string::npos) << ended;
    EXPECT_EQ(ended.find(c.exit_code ? c.exit_code : "exit_code") != std::string::npos, c.exit_code != nullptr)
        << ended;
    EXPECT_FALSE(std::filesystem::exists(dispatch_records_path(data.path()))) << c.script;
    EXPECT_EQ(platform::reap_child(child->pid, false), std::nullopt) << "reaped once, by the watcher";
  }

  TempDir homeless;
  record_dispatch(homeless.path(), kLaunch, 1'700'000'600);
  platform::ChildSpawn spawn;
  spawn.argv = {"/bin/true"};
  auto child = platform::spawn_child(spawn);
  ASSERT_TRUE(child.ok());
  watch_dispatch_exit(homeless.path(), kLaunch, child->pid, clock, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dispatch_records_path(homeless.path())));
}

// The analytics event times the run from the record's start: a start at either end of 64-bit
// time still gives a bucket of its own, not one of a wrapped difference.
class DispatchEndAnalytics : public testing::ProviderStoreTest {};

TEST_F(DispatchEndAnalytics, TimesTheRunFromAnyRecordedStart) {
  Result<Snapshot> snapshot = snapshot_copy(*store_);
  ASSERT_TRUE(snapshot.ok());
  std::shared_ptr<AnalyticsHandle> analytics = make_analytics_handle(
      {fake_->base_url(), "app-key-1"}, dir_.path(), *snapshot, HttpClient::create().value(), clock_);
  ASSERT_TRUE(analytics);
  const struct {
    const char* launched_at;
    const char* bucket;
  } cases[] = {{"1700000000", "5_15m"}, {"-9223372036854775808", "over_60m"}, {"9223372036854775807", "under_1m"}};
  for (const auto& c : cases) {
    const std::string record = std::string(R"({"launch_id":")") + kLaunch + R"(","launched_at":)" + c.launched_at + "}";
    ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::read_strict(record).value()).ok());
    analytics->queue().lock()->clear();
    EXPECT_TRUE(note_dispatch_end(dir_.path(), kLaunch, "exited", 1'700'000'300, std::nullopt, analytics.get()));
    std::string props;
    for (const AnalyticsEvent& event : *analytics->queue().lock()) {
      if (event.name == "dispatch_ended") props = json::write_value(event.props);
    }
    EXPECT_NE(props.find(std::string(R"("duration":")") + c.bucket + "\""), std::string::npos) << c.launched_at << props;
  }
}

}  // namespace
}  // namespace lanternwick
