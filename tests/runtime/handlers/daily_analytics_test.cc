// The monitor's daily analytics against a real data folder: "app_active" once a UTC day, and the
// event log's error tally carried through "error-counts.json" into "app_error" events.
#include "runtime/handlers/daily_analytics.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "core/log/error_counts.h"
#include "core/log/event_log.h"
#include "runtime/handlers/analytics.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class DailyAnalytics : public testing::ProviderStoreTest {
 protected:
  DailyAnalytics() {
    EXPECT_TRUE(change([&](Snapshot& s) {
                  s.projects = {testing::group("a", "/work/a")};
                  s.accounts = {testing::account(1, "a"), testing::account(2, "a"),
                                testing::account(3, "a", Provider::codex, AccountKind::api_key)};
                  s.accounts[1].enabled = false;
                }).ok());
    snapshot_ = snapshot_copy(*store_).value();
    handle_ = make_analytics_handle({fake_->base_url(), "k"}, dir_.path(), snapshot_, HttpClient::create().value(),
                                    clock_);
    set_analytics(*handle_, true);
  }
  std::vector<AnalyticsEvent> take(const std::string& name) {
    std::vector<AnalyticsEvent> out;
    auto queue = handle_->queue().lock();
    for (const AnalyticsEvent& e : *queue) {
      if (e.name == name) out.push_back(e);
    }
    queue->clear();
    return out;
  }
  Snapshot snapshot_;
  std::shared_ptr<AnalyticsHandle> handle_;
};

TEST_F(DailyAnalytics, TheFirstPassOfADayTellsHowThingsAreSetUp) {
  const int64_t t = 1'700'000'000;
  dir_.write("spend.json", R"({"ceilings":[{"scope":{"kind":"machine"},"cents":100,"set_at":1}]})");
  fs::permissions(dir_.path() / "spend.json", fs::perms::owner_read | fs::perms::owner_write);
  aggregate_daily_analytics(*handle_, snapshot_, t);
  std::vector<AnalyticsEvent> active = take("app_active");
  ASSERT_EQ(active.size(), 1u);
  std::string props = json::write_value(active[0].props);
  for (const char* part : {R"("accounts":3,)", R"("api_key":1,)", R"("ceiling_questions":0,)", R"("ceilings":1,)",
                           R"("claude":2,)", R"("codex":1,)", R"("enabled":2,)", R"("oauth":2,)", R"("pools":2,)",
                           R"("projects":1,)", R"("setup_token":0)"}) {
    EXPECT_NE(props.find(part), std::string::npos) << part << " in " << props;
  }
  aggregate_daily_analytics(*handle_, snapshot_, t + 3600);
  EXPECT_TRUE(take("app_active").empty());
  aggregate_daily_analytics(*handle_, snapshot_, t + 86'400);
  EXPECT_EQ(take("app_active").size(), 1u);
}

TEST_F(DailyAnalytics, FailuresAreCountedThenReportedTheNextDay) {
  // The process's log counts by its own clock: the pass runs on the same day, then a day later.
  const int64_t now = system_clock().unix_now_secs();
  for (int i = 0; i < 3; ++i) log_event("usage_check", {{"outcome", "unreachable"}});
  aggregate_daily_analytics(*handle_, snapshot_, now);
  const fs::path file = dir_.path() / kErrorCountsFile;
  ErrorDays days = read_error_counts(file);
  ASSERT_EQ(days.count(now / 86'400), 1u);
  EXPECT_GE(days[now / 86'400]["usage_check"]["unreachable"], 3);
  take("app_active");

  aggregate_daily_analytics(*handle_, snapshot_, now + 86'400);
  bool reported = false;
  for (const AnalyticsEvent& e : take("app_error")) {
    const std::string props = json::write_value(e.props);
    reported = reported || props.find(R"("class":"usage_check","code":"unreachable")") != std::string::npos;
    EXPECT_NE(props.find(R"("day":")" + format_unix_time(now).value().substr(0, 10)), std::string::npos) << props;
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(read_error_counts(file).count(now / 86'400), 0u) << "the past day left the file";
}

}  // namespace
}  // namespace lanternwick
