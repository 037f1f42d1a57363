#include "core/limits/fallback_routes.h"

#include <gtest/gtest.h>

#include "core/programs/program_lookup.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

Executor agent(std::string name, std::optional<std::string> account = std::nullopt,
               std::optional<std::string> key = std::nullopt) {
  return Executor{std::move(name), std::move(account), std::move(key)};
}

Account with_usage(Account a, std::optional<double> percent) {
  if (percent) a.usage = Usage{.used_percent = *percent};
  return a;
}

// The route or the refusal word of each executor, in order.
std::vector<std::string> outcomes(const Snapshot& s, const std::vector<Executor>& executors, const RouteContext& context,
                                  const std::optional<std::string>& excluded = std::nullopt,
                                  const std::set<std::string>& avoid = {},
                                  const std::optional<std::string>& folder = std::nullopt) {
  std::vector<std::string> out;
  for (const ExecutorRoute& r : agent_fallback_routes(s, executors, excluded, context, avoid, {}, folder)) {
    out.push_back(r.route ? *r.route : r.reason);
  }
  return out;
}

TEST(FallbackRoutes, RefusalsComeInTheirOrder) {
  Snapshot s;
  s.accounts = {account(1)};
  RouteContext context;
  EXPECT_EQ(outcomes(s, {agent("cursor-cli"), agent("claude-code")}, context),
            (std::vector<std::string>{"agent_not_automatic_yet", id(1)}));
  context.permission_mode_bound = true;
  EXPECT_EQ(outcomes(s, {agent("kimi-code"), agent("claude-code")}, context),
            (std::vector<std::string>{"permission_mode", id(1)}));
  context.disabled_agents = {"kimi-code"};
  EXPECT_EQ(outcomes(s, {agent("kimi-code")}, context), std::vector<std::string>{"agent_disabled"});
  context = {};
  context.subscriptions_only = true;
  EXPECT_EQ(outcomes(s, {agent("hermes"), agent("codex", std::nullopt, "a/b/C")}, context),
            (std::vector<std::string>{"subscriptions_only", "subscriptions_only"}));
  context = {};
  context.missing_agents = {"claude-code"};
  EXPECT_EQ(outcomes(s, {agent("claude-code")}, context), std::vector<std::string>{"not_installed"});
}

TEST(FallbackRoutes, AccountChoice) {
  Snapshot s;
  s.accounts = {with_usage(account(1, "default", Provider::codex), 40.0),
                with_usage(account(2, "default", Provider::codex), 40.0),
                with_usage(account(3), std::nullopt), with_usage(account(4), 99.0)};
  RouteContext context;
  EXPECT_EQ(outcomes(s, {agent("codex"), agent("claude-code")}, context), (std::vector<std::string>{id(1), id(4)}))
      << "earlier on a tie; no reading counts as 1000";
  context.require_known_usage = true;
  EXPECT_EQ(outcomes(s, {agent("claude-code", id(3))}, context), std::vector<std::string>{"quota_unknown"});
  context = {};
  EXPECT_EQ(outcomes(s, {agent("claude-code", id(9))}, context), std::vector<std::string>{"no_usable_account"});
  EXPECT_EQ(outcomes(s, {agent("codex")}, context, id(1), {id(2)}), std::vector<std::string>{"no_usable_account"});

  // The same provider identity as the account being replaced is never chosen.
  s.accounts[0].identity = "person";
  s.accounts[1].identity = "person";
  EXPECT_EQ(outcomes(s, {agent("codex")}, context, id(1)), std::vector<std::string>{"no_usable_account"});

  // Given to an agent, switched off, or a Claude API key: not a candidate.
  s.assigned_to = {{id(4), "agent"}};
  s.accounts[2].enabled = false;
  EXPECT_EQ(outcomes(s, {agent("claude-code")}, context), std::vector<std::string>{"no_usable_account"});
  s.accounts.push_back(account(5, "default", Provider::claude, AccountKind::api_key));
  EXPECT_EQ(outcomes(s, {agent("claude-code")}, context), std::vector<std::string>{"no_usable_account"});

  // A Codex API-key account serves outside subscriptions-only groups only.
  s.accounts = {account(6, "default", Provider::codex, AccountKind::api_key)};
  EXPECT_EQ(outcomes(s, {agent("codex")}, context), std::vector<std::string>{id(6)});
  context.subscriptions_only = true;
  EXPECT_EQ(outcomes(s, {agent("codex")}, context), std::vector<std::string>{"no_usable_account"});
}

// With the start's folder, an account serves only where the organization rules let it launch:
// an isolated organization's folder takes its own seat, and its seat stays out of other folders.
TEST(FallbackRoutes, TheFolderKeepsIsolatedOrganizationsApart) {
  Snapshot s;
  s.organizations = {Organization{id(900), "Iso", {}, {}, 5, {}}};
  s.isolated_organizations = {id(900)};
  s.projects = {group("iso", "/work/iso")};
  s.projects[0].organizations = {id(900)};
  s.accounts = {with_usage(account(1, "default"), 10.0), with_usage(account(2, "iso"), 50.0)};
  s.memberships[id(2)] = id(900);
  const RouteContext context;
  EXPECT_EQ(outcomes(s, {agent("claude-code")}, context), std::vector<std::string>{id(1)});
  EXPECT_EQ(outcomes(s, {agent("claude-code")}, context, std::nullopt, {}, "/work/iso/src"),
            std::vector<std::string>{id(2)});
  EXPECT_EQ(outcomes(s, {agent("claude-code", id(2))}, context, std::nullopt, {}, "/work/open"),
            std::vector<std::string>{"no_usable_account"});
}

TEST(FallbackRoutes, HermesOpenCodeAndKimiCode) {
  Snapshot s;
  RouteContext context;
  context.hermes_ready = true;
  EXPECT_EQ(outcomes(s, {agent("hermes"), agent("opencode"), agent("hermes", id(1))}, context),
            (std::vector<std::string>{"hermes", "no_usable_account", "agent_not_automatic_yet"}));
  EXPECT_EQ(outcomes(s, {agent("hermes")}, context, std::string("hermes")),
            std::vector<std::string>{"no_usable_account"});

  context.kimi_account_ids = {"k1", "k2", "k3"};
  EXPECT_EQ(outcomes(s, {agent("kimi-code", "k9"), agent("kimi-code", std::nullopt, "a/b/C"), agent("kimi-code")},
                     context),
            (std::vector<std::string>{"agent_not_automatic_yet", "agent_not_automatic_yet", "no_usable_account"}))
      << "without the usable test no Kimi Code account serves";
  context.kimi_usable = [](const std::string& id) { return id != "k1"; };
  context.kimi_used_percent = [](const std::string& id) { return id == "k3" ? 20.0 : 1000.0; };
  EXPECT_EQ(outcomes(s, {agent("kimi-code"), agent("kimi-code", "k2")}, context),
            (std::vector<std::string>{"k3", "k2"}));
  context.require_known_usage = true;
  EXPECT_EQ(outcomes(s, {agent("kimi-code", "k2")}, context), std::vector<std::string>{"quota_unknown"});
}

TEST_F(StoreTest, AMissingHermesIsToldWhereToGetIt) {
  open();
  ScopedEnv path("PATH", dir_.path().string());
  ScopedEnv home("HOME", dir_.path().string());
  if (find_program("hermes")) GTEST_SKIP() << "Hermes is installed in a system folder here";
  EXPECT_EQ(hermes_missing(*store_),
            "Hermes is not installed. Install it from hermes-agent.nousresearch.com, then try again.");
}

}  // namespace
}  // namespace lanternwick::testing
