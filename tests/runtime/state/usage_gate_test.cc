#include "runtime/state/usage_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
constexpr int64_t T = 1'700'000'000;

class UsageGateTest : public ::testing::Test {
 protected:
  UsageGateTest() { EXPECT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"})); }
  fs::path holds() const { return dir_.path() / kUsageHoldsFile; }
  fs::path provider_holds() const { return dir_.path() / kUsageProviderHoldsFile; }
  void put(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, fs::perms(0600));
  }
  std::string read(const fs::path& file) const { return testing::TempDir::read(file); }
  std::string log() const { return testing::TempDir::read(dir_.path() / "logs/lanternwick.log"); }
  std::shared_ptr<UsageGate> load(int64_t now) { return load_usage_holds(holds(), now, &log_); }

  testing::TempDir dir_;
  ManualClock clock_;
  EventLog log_{clock_};
};

Credential credential(std::string token, std::optional<int64_t> expires_at = std::nullopt) {
  Credential c;
  c.access_token = std::move(token);
  c.expires_at = expires_at;
  return c;
}

TEST_F(UsageGateTest, ProviderStrikesLengthenCloseRateLimitsAndNeverShortenAnActiveHold) {
  auto gate = load(T);
  UsageBudget& budget = gate->budget();
  EXPECT_FALSE(fs::exists(provider_holds()));
  struct Step {
    int64_t at;
    bool has_retry;
    int64_t retry;
    int64_t until;
    uint32_t strikes;
  };
  const Step steps[] = {
      {T, false, 0, T + 900, 1},
      {T + 1000, false, 0, T + 1000 + 1800, 2},       // 100 s after a 900 s hold ended
      {T + 5000, false, 0, T + 5000 + 900, 1},        // 2200 s after an 1800 s hold ended
      {T + 5100, true, 86'400, T + 5100 + 86'400, 1},  // still active: strikes stay
      {T + 5200, false, 0, T + 5100 + 86'400, 1},     // an active hold is never shortened
      {T + 200'000, true, 864'000, T + 200'000 + kLongestHold, 1},
  };
  for (const auto& step : steps) {
    budget.hold_provider("claude", step.at, step.has_retry, step.retry);
    const ProviderHold hold = budget.provider_holds().at("claude");
    EXPECT_EQ(hold.until, step.until) << step.at;
    EXPECT_EQ(hold.strikes, step.strikes) << step.at;
    EXPECT_EQ(hold.recorded_at, step.at);
  }
  EXPECT_TRUE(budget.lookup("claude", T + 200'001));
  EXPECT_FALSE(budget.lookup("codex", T + 200'001));

  // An answer to a request sent before the hold was recorded leaves it; a later one ends it.
  budget.end_provider_hold("claude", T + 200'000);
  EXPECT_TRUE(budget.provider_holds().contains("claude"));
  budget.end_provider_hold("claude", T + 200'001);
  EXPECT_FALSE(budget.provider_holds().contains("claude"));
  EXPECT_EQ(read(provider_holds()), R"({"version":1,"providers":{}})");
}

TEST_F(UsageGateTest, HoldsSurviveARestartAndLoadingDropsWhatIsOfNoUse) {
  {
    auto gate = load(T);
    gate->budget().hold_provider("codex", T, true, 120);
    gate->hold_account_usage("a1", credential("tok"), T, T + 120);
  }
  EXPECT_EQ(read(provider_holds()), R"({"version":1,"providers":{"codex":{"until":)" + std::to_string(T + 900) +
                                        R"(,"recorded_at":)" + std::to_string(T) + R"(,"strikes":1}}})");
  EXPECT_EQ((fs::status(holds()).permissions() & fs::perms::all), fs::perms(0600));
  auto again = load(T + 60);
  EXPECT_TRUE(again->budget().lookup("codex", T + 60));
  EXPECT_TRUE(again->usage_hold_active_for("a1", credential("tok"), T + 60));
  EXPECT_EQ(again->recent_usage_holds(T + 60), std::set<std::string>{"a1"});

  // An ended hold is dropped and the file rewritten at once; ten days are cut to seven. A
  // provider hold recorded eight days ago that still runs two more days is kept, cut to seven
  // days and so over, yet it still counts as the rate limit just before the next one.
  const std::string ten_days = std::to_string(T + 864'000);
  put(holds(), R"({"version":1,"holds":{"gone":{"not_before":)" + std::to_string(T + 10) + R"(,"recorded_at":)" +
                   std::to_string(T) + R"(,"credential":"x"},"long":{"not_before":)" + ten_days +
                   R"(,"recorded_at":)" + std::to_string(T) + R"(,"credential":"y"}}})");
  put(provider_holds(), R"({"version":1,"providers":{"kimi":{"until":)" + ten_days + R"(,"recorded_at":)" +
                            std::to_string(T) + R"(,"strikes":1},"claude":{"until":)" + ten_days +
                            R"(,"recorded_at":)" + std::to_string(T) + R"(,"strikes":2},"codex":{"until":)" +
                            std::to_string(T + 100 + 172'800) + R"(,"recorded_at":)" +
                            std::to_string(T + 100 - 691'200) + R"(,"strikes":3}}})");
  auto loaded = load(T + 100);
  EXPECT_EQ(loaded->holds().size(), 1u);
  EXPECT_EQ(loaded->holds().at("long").not_before, T + kLongestHold);
  EXPECT_EQ(read(holds()).find("gone"), std::string::npos);
  EXPECT_EQ(loaded->budget().provider_holds().size(), 2u);
  EXPECT_EQ(loaded->budget().provider_holds().at("claude").until, T + kLongestHold);
  EXPECT_EQ(loaded->budget().provider_holds().at("codex").until, T + 100 - 86'400);
  EXPECT_NE(read(provider_holds()).find("kimi"), std::string::npos);  // not rewritten by a load
  EXPECT_FALSE(loaded->budget().lookup("codex", T + 100));
  loaded->budget().hold_provider("codex", T + 100, false, 0);
  EXPECT_EQ(loaded->budget().provider_holds().at("codex"), (ProviderHold{T + 100 + 3600, T + 100, 4}));
}

TEST_F(UsageGateTest, UnreadableFilesGiveNoHoldsAndStayUntouched) {
  const std::string extra_key = R"({"version":1,"holds":{"a":{"not_before":9999999999,"recorded_at":1,"credential":"c","x":1}}})";
  const std::string version_two = R"({"version":2,"providers":{}})";
  put(holds(), extra_key);
  put(provider_holds(), version_two);
  auto gate = load(T);
  EXPECT_TRUE(gate->holds().empty());
  EXPECT_TRUE(gate->budget().provider_holds().empty());
  EXPECT_EQ(read(holds()), extra_key);
  EXPECT_EQ(read(provider_holds()), version_two);
  EXPECT_NE(log().find(R"("event":"usage_holds_unreadable","outcome":"ignored")"), std::string::npos) << log();
  EXPECT_NE(log().find(R"("event":"usage_holds_unreadable","outcome":"provider")"), std::string::npos) << log();
}

TEST_F(UsageGateTest, AccountHoldEndsWithANewSignInOrTimeAndRecentHoldsLastAnHour) {
  auto gate = load(T);
  gate->hold_account_usage("a", credential("tok", T + 3600), T, T + 100);
  EXPECT_TRUE(gate->usage_hold_active_for("a", credential("tok", T + 3600), T + 50));
  EXPECT_TRUE(gate->usage_hold_active("a", T + 50));
  // A renewed sign-in (same token, new expiry) ends the hold and the file follows.
  EXPECT_FALSE(gate->usage_hold_active_for("a", credential("tok", T + 7200), T + 50));
  EXPECT_FALSE(gate->has_usage_hold("a"));
  EXPECT_EQ(read(holds()), R"({"version":1,"holds":{}})");

  gate->hold_account_usage("a", credential("tok"), T, T + 100);
  gate->hold_account_usage("b", credential("other"), T + 200, T + 300);  // drops a's ended hold
  EXPECT_FALSE(gate->has_usage_hold("a"));
  EXPECT_EQ(gate->recent_usage_holds(T + 3599), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(gate->recent_usage_holds(T + 3600), std::set<std::string>{"b"});
}

TEST_F(UsageGateTest, PacingSpendsTheBucketAndLetsPeopleOverdrawFurther) {
  auto gate = load(T);
  UsageBudget& b = gate->budget();
  using K = UsageCheckKind;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.pace("claude", K::scheduled, T), std::nullopt) << i;
  EXPECT_EQ(b.pace("claude", K::scheduled, T), std::string(kUsagePaced));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.pace("claude", K::requested, T), std::nullopt) << i;
  EXPECT_EQ(b.pace("claude", K::requested, T), std::string(kUsagePaced));
  EXPECT_EQ(b.bucket("claude"), (PacingBucket{-120, T}));
  // A refused check stores the refill but spends nothing; 150 s after the last spend one passes.
  EXPECT_EQ(b.pace("claude", K::scheduled, T + 149), std::string(kUsagePaced));
  EXPECT_EQ(b.bucket("claude"), (PacingBucket{29, T + 149}));
  EXPECT_EQ(b.pace("claude", K::scheduled, T + 150), std::nullopt);

  // Confirm checks once a minute; a scheduled check needs a free permit; a hold refuses all.
  EXPECT_EQ(b.pace("codex", K::confirm, T), std::nullopt);
  EXPECT_EQ(b.pace("codex", K::confirm, T + 59), std::string(kUsagePaced));
  EXPECT_TRUE(b.confirm_allowed("codex", T + 60));
  auto p1 = b.permits("codex")->try_acquire();
  auto p2 = b.permits("codex")->try_acquire();
  EXPECT_EQ(b.pace("codex", K::scheduled, T + 60), std::string(kUsagePaced));
  EXPECT_EQ(b.pace("codex", K::requested, T + 60), std::nullopt);
  b.hold_provider("codex", T + 60, false, 0);
  const auto before = b.bucket("codex");
  for (K kind : {K::scheduled, K::requested, K::confirm}) {
    EXPECT_EQ(b.pace("codex", kind, T + 61), std::string(kUsageRateLimited));
  }
  EXPECT_EQ(b.bucket("codex"), before);
}

}  // namespace
}  // namespace lanternwick
