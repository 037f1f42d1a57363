// The recovery operations through the executor, with the running service's state and without
// it: registering a stop, its status with the service's limit sets, claims, and the stop hook,
// which spools where no service runs and otherwise finds the account the group routes to, else
// the group's first enabled Claude OAuth account.
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/accounts/account_selection.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/login_handlers.h"
#include "core/rules/group_table.h"
#include "runtime/operations/operation_json.h"
#include "core/limits/limit_evidence.h"
#include "runtime/state/rows_share.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'797'508'800;

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* found = v.is_object() ? v.find(name) : nullptr;
  return found ? json::write_value(*found) : "absent";
}

class RecoveryArms : public testing::ProviderStoreTest {
 protected:
  RecoveryArms() {
    clock_.set_unix_secs(kNow);
    folder_ = (fs::canonical(dir_.path()) / "work").string();
    fs::create_directories(folder_);
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("g", folder_)); }).ok());
    x_ = add("X", "sk-ant-oat01-x", "g")->id;
    y_ = add("Y", "sk-ant-oat01-y", "g")->id;
    EXPECT_TRUE(select_pool_account(*store_, Provider::claude, "g", x_, std::nullopt, std::nullopt, true).ok());
    service_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }

  Result<json::Value> run(const std::string& text, std::shared_ptr<RuntimeState> service) {
    auto parsed = parse_operation(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return parsed.error();
    return runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), std::move(service)));
  }
  std::string hook(const std::string& session) {
    return R"({"operation":"recovery_hook","session":")" + session + R"(","directory":")" + folder_ +
           R"(","billing":false})";
  }

  std::string folder_;
  std::string x_;
  std::string y_;
  std::shared_ptr<RuntimeState> service_;
};

TEST_F(RecoveryArms, ARegisteredStopWaitsOutItsBackOffAndConflictsAreRefused) {
  const std::string registration = R"({"operation":"recovery_register","event":"e1","session":"S","account":")" + x_ +
                                   R"(","directory":")" + folder_ + R"("})";
  // Without the service nothing is registered or claimed, and the session rows stay as they are.
  const uint64_t rows = rows_share_global(dir_.path());
  auto outside = run(registration, nullptr);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.message(), kNeedsRunningService);
  EXPECT_EQ(run(R"({"operation":"recovery_claim","event":"e1","account":")" + x_ + R"("})", nullptr).message(),
            kNeedsRunningService);
  EXPECT_EQ(run(R"({"operation":"recovery"})", nullptr).message(), kNeedsRunningService);
  EXPECT_EQ(rows_share_global(dir_.path()), rows);

  auto registered = run(registration, service_);
  ASSERT_TRUE(registered.ok()) << registered.message();
  EXPECT_EQ(json::write_value(*registered), R"({"registered":true})");

  auto status = run(R"({"operation":"recovery"})", service_);
  ASSERT_TRUE(status.ok()) << status.message();
  const json::Value& row = status->find("sessions")->items().at(0);
  EXPECT_EQ(member(row, "reason"), R"("backoff")");
  EXPECT_EQ(member(row, "probe_at"), std::to_string(kNow + 120));
  EXPECT_EQ(member(*row.find("stop"), "account"), "\"" + x_ + "\"");
  EXPECT_EQ(member(*status, "waiting_sessions"), "1");
  EXPECT_EQ(member(*status, "limited_accounts"), "0");
  EXPECT_EQ(member(*status, "awaiting_post_limit_probe_accounts"), "0");
  EXPECT_EQ(member(*status, "limits"), "[]");
  EXPECT_TRUE(json::write_value(*status).starts_with(R"({"accounts":)")) << json::write_value(*status);

  auto early = run(R"({"operation":"recovery_claim","event":"e1","account":")" + x_ + R"("})", service_);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.message(), "This stop is not ready on that account. Read recovery status again.");
  auto other = run(R"({"operation":"recovery_register","event":"e1","session":"S","account":")" + y_ +
                       R"(","directory":")" + folder_ + R"("})",
                   service_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "The recovery record is invalid or conflicts with an existing stop.");

  clock_.set_unix_secs(kNow + 120);
  auto claimed = run(R"({"operation":"recovery_claim","event":"e1","account":")" + y_ + R"("})", service_);
  ASSERT_TRUE(claimed.ok()) << claimed.message();
  EXPECT_EQ(member(*claimed, "resumed"), "false");
  EXPECT_EQ(member(*claimed->find("claimed"), "selected_account"), "\"" + y_ + "\"");
  // The record as an answer shows it, its keys in ascending order; the file keeps its own order.
  std::string keys;
  for (const json::Member& m : claimed->find("claimed")->members()) keys += m.key + " ";
  EXPECT_EQ(keys, "account attempt directory event kind mode pool provider selected_account session state stopped_at ");
  EXPECT_NE(testing::TempDir::read(dir_.path() / "recovery.json").find(R"({"event":"e1","session":"S","account":)"),
            std::string::npos);
}

// An account is limited through any of the service's sources and counts once: limit evidence in
// force, the proxy's rate-limited set or a Kimi Code usage hold that lasts. One limited so does not
// wait for a probe after its evidence ended. A failed rotation candidate held out is no limit.
TEST_F(RecoveryArms, LimitedAccountsJoinEvidenceTheProxysSetAndHeldOutCandidates) {
  auto evidence = [](int64_t until) {
    Limit limit;
    limit.event_id = "ev";
    limit.source = "managed";
    limit.observed_at = kNow - 600;
    limit.until = until;
    return limit;
  };
  service_->limit_evidence().limited.with([&](LimitMap& limited) {
    limited[x_] = evidence(kNow - 60);  // ended, no usage reading since
    limited[y_] = evidence(kNow + 60);
  });
  store_->side().limited_accounts.change([&](std::set<std::string>& ids) { ids = {x_, y_}; });
  {
    auto failures = service_->rotation_failures().lock();
    (*failures)[testing::id(90)] = kNow + 60;
    (*failures)[testing::id(91)] = kNow;  // its time is up
  }
  {
    auto kimi = service_->kimi_usage().lock();
    kimi->held_until[testing::id(92)] = kNow + 60;
    kimi->held_until[testing::id(93)] = kNow;  // its hold has ended
    kimi->held_until[y_] = kNow + 60;
  }

  auto status = run(R"({"operation":"recovery"})", service_);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(member(*status, "limited_accounts"), "3");
  EXPECT_EQ(member(*status, "awaiting_post_limit_probe_accounts"), "0");
  EXPECT_EQ(status->find("limits")->items().size(), 1u);

  // Out of the proxy's set and only held out as a failed candidate, x waits for its probe.
  store_->side().limited_accounts.change([&](std::set<std::string>& ids) { ids = {y_}; });
  (*service_->rotation_failures().lock())[x_] = kNow + 60;
  bump_rows_generation(dir_.path());  // the stored answer is stale
  auto held_out = run(R"({"operation":"recovery"})", service_);
  ASSERT_TRUE(held_out.ok()) << held_out.message();
  EXPECT_EQ(member(*held_out, "limited_accounts"), "2");
  EXPECT_EQ(member(*held_out, "awaiting_post_limit_probe_accounts"), "1");
}

TEST_F(RecoveryArms, TheHookSpoolsWithoutTheServiceAndOtherwiseTakesTheGroupsAccount) {
  auto spooled = run(hook("S2"), nullptr);
  ASSERT_TRUE(spooled.ok()) << spooled.message();
  EXPECT_EQ(json::write_value(*spooled), R"({"registered":false,"spooled":true})");
  EXPECT_TRUE(fs::exists(dir_.path() / "stop-spool/S2.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "recovery.json"));

  // A session the spool does not take is refused, and the log tells only the result.
  testing::process_log_folder();
  auto dotted = run(hook("S.7"), nullptr);
  EXPECT_EQ(dotted.ok() ? "spooled" : dotted.message(), "No saved account matches the stopped session.");
  EXPECT_EQ(testing::logged_count({R"("recovery_hook")", R"("result":"spool_failed")"}), 1u);
  EXPECT_EQ(testing::logged_count({R"("recovery_hook")", R"("result":"spool_failed")", R"("reason")"}), 0u);

  auto registered = run(hook("S3"), service_);
  ASSERT_TRUE(registered.ok()) << registered.message();
  EXPECT_EQ(json::write_value(*registered),
            R"({"event":"cc-S3-)" + std::to_string(kNow) + R"(","registered":true,"result":"registered"})");
  auto again = run(hook("S3"), service_);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(json::write_value(*again),
            R"({"event":"cc-S3-)" + std::to_string(kNow) + R"(","registered":true,"result":"again"})");
  EXPECT_NE(testing::TempDir::read(dir_.path() / "recovery.json").find(R"("account":")" + x_ + "\""),
            std::string::npos);

  // With the routed account gone the first enabled Claude OAuth account that serves the group is
  // taken; with none left the stop is refused.
  ASSERT_TRUE(change([&](Snapshot& s) {
                std::erase_if(s.accounts, [&](const Account& a) { return a.id == x_; });
                s.routes.erase("claude:g");
              }).ok());
  auto fallback = run(hook("S4"), service_);
  ASSERT_TRUE(fallback.ok()) << fallback.message();
  EXPECT_NE(testing::TempDir::read(dir_.path() / "recovery.json").find(R"("account":")" + y_ + "\""),
            std::string::npos);
  // An account of another group that the group shares serves it as well.
  const std::string shared = add("Z", "sk-ant-oat01-z", "default")->id;
  ASSERT_TRUE(change([&](Snapshot& s) {
                find_account(s, y_)->enabled = false;
                find_group(s, "g")->shared_accounts = {shared};
              }).ok());
  auto by_share = run(hook("S6"), service_);
  ASSERT_TRUE(by_share.ok()) << by_share.message();
  EXPECT_NE(testing::TempDir::read(dir_.path() / "recovery.json").find(R"("account":")" + shared + "\""),
            std::string::npos);
  ASSERT_TRUE(change([&](Snapshot& s) { find_group(s, "g")->shared_accounts.clear(); }).ok());
  auto refused = run(hook("S5"), service_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "No saved account matches the stopped session.");
}

}  // namespace
}  // namespace lanternwick
