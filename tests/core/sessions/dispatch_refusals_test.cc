// The refusals record as a real private file: what the loader refuses, what a save writes, the
// writers' rules and the last-hour view's window edges.
#include "core/sessions/dispatch_refusals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <string>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'700'002'800;  // a whole hour

TEST(DispatchRefusals, LoadsStrictlyAndSavesEveryKeyButAnUnsetGroup) {
  TempDir data;
  const std::filesystem::path file = data / "dispatch-refusals.json";
  EXPECT_EQ(load_dispatch_refusals(data.path()), DispatchRefusals{});
  for (const std::string& text : {std::string(R"({"waiting":-1})"), std::string(R"({"refused":[1.5]})"),
                                 std::string(R"({"refused":null})"), std::string(R"({"waiting":1,"waiting":2})"),
                                 std::string(R"({"waiting":1} x)"), R"({"refused":[1]})" + std::string(65530, ' ')}) {
    ASSERT_TRUE(write_private_file(file.string(), text).ok());
    EXPECT_EQ(load_dispatch_refusals(data.path()), DispatchRefusals{}) << text.substr(0, 40);
  }

  ASSERT_TRUE(write_private_file(file.string(), R"({"other":{"x":[1]},"waiting":2,"refused":[5,-6],"newest_group":null})").ok());
  const DispatchRefusals loaded = load_dispatch_refusals(data.path());
  EXPECT_EQ(loaded.waiting, 2u);
  EXPECT_EQ(loaded.refused, (std::vector<int64_t>{5, -6}));
  save_dispatch_refusals(data.path(), loaded);
  EXPECT_EQ(TempDir::read(file), R"({"refused":[5,-6],"newest_request":null,"freed_at":null,"waiting":2,"waiting_since":null})");
}

TEST(DispatchRefusals, ARefusalOpensTheSpellAndAStartClosesIt) {
  TempDir data;
  DispatchRefusals record;
  record.refused = {kNow - 86400, kNow - 86399};
  record.freed_at = kNow - 10;
  add_dispatch_refusal(record, kNow, "req-1", "Bad Group");
  EXPECT_EQ(record.refused, (std::vector<int64_t>{kNow - 86399, kNow}));  // a day old is dropped
  EXPECT_EQ(record.newest_request, "req-1");
  EXPECT_EQ(record.newest_group, std::nullopt);
  add_dispatch_refusal(record, kNow + 5, "bad id!", "lane_a");
  EXPECT_EQ(record.refused, (std::vector<int64_t>{kNow, kNow + 5}));
  EXPECT_EQ(record.newest_request, std::nullopt);
  EXPECT_EQ(record.newest_group, "lane_a");
  EXPECT_EQ(record.freed_at, std::nullopt);
  EXPECT_EQ(record.waiting, 2u);
  EXPECT_EQ(record.waiting_since, kNow);

  // A refusal a file dates at the far past is more than a day old, never a wrap into the future.
  DispatchRefusals far;
  far.refused = {INT64_MIN, kNow - 5, kNow + 7};
  add_dispatch_refusal(far, kNow, std::nullopt, std::nullopt);
  EXPECT_EQ(far.refused, (std::vector<int64_t>{kNow - 5, kNow + 7, kNow}));

  free_dispatch_refusals(data.path(), kNow);  // no file: nothing made
  EXPECT_FALSE(std::filesystem::exists(data / "dispatch-refusals.json"));
  {
    DispatchRefusalsLock lock(data.path());
    save_dispatch_refusals(data.path(), record);
  }
  free_dispatch_refusals(data.path(), kNow + 60);
  const DispatchRefusals freed = load_dispatch_refusals(data.path());
  EXPECT_EQ(freed.waiting, 0u);
  EXPECT_EQ(freed.waiting_since, std::nullopt);
  EXPECT_EQ(freed.freed_at, kNow + 60);
  free_dispatch_refusals(data.path(), kNow + 120);  // no open spell: "freed_at" stays
  EXPECT_EQ(load_dispatch_refusals(data.path()).freed_at, kNow + 60);
}

TEST(DispatchRefusals, KeepsTheNewest2000AndLogsEachRecordedRefusal) {
  DispatchRefusals record;
  for (int64_t i = 0; i < 2000; ++i) record.refused.push_back(kNow - 2000 + i);
  record.waiting = UINT64_MAX;
  add_dispatch_refusal(record, kNow, std::string(65, 'a'), std::nullopt);
  ASSERT_EQ(record.refused.size(), 2000u);
  EXPECT_EQ(record.refused.front(), kNow - 1999);
  EXPECT_EQ(record.refused.back(), kNow);
  EXPECT_EQ(record.waiting, UINT64_MAX);
  EXPECT_EQ(record.newest_request, std::nullopt);

  TempDir data;
  const size_t before = testing::logged_count({"dispatch_refused", "at_capacity"});
  record_dispatch_refused(data.path(), "inbox", "lane-1", kNow);
  record_dispatch_refused(data.path(), "inbox", std::nullopt, kNow + 1);
  const DispatchRefusals saved = load_dispatch_refusals(data.path());
  EXPECT_EQ(saved.waiting, 2u);
  EXPECT_EQ(saved.waiting_since, kNow);
  EXPECT_EQ(saved.newest_request, "inbox");
  EXPECT_EQ(saved.newest_group, std::nullopt);
  EXPECT_EQ(testing::logged_count({"dispatch_refused", "at_capacity"}), before + 2);
}

TEST(DispatchRefusals, TheLastHourCountsItsWindowAndTheDaysHours) {
  DispatchRefusals record;
  EXPECT_EQ(refusals_last_hour(record, kNow), std::nullopt);
  // now - 3600 is out of the hour, now - 3599 in; a refusal 10 s ahead only in the hours; the
  // hour boundary splits 10:59:59 from 11:00:00; one a file dates at the far past is in neither.
  record.refused = {INT64_MIN, kNow - 3600, kNow - 3599, kNow - 1, kNow, kNow + 10};
  record.newest_request = "req-1";
  record.freed_at = kNow;
  const std::optional<json::Value> view = refusals_last_hour(record, kNow);
  ASSERT_TRUE(view);
  EXPECT_EQ(json::write_value(*view),
            R"({"count":3,"freed":true,"freed_at":1700002800,"last_at":1700002800,"newest_group":null,)"
            R"("newest_request":"req-1","per_hour":[{"count":3,"hour":1699999200},{"count":2,"hour":1700002800}]})");
  record.freed_at = kNow - 1;
  EXPECT_EQ(*refusals_last_hour(record, kNow)->find("freed"), json::Value::boolean(false));

  // A file may hold any time: one at the far past is older than a day, not younger than an hour,
  // so it is in no hour of the view and the next refusal drops it.
  record.refused = {INT64_MIN, kNow - 1};
  EXPECT_EQ(json::write_value(*refusals_last_hour(record, kNow)->find("per_hour")),
            R"([{"count":1,"hour":1699999200}])");
  add_dispatch_refusal(record, kNow, std::nullopt, std::nullopt);
  EXPECT_EQ(record.refused, (std::vector<int64_t>{kNow - 1, kNow}));
}

}  // namespace
}  // namespace lanternwick
