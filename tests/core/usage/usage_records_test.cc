#include "core/usage/usage_observations.h"

#include <filesystem>

#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "base/json/json_reader.h"
#include "core/store/store_events.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t T = 1'700'000'000;

Usage check_reading(double percent, int64_t observed, std::optional<int64_t> reset = std::nullopt) {
  return Usage{{{"five_hour", percent, reset}}, percent, observed, std::nullopt, "provider"};
}

Usage header_reading(std::vector<UsageWindow> windows, int64_t observed) {
  double top = 0;
  std::optional<int64_t> reset;
  for (const auto& w : windows) {
    if (w.used_percent >= top) {
      top = w.used_percent;
      reset = w.resets_at;
    }
  }
  return Usage{std::move(windows), top, observed, reset, "response_headers"};
}

class UsageTest : public StoreTest {
 protected:
  void SetUp() override {
    clock_.set_unix_secs(T);
    open();
    auto saved = add("a", "tok");
    ASSERT_TRUE(saved.ok());
    account_ = saved->id;
  }
  Account stored() { return *find_account_in(current()); }
  std::optional<Account> find_account_in(const Snapshot& s) {
    for (const auto& a : s.accounts) if (a.id == account_) return a;
    return std::nullopt;
  }
  Status record(const Usage& reading) { return record_usage_observation(*store_, account_, sign_in("tok"), reading); }
  std::string account_;
};

TEST_F(UsageTest, ReadingsMustBeValidAndNotOlderThanTheStoredOne) {
  EXPECT_EQ(record(check_reading(10, T + 61)).message(), "Invalid usage observation");
  EXPECT_TRUE(record(check_reading(10, T + 60)).ok());
  EXPECT_EQ(record(check_reading(10, T)).message(), "Usage observation is older than the stored observation");
  EXPECT_EQ(usage_failure_reason("Usage observation is older than the stored observation"), "superseded");
  EXPECT_EQ(usage_failure_reason("Credential storage unavailable"), "vault");
  EXPECT_EQ(usage_failure_reason("something else"), std::nullopt);
  EXPECT_EQ(usage_failure_reason(""), std::nullopt);
  EXPECT_EQ(record_usage_observation(*store_, id(99), sign_in("tok"), check_reading(1, T)).message(),
            "Account not found");
}

TEST_F(UsageTest, AReadingOlderThanTheStoredHealthLeavesItAlone) {
  ASSERT_TRUE(record_usage_health(*store_, account_, std::nullopt, "failed", T + 30, T + 100).ok());
  Status older = record(check_reading(10, T + 29));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.message(), "Usage observation is older than the stored observation");
  EXPECT_FALSE(stored().usage.has_value());
  EXPECT_EQ(stored().usage_health->status, "failed");
  EXPECT_EQ(stored().usage_health->checked_at, T + 30);
  // A reading of the same moment is not older.
  ASSERT_TRUE(record(check_reading(10, T + 30)).ok());
  EXPECT_EQ(stored().usage_health->status, "ok");
}

TEST_F(UsageTest, AReadingTakenWithAnotherCredentialIsRefused) {
  EXPECT_EQ(record_usage_observation(*store_, account_, sign_in("renewed"), check_reading(10, T)).message(),
            "Credential changed during usage check");
  EXPECT_FALSE(stored().usage.has_value());
}

TEST_F(UsageTest, ARepeatedCheckReadingIsPublishedWithoutAnEvent) {
  ASSERT_TRUE(record(check_reading(10, T)).ok());
  EXPECT_EQ(current().events.back().action, "usage");
  auto commits = store_->commit_count();
  auto events = current().events.size();
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(record(check_reading(10, T + 10)).ok());
  EXPECT_EQ(store_->commit_count(), commits);
  EXPECT_EQ(current().events.size(), events);
  EXPECT_NE(store_->unsaved_since(), 0u);
}

TEST_F(UsageTest, PartialHeaderReadingsKeepTheStoredWindowsThatStillHold) {
  ASSERT_TRUE(record(header_reading({{"five_hour", 20, T + 3600}, {"seven_day", 30, T + 86400}}, T)).ok());
  ASSERT_TRUE(record(header_reading({{"five_hour", 25, T + 3600}}, T + 5)).ok());
  Usage u = *stored().usage;
  ASSERT_EQ(u.windows.size(), 2u);
  EXPECT_EQ(u.windows[1].name, "seven_day");
  EXPECT_EQ(u.used_percent, 30);
  EXPECT_NE(store_->usage_unsaved_since(), 0u);

  Usage fresh = header_reading({{"five_hour", 25, T + 3600}}, T + 100);
  Usage stale = header_reading({{"five_hour", 20, T + 3600}, {"seven_day", 30, T + 50}}, T);
  EXPECT_EQ(merge_usage_windows(fresh, stale)->windows.size(), 1u) << "a window that has reset is dropped";
}

TEST(UsageSchedule, NextCheckMoments) {
  const int64_t x = T;
  EXPECT_EQ(next_usage_check_at(false, check_reading(10, x), x), x + 600);
  EXPECT_EQ(next_usage_check_at(false, check_reading(10, x, x + 20), x), x + 60);
  EXPECT_EQ(next_usage_check_at(false, check_reading(10, x, x + 200), x), x + 230);
  EXPECT_EQ(next_usage_check_at(true, check_reading(10, x, x + 200), x), x + 180);
  EXPECT_EQ(near_limit_recheck(check_reading(97, x), x), x + 50);
  EXPECT_EQ(near_limit_recheck(check_reading(99, x), x), x + 20);
  EXPECT_EQ(near_limit_recheck(check_reading(100, x), x), std::nullopt);
}

TEST_F(UsageTest, ASelectedAccountNearItsLimitIsCheckedSoon) {
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "default", account_, std::nullopt, std::nullopt, false).ok());
  ASSERT_TRUE(record(check_reading(97, T)).ok());
  EXPECT_LE(stored().usage_health->next_check_at, T + 50);
}

// The near-limit recheck skips accounts checked within the hour (the set request-time rotation
// ranks by), not accounts the proxy holds back as limited.
TEST_F(UsageTest, TheNearLimitRecheckLooksAtTheRecentHourSet) {
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "default", account_, std::nullopt, std::nullopt, false).ok());
  store_->side().limited_accounts.change([&](auto& set) { set.insert(account_); });
  ASSERT_TRUE(record(check_reading(97, T)).ok());
  EXPECT_LE(stored().usage_health->next_check_at, T + 50) << "a limited account is still rechecked";

  store_->side().limited_accounts.change([](auto& set) { set.clear(); });
  store_->side().recent_hour.change([&](auto& set) { set.insert(account_); });
  ASSERT_TRUE(record(check_reading(97, T + 10)).ok());
  EXPECT_GT(stored().usage_health->next_check_at, T + 60) << "a recently checked account is not";

  leave_half_changed(store_->side().recent_hour);
  ASSERT_TRUE(record(check_reading(97, T + 20)).ok());
  EXPECT_LE(stored().usage_health->next_check_at, T + 70) << "a set left half changed holds no account";
}

TEST_F(UsageTest, HealthRecordsRefuseStaleOutcomes) {
  struct Case {
    std::string status;
    int64_t checked, next;
    std::string message;
  };
  const Case invalid[] = {
      {"ok", T, T, "Invalid usage health"},
      {"failed", 0, 0, "Invalid usage health"},
      {"failed", T, T - 1, "Invalid usage health"},
      {"failed", T + 61, T + 61, "Invalid usage health"},
  };
  for (const auto& c : invalid) {
    EXPECT_EQ(record_usage_health(*store_, account_, std::nullopt, c.status, c.checked, c.next).message(), c.message);
  }
  ASSERT_TRUE(record_usage_health(*store_, account_, std::nullopt, "failed", T + 60, T + 100).ok());
  EXPECT_EQ(record_usage_health(*store_, account_, std::nullopt, "failed", T, T + 100).message(),
            "Usage health is older than the stored observation");
  auto commits = store_->commit_count();
  ASSERT_TRUE(record_usage_health(*store_, account_, std::nullopt, "failed", T + 60, T + 200).ok());
  EXPECT_EQ(store_->commit_count(), commits) << "the same status again is only published";
  ASSERT_TRUE(record_usage_health(*store_, account_, std::nullopt, "unavailable", T + 60, T + 200).ok());
  EXPECT_EQ(store_->commit_count(), commits + 1);
  EXPECT_EQ(record_usage_health(*store_, account_, sign_in("renewed"), "failed", T + 60, T + 300).message(),
            "Credential changed during usage check");
  EXPECT_EQ(record_usage_health(*store_, id(99), std::nullopt, "failed", T, T).message(), "Account not found");
}

TEST_F(UsageTest, HealthIsJudgedAgainstTheLastReadingAndPastAFarFutureHealth) {
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts[0].usage_health = UsageHealth{"failed", T + 3600, T + 3600}; }).ok());
  ASSERT_TRUE(record_usage_health(*store_, account_, std::nullopt, "failed", T, T + 100).ok());
  EXPECT_EQ(stored().usage_health->checked_at, T);
  ASSERT_TRUE(record(check_reading(10, T + 10)).ok());
  EXPECT_EQ(record_usage_health(*store_, account_, std::nullopt, "failed", T + 9, T + 100).message(),
            "Usage health is older than the stored observation");
  EXPECT_EQ(stored().usage_health->status, "ok");
}

// A credential write for the account that is still running, or a table of running writes left
// half changed, means the check's credential cannot be trusted: the outcome is dropped.
TEST_F(UsageTest, HealthIsRefusedWhileTheCredentialMayBeChanging) {
  auto& pending = store_->credentials().pending_writes;
  pending.with([&](auto& writes) { ++writes[account_]; });
  Status writing = record_usage_health(*store_, account_, sign_in("tok"), "failed", T, T + 100);
  ASSERT_FALSE(writing.ok());
  EXPECT_EQ(writing.message(), "Credential changed during usage check");
  pending.with([&](auto& writes) { writes.erase(account_); });
  ASSERT_TRUE(record_usage_health(*store_, account_, sign_in("tok"), "failed", T, T + 100).ok());

  leave_half_changed(pending);
  Status unknown = record_usage_health(*store_, account_, sign_in("tok"), "unavailable", T, T + 100);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.message(), "Credential changed during usage check");
  EXPECT_EQ(stored().usage_health->status, "failed");
}

TEST_F(StoreTest, EventsKeepTheNewest256) {
  open();
  Snapshot s;
  for (int n = 0; n < 256; ++n) push_event(s, "proxy", std::nullopt, n == 0 ? "started" : "stopped", clock_);
  push_event(s, "proxy", std::nullopt, "completed", clock_);
  ASSERT_EQ(s.events.size(), 256u);
  EXPECT_EQ(s.events.front().detail, "stopped");
  EXPECT_EQ(s.events.back().detail, "completed");

  EXPECT_TRUE(append_store_event(*store_, "proxy", std::nullopt, "2xx").ok());
  EXPECT_TRUE(append_store_event(*store_, "request", id(1), "success").ok());
  for (auto [action, detail] : {std::pair{"request", "2xx"}, {"Proxy", "2xx"}, {"proxy", ""}}) {
    EXPECT_EQ(append_store_event(*store_, action, std::nullopt, detail).message(), "Unsupported event") << action;
  }
  EXPECT_EQ(append_store_event(*store_, "request", "00000000-0000-4000-8000-00000000000A", "success").message(),
            "Unsupported event");
  EXPECT_EQ(append_store_event(*store_, "request", "{" + id(1) + "}", "success").message(), "Unsupported event");
}

TEST(ActivityKinds, EventsBelongToTheirKinds) {
  auto events = [](std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<json::Value> out;
    for (auto& [action, detail] : pairs) {
      out.push_back(json::Value::object({{"action", json::Value::string(action)}, {"detail", json::Value::string(detail)}}));
    }
    return out;
  };
  using Kinds = std::vector<std::string>;
  EXPECT_EQ(activity_kinds_present(events({{"proxy", "timeout"}})), (Kinds{"errors", "other"}));
  EXPECT_EQ(activity_kinds_present(events({{"rotation", "failed"}})), (Kinds{"switches", "errors"}));
  EXPECT_EQ(activity_kinds_present(events({{"login", "completed"}})), (Kinds{"sign_ins"}));
  EXPECT_TRUE(activity_kinds_present({}).empty());
  EXPECT_EQ(activity_kind_of_action("Login"), "other");
  EXPECT_EQ(activity_kind_of_action("assignment"), "moves");
}

TEST_F(StoreTest, ProtectedRouteMovesOnlyFromItsOwnAccount) {
  open();
  store_->side().protected_routes.change([](auto& r) { r["claude:default"] = ProtectedRoute{id(3), 5}; });
  record_protected_on_limit(*store_, Provider::claude, "default", id(1), id(2), 10);
  EXPECT_EQ(store_->side().protected_routes.copy().at("claude:default").account_id, id(3));
  EXPECT_TRUE(current().events.empty());
  record_protected_on_limit(*store_, Provider::claude, "default", id(3), id(2), 10);
  EXPECT_EQ(store_->side().protected_routes.copy().at("claude:default").account_id, id(2));
  EXPECT_EQ(current().events.back().detail, "protected_on_limit");

  // A map that a holder left half changed takes no move and records nothing.
  const size_t events = current().events.size();
  leave_half_changed(store_->side().protected_routes);
  record_protected_on_limit(*store_, Provider::claude, "default", id(2), id(4), 11);
  EXPECT_EQ(store_->side().protected_routes.lock()->at("claude:default").account_id, id(2));
  EXPECT_EQ(current().events.size(), events);
}

}  // namespace
}  // namespace lanternwick::testing
