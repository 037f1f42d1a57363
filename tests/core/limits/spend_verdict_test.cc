// The spend verdict's rules, one table of starts against ceilings and readings.
#include "core/limits/spend_verdict.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lanternwick {
namespace {

constexpr char kWorkflow[] = "wf_0123456789abcdef";
using Kind = SpendVerdict::Kind;

Ceiling ceiling(ChainScope scope, uint32_t cents) { return Ceiling{std::move(scope), cents, 1, std::nullopt}; }

KeyReading daily(double usage_daily, std::optional<double> usage = std::nullopt) {
  return KeyReading{std::nullopt, usage, usage_daily};
}

struct Case {
  const char* name;
  std::vector<Ceiling> ceilings;
  std::vector<TaskBaseline> baselines;
  FolderKey key;
  PaidKind paid;
  std::optional<KeyReading> reading;
  std::vector<std::optional<KeyReading>> others;
  Kind expected;
  uint32_t chosen_cents = 0;
};

TEST(SpendVerdict, FirstRuleThatApplies) {
  const FolderKey team{FolderKey::Kind::group, "team"};
  const FolderKey machine{FolderKey::Kind::machine, {}};
  const FolderKey none{};
  const auto m = ChainScope::machine();
  const auto wf = ChainScope::workflow(kWorkflow);
  const Case cases[] = {
      {"agent, no key, no ceiling", {}, {}, none, PaidKind::agent, std::nullopt, {}, Kind::spend_unread},
      {"agent, no key, machine ceiling", {ceiling(m, 500)}, {}, none, PaidKind::agent, std::nullopt, {}, Kind::spend_unknown},
      {"key, no ceiling", {}, {}, none, PaidKind::key, std::nullopt, {}, Kind::run},
      {"key, machine ceiling", {ceiling(m, 100)}, {}, none, PaidKind::key, std::nullopt, {}, Kind::spend_unknown},
      {"limit 0.49 exhausts without a ceiling", {}, {}, machine, PaidKind::agent, KeyReading{0.49, {}, {}}, {}, Kind::key_exhausted},
      {"limit 0.5 does not", {}, {}, machine, PaidKind::agent, KeyReading{0.5, {}, {}}, {}, Kind::run},
      {"limit NaN does not", {}, {}, machine, PaidKind::agent, KeyReading{std::nan(""), {}, {}}, {}, Kind::run},
      {"4.99 under 500 cents", {ceiling(m, 500)}, {}, machine, PaidKind::agent, daily(4.99), {}, Kind::run},
      {"5.00 under 500 cents", {ceiling(m, 500)}, {}, machine, PaidKind::agent, daily(5.0), {}, Kind::ceiling_reached, 500},
      {"machine counts the other keys", {ceiling(m, 500)}, {}, machine, PaidKind::agent, daily(3.0), {daily(2.0)},
       Kind::ceiling_reached, 500},
      {"a missing other reading is unknown", {ceiling(m, 500)}, {}, machine, PaidKind::agent, daily(1.0), {std::nullopt},
       Kind::spend_unknown},
      {"the fewest cents is named", {ceiling(ChainScope::project("team"), 300), ceiling(m, 200)}, {}, team,
       PaidKind::agent, daily(4.0), {}, Kind::ceiling_reached, 200},
      {"a group ceiling of another key does not cover", {ceiling(ChainScope::project("other"), 100)}, {}, team,
       PaidKind::agent, daily(4.0), {}, Kind::run},
      {"a group ceiling of a gone group does not cover", {ceiling(ChainScope::project("gone"), 100)}, {},
       FolderKey{FolderKey::Kind::group, "gone"}, PaidKind::agent, daily(4.0), {}, Kind::run},
      {"a task without a baseline has spent 0", {ceiling(wf, 100)}, {}, machine, PaidKind::agent, daily(0, 9.0), {},
       Kind::run},
      {"a task's spend is usage since its baseline", {ceiling(wf, 100)}, {{kWorkflow, "machine", 8.0, 1}}, machine,
       PaidKind::agent, daily(0, 9.0), {}, Kind::ceiling_reached, 100},
      {"a baseline of another key scope is unknown", {ceiling(wf, 100)}, {{kWorkflow, "team", 8.0, 1}}, machine,
       PaidKind::agent, daily(0, 9.0), {}, Kind::spend_unknown},
      {"a missing reading under a ceiling is unknown", {ceiling(wf, 100)}, {}, machine, PaidKind::agent, std::nullopt, {},
       Kind::spend_unknown},
  };
  Snapshot snapshot;
  snapshot.projects.push_back(Project{.pool = "team", .name = "Team"});
  snapshot.projects.push_back(Project{.pool = "other", .name = "Other"});
  for (const Case& c : cases) {
    SpendFile spend;
    spend.ceilings = c.ceilings;
    spend.baselines = c.baselines;
    SpendFacts facts{&spend, &snapshot, c.key, std::string(kWorkflow), c.paid, c.reading, c.others};
    const SpendVerdict verdict = decide_spend_verdict(facts);
    EXPECT_EQ(spend_verdict_word(verdict.kind), spend_verdict_word(c.expected)) << c.name;
    if (c.expected == Kind::ceiling_reached) {
      EXPECT_EQ(verdict.cents, c.chosen_cents) << c.name;
    }
  }
}

TEST(SpendVerdict, OnEqualCentsTheEarlierCeilingIsNamed) {
  Snapshot snapshot;
  snapshot.projects.push_back(Project{.pool = "team", .name = "Team"});
  SpendFile spend;
  spend.ceilings = {ceiling(ChainScope::project("team"), 200), ceiling(ChainScope::machine(), 200)};
  SpendFacts facts{&spend, &snapshot, {FolderKey::Kind::group, "team"}, std::nullopt, PaidKind::agent, daily(3.0), {}};
  EXPECT_EQ(decide_spend_verdict(facts).scope, ChainScope::project("team"));
}

TEST(SpendVerdict, OtherScopesFollowTheStartsKey) {
  Snapshot snapshot;
  snapshot.agent_keys = {AgentKey{"openrouter", "a", 1, std::nullopt, {}}, AgentKey{"zai", "z", 1, std::string("x"), {}},
                         AgentKey{"openrouter", "b", 1, std::string("team"), {}},
                         AgentKey{"openrouter", "c", 1, std::string("other"), {}}};
  using Scopes = std::vector<std::optional<std::string>>;
  EXPECT_EQ(other_openrouter_scopes(snapshot, {FolderKey::Kind::group, "team"}), (Scopes{std::nullopt, "other"}));
  EXPECT_EQ(other_openrouter_scopes(snapshot, {FolderKey::Kind::machine, {}}), (Scopes{"team", "other"}));
  EXPECT_TRUE(other_openrouter_scopes(snapshot, {}).empty());
}

}  // namespace
}  // namespace lanternwick
