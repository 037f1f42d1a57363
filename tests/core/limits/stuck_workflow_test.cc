// Which open workflows of the key vault are stuck on a limited account: the lease's saved account
// (by id or UUID form, a Kimi Code account for a Kimi lease), or the agent's own sign-in while no
// saved account of its family runs a session.
#include "core/limits/stuck_workflow.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/identifiers.h"
#include "core/sessions/dispatch_prompt.h"
#include "base/json/json_reader.h"
#include "core/sessions/launch_folder.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

json::Value parse(const std::string& text) { return json::read_strict(text).value(); }

class StuckWorkflow : public ::testing::Test {
 protected:
  StuckWorkflow() {
    snapshot_.accounts = {testing::account(1), testing::account(2, "default", Provider::codex),
                          testing::account(3, "default", Provider::codex), testing::account(4)};
    snapshot_.accounts[3].id = "plain-4";
    KimiAccount kimi;
    kimi.id = "kimi-9";
    snapshot_.kimi_accounts = {kimi};
    current_ = parse(R"({"codex":{"account_ids":[")" + id(2) + R"(",")" + id(3) + R"("]}})");
    inputs_.snapshot = &snapshot_;
    inputs_.limited_accounts = &limited_;
    inputs_.kimi_limited_accounts = &kimi_limited_;
    inputs_.current_accounts = &current_;
    inputs_.noted_recently = [this](const std::string& w) { return w == noted_; };
    inputs_.data_dir = dir_.path();
    inputs_.clock = &clock_;
  }
  std::optional<std::string> stuck(const std::string& entry) { return is_stuck_workflow(parse(entry), inputs_); }
  static std::string lease(const std::string& executor, const std::string& more = "") {
    return R"({"workflowId":"wf_1","lease":{"executor":)" + executor + "}" + more + "}";
  }

  testing::TempDir dir_;
  const Clock& clock_ = system_clock();
  Snapshot snapshot_;
  std::set<std::string> limited_{id(1), id(3), "kimi-9", "plain-4"};
  std::set<std::string> kimi_limited_;
  json::Value current_;
  std::string noted_;
  StuckInputs inputs_;
};

TEST_F(StuckWorkflow, FindsTheAccountTheLeaseRunsOn) {
  const std::string claude = R"({"provider":"claude","accountRef":")" + id(1) + R"("})";
  const struct {
    std::string entry;
    std::optional<std::string> stuck;
  } cases[] = {
      {lease(claude), id(1)},
      {lease(claude, R"(,"silentSeconds":7200,"pendingHandoff":null)"), id(1)},
      {lease(claude, R"(,"pendingHandoff":{})"), std::nullopt},
      {"[1]", std::nullopt},
      {R"({"workflowId":5,"lease":{"executor":)" + claude + "}}", std::nullopt},
      {lease(R"({"provider":"claude","accountRef":")" + account_reference("plain-4") + R"("})"), "plain-4"},
      // The provider is not compared with the account's.
      {lease(R"({"provider":"claude","accountRef":")" + id(3) + R"("})"), id(3)},
      // The short form a dispatch's prompt gives a UUID account names it too.
      {lease(R"({"provider":"claude","accountRef":")" + dispatch_account_reference(id(3)) + R"("})"), id(3)},
      {lease(R"({"provider":"codex","accountRef":")" + id(2) + R"("})"), std::nullopt},
      {lease(R"({"provider":"codex","accountRef":"nobody"})"), std::nullopt},
      {lease(R"({"provider":"Claude","accountRef":")" + id(1) + R"("})"), std::nullopt},
      {lease(R"({"accountRef":")" + id(1) + R"("})"), std::nullopt},
      // A Kimi lease is judged on the Kimi Code accounts only.
      {lease(R"({"provider":"kimi-code","accountRef":"kimi-9"})"), std::nullopt},
      {lease(R"({"provider":"kimi-code","accountRef":")" + id(1) + R"("})"), std::nullopt},
      // The agent's own sign-in: heard from within the hour, then the first limited id it holds.
      {lease(R"({"provider":"codex"})", R"(,"silentSeconds":3600)"), id(3)},
      {lease(R"({"provider":"openai"})", R"(,"silentSeconds":-5)"), id(3)},
      {lease(R"({"provider":"codex"})", R"(,"silentSeconds":3601)"), std::nullopt},
      {lease(R"({"provider":"codex"})", R"(,"silentSeconds":12.5)"), std::nullopt},
      {lease(R"({"provider":"codex"})", R"(,"silentSeconds":9223372036854775808)"), std::nullopt},
      {lease(R"({"provider":"codex"})"), std::nullopt},
      {lease(R"({"provider":"claude"})", R"(,"silentSeconds":1)"), std::nullopt},
      {R"({"workflowId":"wf_1","silentSeconds":1,"lease":{"executor":"codex"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stuck(c.entry), c.stuck) << c.entry;

  kimi_limited_.insert("kimi-9");
  EXPECT_EQ(stuck(lease(R"({"provider":"moonshot","accountRef":")" + account_reference("kimi-9") + R"("})")), "kimi-9");
  noted_ = "wf_1";
  EXPECT_EQ(stuck(lease(claude)), std::nullopt);
}

TEST_F(StuckWorkflow, TrustsTheOwnSignInOnlyWhileNoSavedAccountOfTheFamilyRuns) {
  const std::string own = lease(R"({"provider":"codex"})", R"(,"silentSeconds":10)");
  ASSERT_EQ(stuck(own), id(3));
  const fs::path homes = dir_ / "homes";
  const fs::path places[] = {homes / id(2), homes / (id(3) + ".run-0123456789ab"), dir_ / "runtimes" / "codex-1"};
  for (const fs::path& place : places) {
    fs::create_directories(place);
    {
      Result<LaunchReservation> held = reserve_launch(place, clock_);
      ASSERT_TRUE(held.ok()) << held.message();
      EXPECT_EQ(stuck(own), std::nullopt) << place;
    }
    EXPECT_EQ(stuck(own), id(3)) << place;
  }
  // A Claude session does not vouch for the Codex sign-in.
  fs::create_directories(homes / id(1));
  Result<LaunchReservation> claude = reserve_launch(homes / id(1), clock_);
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(stuck(own), id(3));
}

}  // namespace
}  // namespace lanternwick
