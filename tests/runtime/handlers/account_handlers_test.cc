#include "runtime/handlers/account_handlers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "runtime/state/runtime_state.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(AccountValue, EveryKeyPresentAndSorted) {
  Account a;
  a.id = "a1";
  a.label = "Work";
  a.provider = Provider::codex;
  a.kind = AccountKind::setup_token;
  a.pool = "default";
  a.enabled = true;
  a.created_at = 1700000000;
  EXPECT_EQ(json::write_value(account_value(a).value()),
            R"({"created_at":1700000000,"enabled":true,"external_identity":null,"id":"a1","identity":null,)"
            R"("kind":"setup_token","label":"Work","pool":"default","provider":"codex","usage":null,)"
            R"("usage_health":null})");

  Usage usage;
  usage.used_percent = std::nan("");
  usage.observed_at = 5;
  usage.source = "provider";
  usage.windows.push_back({"five_hour", 12.5, std::nullopt});
  a.usage = usage;
  a.external_identity = ExternalIdentity{"x", std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_value(*account_value(a)->find("usage")),
            R"({"observed_at":5,"resets_at":null,"source":"provider","used_percent":null,)"
            R"("windows":[{"name":"five_hour","resets_at":null,"used_percent":12.5}]})");
  EXPECT_EQ(json::write_value(*account_value(a)->find("external_identity")),
            R"({"account_id":"x","email":null,"organization_id":null})");
}

TEST(AccountValue, AListKeepsTheOrderItIsGiven) {
  EXPECT_EQ(json::write_value(account_list_value({}).value()), "[]");
  Account a;
  a.id = "b";
  Account b;
  b.id = "a";
  const json::Value list = account_list_value({a, b}).value();
  ASSERT_EQ(list.items().size(), 2u);
  EXPECT_EQ(json::write_value(list.items()[0]), json::write_value(account_value(a).value()));
  EXPECT_EQ(list.items()[1].find("id")->as_string(), "a");
}

TEST(AnswerObjects, SortedWithTheLastOfARepeatedKey) {
  auto v = sorted_object({{"b", json::Value::unsigned_integer(1)},
                          {"a", json::Value::unsigned_integer(2)},
                          {"b", json::Value::unsigned_integer(3)}});
  EXPECT_EQ(json::write_value(v), R"({"a":2,"b":3})");
}

TEST(StatusAnswer, WithoutTheServiceEverythingOfTheOwnerIsNull) {
  testing::TempDir dir;
  auto status = status_answer(nullptr, dir.path());
  EXPECT_EQ(json::write_value(status),
            R"({"keychain_too_large":[],"live_mode":"Offline",)"
            R"("machine_feed":{"lent":0,"machines":[],"next_lease_end_minutes":null,"on":false},"online":false,)"
            R"("owner_copy":null,"owner_kind":null,"owner_updates_copy":null,"owner_version":null,)"
            R"("platform":"linux","proxy_address":null,"vault":"native"})");
}

TEST(StatusAnswer, RefusedKeychainWritesNameWhenTheyWereRefused) {
  testing::TempDir dir;
  dir.write("keychain-too-large.json", R"({"items":[{"item":"launch","during":"launch_copy","at":6,"version":"1"}]})");
  EXPECT_EQ(json::write_value(*status_answer(nullptr, dir.path()).find("keychain_too_large")),
            R"([{"at":6,"during":"launch_copy","item":"launch"}])");
}

TEST(StatusAnswer, MachineFeedSummaryFromTheBalancingSettings) {
  MachineFeed feed;
  feed.on = true;
  feed.machines = {"peer"};
  feed.lent = {Loan{.account = "a", .lease_until = 1'000 + 3'659}, Loan{.account = "b", .lease_until = 1'000 + 7'200}};
  EXPECT_EQ(json::write_value(machine_feed_summary(feed, 1'000)),
            R"({"lent":2,"machines":["peer"],"next_lease_end_minutes":60,"on":true})");
  feed.lent.push_back(Loan{.account = "c", .lease_until = 10});
  EXPECT_EQ(json::write_value(*machine_feed_summary(feed, 1'000).find("next_lease_end_minutes")), "0");
  // A hand-edited lease end far in the past still reads as ended.
  feed.lent = {Loan{.account = "d", .lease_until = std::numeric_limits<int64_t>::min()}};
  EXPECT_EQ(json::write_value(*machine_feed_summary(feed, 1'000).find("next_lease_end_minutes")), "0");

  testing::TempDir dir;
  dir.write("balancing.json", "{not json");
  EXPECT_EQ(json::write_value(*status_answer(nullptr, dir.path()).find("machine_feed")), "null");
}

class MonitorStatusAnswer : public testing::StoreTest {
 protected:
  MonitorStatusAnswer() { open(); }
};

// Without the service, the sign-ins the person must renew are the ones whose refused refresh
// token the service's renewals saved and the store still holds.
TEST_F(MonitorStatusAnswer, WithoutTheServiceTheSavedRefusalsNameTheSignInsToRenew) {
  auto saved = [&](std::string label, std::string refresh) {
    SaveAccountRequest request;
    request.label = std::move(label);
    request.provider = Provider::codex;
    request.credential = testing::sign_in("access-" + refresh);
    request.credential.refresh_token = refresh;
    return save_account(*store_, request).value().id;
  };
  const std::string refused = saved("Refused", "r1");
  const std::string renewed = saved("Renewed since", "r3");
  const std::string file = json::write_value(json::Value::object(
      {{refused, json::Value::string(sha256_hex("r1"))}, {renewed, json::Value::string(sha256_hex("r2"))}}));
  std::filesystem::permissions(dir_.write("renewal-state.json", file),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  const json::Value answer = monitor_status_answer(nullptr, *store_, dir_.path());
  EXPECT_EQ(json::write_value(*answer.find("sign_in_required")), "[\"" + refused + "\"]");
  EXPECT_EQ(json::write_value(*answer.find("running")), "false");
}

// A service whose monitor loop is not running answers without decisions or limits, and still
// with the renewal's state, the busy table and the fixed cadence.
TEST_F(MonitorStatusAnswer, WithoutTheMonitorLoopTheOtherMembersAreStillFilled) {
  constexpr int64_t kNow = 1'700'000'000;
  clock_.set_unix_secs(kNow);
  RuntimeState runtime(store_, dir_.path());
  store_->in_cli().with([](auto& set) { set = std::set<std::string>{"a"}; });
  const std::string answer = json::write_value(monitor_status_answer(&runtime, *store_, dir_.path()));
  EXPECT_EQ(answer,
            R"({"claude_swap_accounts":0,"claude_swap_switching":false,"decisions":[],"idle_interval_seconds":600,)"
            R"("in_cli":["a"],"interval_seconds":180,"limited":[],"renewal_blocked":false,"running":false,)"
            R"("sign_in_required":[]})");
}

// A refused renewal blocks further renewals for an hour; one dated ahead of the clock blocks none.
TEST_F(MonitorStatusAnswer, ARenewalBlockLastsLessThanAnHour) {
  constexpr int64_t kNow = 1'700'000'000;
  clock_.set_unix_secs(kNow);
  RuntimeState runtime(store_, dir_.path());
  const struct {
    int64_t at;
    bool blocked;
  } cases[] = {{kNow - 3'599, true}, {kNow - 3'600, false}, {kNow + 1, false}, {kNow, true}};
  for (const auto& c : cases) {
    runtime.renewal()->mark_client_rejected(true, c.at);
    const json::Value answer = monitor_status_answer(&runtime, *store_, dir_.path());
    EXPECT_EQ(answer.find("renewal_blocked")->as_bool(), c.blocked) << kNow - c.at << " s ago";
  }
}

TEST_F(MonitorStatusAnswer, AnInCliSetLeftHalfChangedShowsNoAccount) {
  store_->in_cli().with([](auto& set) { set = std::set<std::string>{"a"}; });
  EXPECT_EQ(json::write_value(*monitor_status_answer(nullptr, *store_, dir_.path()).find("in_cli")), R"(["a"])");
  testing::leave_half_changed(store_->in_cli());
  EXPECT_EQ(json::write_value(*monitor_status_answer(nullptr, *store_, dir_.path()).find("in_cli")), "[]");
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

TEST(RunningAppBundle, TheNearestFolderNamedAsAnApplication) {
  const struct {
    const char* executable;
    const char* copy;
  } cases[] = {
      {"/Applications/Orvane Lanternwick.app/Contents/MacOS/lanternwick", "/Applications/Orvane Lanternwick.app"},
      {"/a/Outer.app/b/Inner.app/Contents/MacOS/lanternwick", "/a/Outer.app/b/Inner.app"},
      {"/opt/.app/bin/lanternwick", "/opt/.app/bin"},
      {"/opt/Tools.apps/bin/lanternwick", "/opt/Tools.apps/bin"},
      {"/opt/Tools.app.old/bin/lanternwick", "/opt/Tools.app.old/bin"},
      {"/usr/local/bin/lanternwick", "/usr/local/bin"},
      {"lanternwick", "lanternwick"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_bundle_of(c.executable), c.copy) << c.executable;
}

TEST(RunningAppBundle, FolderOfAnExecutableOutsideABundle) {
  auto bundle = running_app_bundle();
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(*bundle, std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

}  // namespace
}  // namespace lanternwick
