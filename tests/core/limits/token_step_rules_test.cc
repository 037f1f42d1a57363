#include "core/limits/token_step_rules.h"

#include <gtest/gtest.h>

#include "core/accounts/agent_keys.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

TEST(TokenStepThreshold, SettingsThenMachineCappedAtFiftyDollars) {
  EXPECT_EQ(token_step_threshold(10'000, std::nullopt), 50'000'000u);
  EXPECT_EQ(token_step_threshold(100, 300), 1'000'000u) << "the settings win over the machine";
  EXPECT_EQ(token_step_threshold(std::nullopt, std::nullopt), 50'000'000u);
  EXPECT_EQ(token_step_threshold(std::nullopt, 300), 3'000'000u);
  EXPECT_EQ(token_step_threshold(0, std::nullopt), 0u);
  EXPECT_EQ(token_step_threshold(std::nullopt, 4'294'967'295u), 50'000'000u);
}

TEST(TokenStepThreshold, MachineCeilingOfSpendFile) {
  EXPECT_EQ(machine_ceiling_cents(R"({"ceilings":[{"scope":{"kind":"project","pool":"p"},"cents":5},
                                                  {"scope":{"kind":"machine"},"cents":-1},
                                                  {"scope":{"kind":"machine"},"cents":4294967296},
                                                  {"scope":{"kind":"machine"},"cents":300},
                                                  {"scope":{"kind":"machine"},"cents":700}]})"),
            300u);
  for (const char* none : {R"({"ceilings":[{"scope":{"kind":"project","pool":"p"},"cents":5}]})",
                           R"({"ceilings":{}})", R"({})", "broken"}) {
    EXPECT_EQ(machine_ceiling_cents(none), std::nullopt) << none;
  }
}

TEST(TokenStepCandidates, PaidModelThenFallback) {
  const std::string body = R"({"model":"claude-opus","messages":[]})";
  struct Case {
    std::optional<std::string> setting;
    std::vector<std::string> sent;
  } cases[] = {
      {std::nullopt, {kDefaultPaidModel, kFallbackPaidModel}},
      {"KeeP", {kDefaultPaidModel, kFallbackPaidModel}},
      {"my-Claude-clone", {kDefaultPaidModel, kFallbackPaidModel}},
      {"anthropic/x", {kDefaultPaidModel, kFallbackPaidModel}},
      {"openai/gpt-x", {"openai/gpt-x", kFallbackPaidModel}},
      {kFallbackPaidModel, {kFallbackPaidModel}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    for (const PaidRequest& candidate : token_step_candidates(body, c.setting)) {
      ASSERT_TRUE(candidate.body);
      sent.push_back(*candidate.model_sent);
    }
    EXPECT_EQ(sent, c.sent) << c.setting.value_or("(none)");
  }
  auto unusable = token_step_candidates(R"({"model":1})", std::nullopt);
  ASSERT_EQ(unusable.size(), 1u) << "no second candidate after a body that cannot be rewritten";
  EXPECT_FALSE(unusable.front().body);
}

class OpenRouterKeys : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  s.projects = {testing::group("team", "/src/team"), testing::group("solo", "/src/solo")};
                }).ok());
  }
};

TEST_F(OpenRouterKeys, GroupKeyThenMachineKeyUnlessOwnKeyOnly) {
  OpenRouterKeyCache cache;
  EXPECT_EQ(find_openrouter_key(*store_, "team", {}, cache), std::nullopt);
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-machine", std::nullopt).ok());
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::string("team"), "sk-or-team", std::nullopt).ok());
  EXPECT_EQ(find_openrouter_key(*store_, "team", {}, cache), "sk-or-team");
  EXPECT_EQ(find_openrouter_key(*store_, "solo", {}, cache), "sk-or-machine");
  EXPECT_EQ(find_openrouter_key(*store_, "solo", {"solo"}, cache), std::nullopt);
  EXPECT_EQ(find_openrouter_key(*store_, "team", {"team"}, cache), "sk-or-team");
}

TEST_F(OpenRouterKeys, CachedSecretUntilTheCacheIsEmptied) {
  OpenRouterKeyCache cache;
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-first", std::nullopt).ok());
  EXPECT_EQ(find_openrouter_key(*store_, "solo", {}, cache), "sk-or-first");
  vault_->fail_reads = true;
  EXPECT_EQ(find_openrouter_key(*store_, "solo", {}, cache), "sk-or-first") << "read from the cache";
  cache.clear();
  EXPECT_EQ(find_openrouter_key(*store_, "solo", {}, cache), std::nullopt) << "a failed read gives no key";
}

}  // namespace
}  // namespace lanternwick
