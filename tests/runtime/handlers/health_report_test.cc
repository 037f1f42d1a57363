// The health report gathers what the attention list and the health summary show from the state
// files: a reached spending ceiling waiting for its answer, the board starts this computer
// refused for want of room, with its room beside them, and the limit waits past the grace.
#include "runtime/handlers/health_report.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/balancing/balancing_settings.h"
#include "core/files/private_storage.h"
#include "core/limits/spend_records.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/dispatched_session.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/limit_waits.h"
#include "platform/process_facts.h"
#include "runtime/sessions/session_list.h"
#include "runtime/state/renewal_context.h"
#include "tests/support/child_process.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class HealthReport : public StoreTest {
 protected:
  void SetUp() override { open(); }

  // The items of the attention list with `reason`.
  std::vector<json::Value> items_of(std::string_view reason) {
    auto answer = health_command(dir_.path(), *store_, nullptr);
    EXPECT_TRUE(answer.ok()) << answer.message();
    std::vector<json::Value> found;
    if (!answer.ok()) return found;
    for (const json::Value& item : answer->find("items")->items()) {
      if (item.find("reason")->as_string() == reason) found.push_back(item);
    }
    return found;
  }

  // The `health` check with `id`.
  json::Value check(std::string_view id) {
    auto answer = health_answer(dir_.path(), *store_, nullptr);
    EXPECT_TRUE(answer.ok()) << answer.message();
    if (answer.ok()) {
      for (const json::Value& c : answer->find("checks")->items()) {
        if (c.find("id")->as_string() == id) return c;
      }
    }
    return json::Value();
  }
};

// Without the service, a sign-in whose renewal the provider refused, as the renewals recorded it in
// the data folder, still asks to be signed in again.
TEST_F(HealthReport, WithoutTheServiceASignInItsRenewalsFoundEndedNeedsTheUser) {
  SaveAccountRequest request;
  request.label = "a";
  request.provider = Provider::claude;
  request.kind = AccountKind::oauth;
  request.pool = "default";
  request.credential = sign_in("AT-a");
  request.credential.refresh_token = "RT-a";
  auto saved = save_account(*store_, request);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_TRUE(items_of("renewal_refused").empty());
  const std::string state = std::string(R"({")") + saved->id + R"(":")" + token_fingerprint("RT-a") + R"("})";
  ASSERT_TRUE(write_private_file((dir_.path() / kRenewalStateFile).string(), state).ok());
  const std::vector<json::Value> items = items_of("renewal_refused");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].find("account_id")->as_string(), saved->id);
}

TEST_F(HealthReport, AnOpenCeilingQuestionNeedsTheUser) {
  EXPECT_TRUE(items_of("ceiling_question").empty());
  EXPECT_EQ(json::write_value(*check("accounts").find("state")), R"("ok")");

  const int64_t now = clock_.unix_now_secs();
  ASSERT_TRUE(open_ceiling_question(dir_.path(), ChainScope::machine(), 500, now - 60, 5.2).ok());
  const auto items = items_of("ceiling_question");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::write_value(*items[0].find("since")), std::to_string(now - 60));
  const json::Value accounts = check("accounts");
  EXPECT_EQ(json::write_value(*accounts.find("state")), R"("warn")");
  EXPECT_EQ(json::write_value(*accounts.find("count")), "1");

  // A question of a group the store no longer has is not asked.
  std::filesystem::remove(dir_.path() / "spend.json");
  ASSERT_TRUE(open_ceiling_question(dir_.path(), ChainScope::project("gone"), 500, now - 60, 5.2).ok());
  EXPECT_TRUE(items_of("ceiling_question").empty());
}

TEST_F(HealthReport, RefusedBoardStartsShowWithThisComputersRoom) {
  EXPECT_TRUE(items_of("dispatch_refused").empty());
  const int64_t now = clock_.unix_now_secs();
  record_dispatch_refused(dir_.path(), "req-1", std::string("lane-a"), now - 30);

  // Without a fresh session list there is no capacity view: the four figures are null.
  auto items = items_of("dispatch_refused");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::write_value(*items[0].find("group")), R"("lane-a")");
  EXPECT_EQ(json::write_value(*items[0].find("count")), "1");
  for (const char* key : {"cap", "used", "board_share", "board_used"}) {
    ASSERT_NE(items[0].find(key), nullptr) << key;
    EXPECT_TRUE(items[0].find(key)->is_null()) << key;
  }

  // With one, the item carries the figures the capacity answer gives.
  {
    MutexLock built(session_list_build_lock());
    (void)list_nested_sessions(dir_.path(), now, clock_);
  }
  items = items_of("dispatch_refused");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].find("used")->is_integer()) << json::write_value(items[0]);
  auto health = health_answer(dir_.path(), *store_, nullptr);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(json::write_value(*items[0].find("used")), json::write_value(*health->find("pool")->find("used")));
}

TEST_F(HealthReport, LimitWaitsShowOnceTheyOutlastTheCoverageGrace) {
  const int64_t now = clock_.unix_now_secs();
  save_limit_waits(dir_.path(), {{.session = "young", .folder = "/w", .stop_at = now - 200, .since = now - 100},
                                 {.session = "old", .folder = "/w", .stop_at = now - 900, .since = now - 600}});
  struct Case {
    std::optional<uint32_t> grace_minutes;
    std::string sessions;
  };
  // Ten minutes by default; 0 stands for one minute; more than four hours is four hours.
  for (const Case& c : std::vector<Case>{{std::nullopt, R"(["old"])"}, {0, R"(["young","old"])"}, {1000, ""}}) {
    BalancingSettings settings;
    settings.coverage_grace_minutes = c.grace_minutes;
    ASSERT_TRUE(save_balancing_settings(dir_.path(), settings).ok());
    const auto items = items_of("limit_no_room");
    if (c.sessions.empty()) {
      EXPECT_TRUE(items.empty()) << json::write_value(items.front());
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::write_value(*items[0].find("session_ids")), c.sessions);
  }

  // A wait stamped at the far past has outlasted any grace.
  save_limit_waits(dir_.path(), {{.session = "ancient", .folder = "/w", .stop_at = now - 900,
                                  .since = std::numeric_limits<int64_t>::min()}});
  const auto items = items_of("limit_no_room");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::write_value(*items[0].find("session_ids")), R"(["ancient"])");
}

TEST_F(HealthReport, ASessionKnownByItsLaunchMarkerStillHoldsTheProxysOldToken) {
  // A `claude` in no bound folder and without a launch in its environment: only the session
  // marker of its launch's home names it.
  constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";
  const std::filesystem::path programs = dir_.path() / "programs";
  const std::filesystem::path home = dir_.path() / "homes" / "h1";
  std::filesystem::create_directories(programs);
  std::filesystem::create_directories(home);
  std::filesystem::copy_file("/bin/sleep", programs / "claude");
  ChildProcess claude({(programs / "claude").string(), "600"}, {});
  // Until the child has replaced itself it is no agent.
  while (platform::process_executable(static_cast<uint32_t>(claude.pid())) != programs / "claude") {
    std::this_thread::yield();
  }
  ASSERT_TRUE(write_launch_record(dir_.path(), kLaunch, json::Value::object({{"mode", json::Value::string("managed")}})).ok());
  ASSERT_TRUE(write_private_file((home / ".session.json").string(), std::string(R"({"launch_id":")") + kLaunch + R"("})").ok());
  ASSERT_TRUE(write_session_pid(home, claude.pid()).ok());
  const std::filesystem::path rotated = dir_.path() / "proxy-rotated.json";
  ASSERT_TRUE(write_private_file(rotated.string(), R"({"at":4000000000})").ok());

  const auto items = items_of("token_rotated");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::write_value(*items[0].find("sessions")),
            R"([{"agent":"claude-code","folder":")" + std::filesystem::current_path().string() + R"(","launch_id":")" +
                kLaunch + R"(","pid":)" + std::to_string(claude.pid()) + "}]");
  EXPECT_TRUE(std::filesystem::exists(rotated));
}

}  // namespace
}  // namespace lanternwick::testing
