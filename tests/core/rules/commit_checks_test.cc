#include "core/rules/commit_checks.h"

#include <functional>

#include "core/rules/group_table.h"
#include "core/rules/record_validators.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

const std::string kSenderKey = std::string(42, 'K') + "E=";

// A valid snapshot with two accounts in group "team", one in "default", and the records the
// cases below break one at a time.
Snapshot base() {
  Snapshot s;
  s.accounts = {account(1, "team"), account(2, "team"), account(3)};
  s.projects = {group("team", "/work/team")};
  s.routes["claude:team"] = id(1);
  s.policies = {RotationPolicy{Provider::claude, "team", "managed", true, 90, 10, 0, 300, std::nullopt}};
  s.events = {Event{5, "account_added", id(1), "success"}};
  return s;
}

struct Case {
  std::string name;
  std::function<void(Snapshot&)> change;
  std::string message;  // empty: passes
};

TEST(CommitChecks, OneSnapshotOnItsOwn) {
  const std::string account_meta = "Invalid account metadata";
  const std::vector<Case> cases = {
      {"the base passes", [](Snapshot&) {}, ""},
      {"256 accounts pass",
       [](Snapshot& s) {
         for (int n = 4; n <= 256; ++n) s.accounts.push_back(account(n));
       },
       ""},
      {"257 accounts fail",
       [](Snapshot& s) {
         for (int n = 4; n <= 257; ++n) s.accounts.push_back(account(n));
       },
       "Invalid metadata bounds"},
      {"257 events fail", [](Snapshot& s) { s.events.resize(257, s.events[0]); }, "Invalid metadata bounds"},
      {"an upper-case account id", [](Snapshot& s) { s.accounts[2].id = "00000000-0000-4000-8000-00000000000A"; },
       account_meta},
      {"an id without hyphens", [](Snapshot& s) { s.accounts[2].id = "00000000000040008000000000000003"; }, account_meta},
      {"a repeated id", [](Snapshot& s) { s.accounts[2].id = id(2); }, account_meta},
      {"a label of 80 bytes", [](Snapshot& s) { s.accounts[2].label = std::string(80, 'a'); }, ""},
      {"a label of 81 bytes", [](Snapshot& s) { s.accounts[2].label = std::string(81, 'a'); }, account_meta},
      {"a label of spaces", [](Snapshot& s) { s.accounts[2].label = "   "; }, account_meta},
      {"a Codex setup token", [](Snapshot& s) {
         s.accounts[2].provider = Provider::codex;
         s.accounts[2].kind = AccountKind::setup_token;
       }, account_meta},
      {"a Claude setup token", [](Snapshot& s) { s.accounts[2].kind = AccountKind::setup_token; }, ""},
      {"usage percent other than its highest window",
       [](Snapshot& s) {
         s.accounts[2].usage = Usage{{{"five_hour", 35, {}}, {"seven_day", 12, {}}}, 40, 10, {}, "provider"};
       },
       account_meta},
      {"health next check at its check", [](Snapshot& s) { s.accounts[2].usage_health = UsageHealth{"ok", 10, 10}; }, ""},
      {"health next check before its check", [](Snapshot& s) { s.accounts[2].usage_health = UsageHealth{"ok", 10, 9}; },
       account_meta},
      {"two enabled Claude CLI policies",
       [](Snapshot& s) {
         s.policies.push_back(RotationPolicy{Provider::claude, "team", "claude_cli", true, 90, 10, 0, 300, {}});
         s.policies.push_back(RotationPolicy{Provider::claude, "default", "claude_cli", true, 90, 10, 0, 300, {}});
       },
       "Disable the existing Claude CLI rotation policy before enabling another pool."},
      {"one of them disabled",
       [](Snapshot& s) {
         s.policies.push_back(RotationPolicy{Provider::claude, "team", "claude_cli", true, 90, 10, 0, 300, {}});
         s.policies.push_back(RotationPolicy{Provider::claude, "default", "claude_cli", false, 90, 10, 0, 300, {}});
       },
       ""},
      {"a duplicate policy even when disabled",
       [](Snapshot& s) {
         s.policies.push_back(s.policies[0]);
         s.policies.back().enabled = false;
       },
       "Duplicate rotation policy"},
      {"a rule expiring as it is made",
       [](Snapshot& s) { s.rules = {ProjectRule{"/work/team", Provider::claude, id(1), "managed", true, 5, 5}}; },
       "Invalid project rule metadata"},
      {"a rule path without a slash",
       [](Snapshot& s) { s.rules = {ProjectRule{"work", Provider::claude, id(1), "managed", true, 5, {}}}; },
       "Invalid project rule metadata"},
      {"a Claude CLI rule for Codex",
       [](Snapshot& s) {
         s.accounts[2].provider = Provider::codex;
         s.rules = {ProjectRule{"/w", Provider::codex, id(3), "claude_cli", true, 5, {}}};
       },
       "Invalid project rule metadata"},
      {"a rule naming an account of the other provider",
       [](Snapshot& s) { s.rules = {ProjectRule{"/w", Provider::codex, id(1), "managed", true, 5, {}}}; },
       "Invalid project rule metadata"},
      {"a chain of nine executors",
       [](Snapshot& s) { s.chains = {Chain{ChainScope::machine(), std::vector<Executor>(9, Executor{"codex", {}, {}}), 5}}; },
       "Invalid fallback chain metadata"},
      {"two machine chains",
       [](Snapshot& s) {
         s.chains = {Chain{ChainScope::machine(), {Executor{"codex", {}, {}}}, 5},
                     Chain{ChainScope::machine(), {Executor{"codex", {}, {}}}, 5}};
       },
       "Invalid fallback chain metadata"},
      {"a workflow id with an upper-case digit",
       [](Snapshot& s) {
         s.chains = {Chain{ChainScope::workflow("wf_0123456789abcdeF"), {Executor{"codex", {}, {}}}, 5}};
       },
       "Invalid fallback chain metadata"},
      {"an executor the executor check refuses",
       [](Snapshot& s) { s.chains = {Chain{ChainScope::machine(), {Executor{"Codex", {}, {}}}, 5}}; },
       "Invalid fallback chain metadata"},
      {"subscriptions only naming the pay-per-token group",
       [](Snapshot& s) {
         Project tokens = group("tokens", "/t");
         tokens.folders.clear();
         tokens.tokens = true;
         s.projects.push_back(tokens);
         s.subscriptions_only = {"tokens"};
       },
       "Invalid fallback chain metadata"},
      {"an agent key for the default pool",
       [](Snapshot& s) { s.agent_keys = {AgentKey{"zai", id(50), 5, "default", {}}}; }, "Invalid agent key metadata"},
      {"two OpenRouter keys without a pool",
       [](Snapshot& s) {
         s.agent_keys = {AgentKey{"openrouter", id(50), 5, {}, {}}, AgentKey{"openrouter", id(51), 5, {}, {}}};
       },
       "Invalid agent key metadata"},
      {"an agent key with an account's id",
       [](Snapshot& s) { s.agent_keys = {AgentKey{"zai", id(1), 5, {}, {}}}; }, "Invalid agent key metadata"},
      {"a Kimi Code region of another word",
       [](Snapshot& s) { s.kimi_accounts = {KimiAccount{id(60), "k", "Global", 5, {}, {}, {}}}; },
       "Invalid Kimi Code account metadata"},
      {"a Kimi Code nickname with a trailing space",
       [](Snapshot& s) { s.kimi_accounts = {KimiAccount{id(60), "k", "global", 5, "nick ", {}, {}}}; },
       "Invalid Kimi Code account metadata"},
      {"a Kimi Code move to a 256-byte machine",
       [](Snapshot& s) {
         s.kimi_accounts = {KimiAccount{id(60), "k", "global", 5, {}, {}, KimiMoved{std::string(256, 'm'), {}, {}, {}, 5}}};
       },
       "Invalid Kimi Code account metadata"},
      {"a machine name beginning with a hyphen",
       [](Snapshot& s) { s.machines = {Machine{"machine_studio", "-studio", {}, {}, 5}}; }, "Invalid machine metadata"},
      {"two aliases differing only in case",
       [](Snapshot& s) { s.machines = {Machine{"machine_studio", "studio", {}, {"Mac", "mac"}, 5}}; },
       "Invalid machine metadata"},
      {"the same alias on two machines",
       [](Snapshot& s) {
         s.machines = {Machine{"machine_studio", "studio", {}, {"mac"}, 5}, Machine{"machine_air", "air", {}, {"mac"}, 5}};
       },
       ""},
      {"a group named like a machine group",
       [](Snapshot& s) { s.projects.push_back(group("machine_x", "/m")); }, "Invalid machine metadata"},
      {"an account in a machine group not marked elsewhere",
       [](Snapshot& s) {
         s.machines = {Machine{"machine_studio", "studio", {}, {}, 5}};
         s.accounts[2].pool = "machine_studio";
       },
       "Invalid machine metadata"},
      {"a delegation purged but not ended",
       [](Snapshot& s) { s.delegated[id(1)] = Delegation{kSenderKey, {}, "team", 1, 2, {}, 3}; },
       account_meta},
      {"a delegation whose lease ends as it starts",
       [](Snapshot& s) { s.delegated[id(1)] = Delegation{kSenderKey, {}, "team", 2, 2, {}, {}}; },
       account_meta},
      {"a delegation out of 0 hours",
       [](Snapshot& s) { s.delegated_out[id(1)] = DelegatedOut{"ab-12", 0, kSenderKey, {}}; }, account_meta},
      {"a delegation out of 721 hours",
       [](Snapshot& s) { s.delegated_out[id(1)] = DelegatedOut{"ab-12", 721, kSenderKey, {}}; }, account_meta},
      {"a delegation out of 720 hours",
       [](Snapshot& s) { s.delegated_out[id(1)] = DelegatedOut{"ab-12", 720, kSenderKey, {}}; }, ""},
      // The last digit's unused bits are set: no strict reading gives the key's 32 bytes.
      {"a delegation out whose key has stray bits",
       [](Snapshot& s) { s.delegated_out[id(1)] = DelegatedOut{"ab-12", 720, std::string(43, 'K') + "=", {}}; },
       account_meta},
      {"a delegation", [](Snapshot& s) { s.delegated[id(1)] = Delegation{kSenderKey, {}, "team", 1, 2, {}, {}}; }, ""},
      {"a delegation whose key has stray bits",
       [](Snapshot& s) { s.delegated[id(1)] = Delegation{std::string(42, 'K') + "F=", {}, "team", 1, 2, {}, {}}; },
       account_meta},
      {"a location of an account not elsewhere", [](Snapshot& s) { s.locations[id(3)] = "studio"; }, account_meta},
      {"an assignment of an account elsewhere",
       [](Snapshot& s) {
         s.accounts[2].enabled = false;
         s.elsewhere[id(3)] = 5;
         s.assigned_to[id(3)] = "helper";
       },
       account_meta},
      {"an assignment of 121 characters", [](Snapshot& s) { s.assigned_to[id(3)] = std::string(121, 'a'); },
       account_meta},
      {"a route to a disabled account", [](Snapshot& s) { s.accounts[0].enabled = false; }, "Invalid route metadata"},
      {"a route to a group the account does not serve", [](Snapshot& s) { s.routes["claude:default"] = id(1); },
       "Invalid route metadata"},
      {"an event at 0", [](Snapshot& s) { s.events[0].at = 0; }, "Invalid event metadata"},
      {"an event of an unknown pair", [](Snapshot& s) { s.events[0].detail = "2xx"; }, "Invalid event metadata"},
      {"a group without folders", [](Snapshot& s) { s.projects[0].folders.clear(); }, "Invalid project metadata"},
      {"nested folders of two groups",
       [](Snapshot& s) { s.projects.push_back(group("inner", "/work/team/inner")); }, "Invalid project metadata"},
      {"equal folders of two groups", [](Snapshot& s) { s.projects.push_back(group("twin", "/work/team")); }, ""},
      {"65 groups",
       [](Snapshot& s) {
         for (int n = 0; n < 64; ++n) s.projects.push_back(group("g" + std::to_string(n), "/g" + std::to_string(n)));
       },
       "Invalid metadata bounds"},
      // Past the 64 groups, a default list that is too long is broken project metadata.
      {"257 default_shared entries", [](Snapshot& s) { s.default_shared.assign(257, id(3)); },
       "Invalid project metadata"},
      {"257 default_lent entries", [](Snapshot& s) { s.default_lent.assign(257, id(1)); }, "Invalid project metadata"},
      {"a non-key account in the pay-per-token group",
       [](Snapshot& s) {
         s.projects[0].tokens = true;
         s.routes.clear();
       },
       "Only a Claude API key can be in the pay-per-token group. Put this account in another group."},
      // Every account of the group is judged a key before any of them is judged shared.
      {"a shared key before a non-key in the pay-per-token group",
       [](Snapshot& s) {
         Project tokens = group("tokens", "/t");
         tokens.tokens = true;
         s.projects.push_back(tokens);
         s.accounts.push_back(account(10, "tokens", Provider::claude, AccountKind::api_key));
         s.accounts.push_back(account(11, "tokens", Provider::codex));
         s.projects[0].shared_accounts = {id(10)};
       },
       "Only a Claude API key can be in the pay-per-token group. Put this account in another group."},
  };
  for (const auto& c : cases) {
    Snapshot s = base();
    c.change(s);
    Status status = check_policy_changes(s);
    EXPECT_EQ(status.ok() ? "" : status.message(), c.message) << c.name;
  }
}

TEST(CommitChecks, TheGroupTable) {
  const std::string invalid = "Invalid project metadata";
  auto tokens_group = [](Snapshot& s, std::string pool) {
    Project tokens = group(std::move(pool), "/t");
    tokens.folders.clear();
    tokens.tokens = true;
    s.projects.push_back(tokens);
  };
  const std::vector<Case> cases = {
      {"64 groups",
       [](Snapshot& s) {
         for (int n = 1; n < 64; ++n) s.projects.push_back(group("g" + std::to_string(n), "/g" + std::to_string(n)));
       },
       ""},
      {"a name of 81 bytes", [](Snapshot& s) { s.projects[0].name = std::string(81, 'n'); }, invalid},
      {"a name of 80 bytes", [](Snapshot& s) { s.projects[0].name = std::string(80, 'n'); }, ""},
      {"a name that trims to nothing", [](Snapshot& s) { s.projects[0].name = " \t "; }, invalid},
      {"two empty pay-per-token groups",
       [&](Snapshot& s) {
         tokens_group(s, "tokens");
         tokens_group(s, "tokens-2");
       },
       invalid},
      {"created at 0", [](Snapshot& s) { s.projects[0].created_at = 0; }, invalid},
      {"sharing an account of the same group", [](Snapshot& s) { s.projects[0].shared_accounts = {id(2)}; }, invalid},
      {"sharing an account that is gone", [](Snapshot& s) { s.projects[0].shared_accounts = {id(9)}; }, invalid},
      {"a pay-per-token key lent from default",
       [&](Snapshot& s) {
         tokens_group(s, "tokens");
         s.accounts.push_back(account(10, "tokens", Provider::claude, AccountKind::api_key));
         s.default_lent = {id(10)};
       },
       "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove the "
       "account to take it out."},
      // The pay-per-token rules come before the length of the default lists.
      {"a pay-per-token key in a default_lent of 257 entries",
       [&](Snapshot& s) {
         tokens_group(s, "tokens");
         s.accounts.push_back(account(10, "tokens", Provider::claude, AccountKind::api_key));
         s.default_lent.assign(256, id(3));
         s.default_lent.push_back(id(10));
       },
       "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove the "
       "account to take it out."},
  };
  for (const auto& c : cases) {
    Snapshot s = base();
    c.change(s);
    Status status = check_group_table(s);
    EXPECT_EQ(status.ok() ? "" : status.message(), c.message) << c.name;
  }
}

TEST(CommitChecks, ComparisonsWithThePreviousSnapshot) {
  auto with_tokens = [](Snapshot& s) {
    Project tokens = group("tokens", "/t");
    tokens.folders.clear();
    tokens.tokens = true;
    s.projects.push_back(tokens);
    Account key = account(10, "tokens", Provider::claude, AccountKind::api_key);
    s.accounts.push_back(key);
  };
  const std::string never_moved =
      "A Claude API key is never moved or shared into another group: it belongs in the pay-per-token group, under its "
      "daily ceiling. Move it there, or remove the account.";
  const std::string stays =
      "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove the "
      "account to take it out.";
  const std::string seat_stays =
      "This seat was delegated to this computer by another machine. It stays in the group it was delegated to and is "
      "used only here; only that machine calls it back.";
  struct Pair {
    std::string name;
    std::function<void(Snapshot&)> before, after;
    std::string message;
  };
  const std::vector<Pair> cases = {
      {"moving a key out of the pay-per-token group", with_tokens,
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.back().pool = "default";
       },
       stays},
      {"removing the key passes", with_tokens,
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.pop_back();
       },
       ""},
      {"a new key in an ordinary group passes", with_tokens,
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "default", Provider::claude, AccountKind::api_key));
       },
       ""},
      {"moving a key between ordinary groups",
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "default", Provider::claude, AccountKind::api_key));
       },
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "team", Provider::claude, AccountKind::api_key));
       },
       never_moved},
      {"sharing a key into the default group",
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "team", Provider::claude, AccountKind::api_key));
       },
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "team", Provider::claude, AccountKind::api_key));
         s.default_shared = {id(11)};
       },
       never_moved},
      {"selecting a key outside the group", with_tokens,
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "default", Provider::claude, AccountKind::api_key));
         s.routes["claude:default"] = id(11);
       },
       "This Claude API key is outside the pay-per-token group, so no daily ceiling holds it, and Lanternwick never "
       "selects or launches it there. Move it to the pay-per-token group first."},
      {"a seat arriving with a new account", [](Snapshot&) {},
       [](Snapshot& s) {
         s.accounts.push_back(account(20, "team"));
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, {}, {}};
       },
       ""},
      {"an existing account never becomes a seat", [](Snapshot&) {},
       [](Snapshot& s) { s.delegated[id(2)] = Delegation{kSenderKey, {}, "team", 1, 100, {}, {}}; }, seat_stays},
      {"a seat whose lease ended while enabled",
       [](Snapshot& s) {
         s.accounts.push_back(account(20, "team"));
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, {}, {}};
       },
       [](Snapshot& s) {
         s.accounts.push_back(account(20, "team"));
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, {}};
       },
       "This seat's lease ran out, so it is switched off here. The machine that delegated it extends its lease to use "
       "it again, or calls it back."},
      {"dropping the delegation but keeping the account",
       [](Snapshot& s) {
         s.accounts.push_back(account(20, "team"));
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, {}, {}};
       },
       [](Snapshot& s) { s.accounts.push_back(account(20, "team")); }, seat_stays},
      {"clearing the purge of a seat",
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, 130};
       },
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, {}};
       },
       "This seat's sign-in was removed from this computer 30 days after its lease ran out. The machine that "
       "delegated it signs in to the account again and delegates it again."},
      {"without a pay-per-token group a key moves and is shared freely",
       [](Snapshot& s) { s.accounts.push_back(account(11, "default", Provider::claude, AccountKind::api_key)); },
       [](Snapshot& s) {
         s.accounts.push_back(account(11, "team", Provider::claude, AccountKind::api_key));
         s.default_shared = {id(11)};
       },
       ""},
      {"lending a key",
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "default", Provider::claude, AccountKind::api_key));
       },
       [&](Snapshot& s) {
         with_tokens(s);
         s.accounts.push_back(account(11, "default", Provider::claude, AccountKind::api_key));
         s.default_lent = {id(11)};
       },
       never_moved},
      {"a seat whose lease ended, switched off and selected nowhere",
       [](Snapshot& s) {
         s.accounts.push_back(account(20, "team"));
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, {}, {}};
       },
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, {}};
       },
       ""},
      {"purging an ended seat",
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, {}};
       },
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, 130};
       },
       ""},
      {"another sender for a purged seat",
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{kSenderKey, {}, "team", 1, 100, 100, 130};
       },
       [](Snapshot& s) {
         Account seat = account(20, "team");
         seat.enabled = false;
         s.accounts.push_back(seat);
         s.delegated[id(20)] = Delegation{std::string(42, 'L') + "E=", {}, "team", 1, 100, 100, 130};
       },
       "This seat's sign-in was removed from this computer 30 days after its lease ran out. The machine that "
       "delegated it signs in to the account again and delegates it again."},
  };
  for (const auto& c : cases) {
    Snapshot before = base(), after = base();
    c.before(before);
    c.after(after);
    ASSERT_TRUE(check_policy_changes(before).ok()) << c.name << ": " << check_policy_changes(before).message();
    Status status = check_commit(before, after, true);
    EXPECT_EQ(status.ok() ? "" : status.message(), c.message) << c.name;
  }
}

TEST(CommitChecks, IsolatedOrganizationsOnlyRefuseWhatIsNew) {
  Snapshot before = base();
  Organization org{id(900), "Acme", {}, {}, 5, {}};
  before.organizations = {org};
  before.isolated_organizations = {id(900)};
  before.projects[0].organizations = {id(900)};
  before.memberships[id(1)] = id(900);
  before.memberships[id(2)] = id(900);
  ASSERT_TRUE(check_policy_changes(before).ok()) << check_policy_changes(before).message();

  Snapshot inside = before;
  inside.projects.push_back(group("other", "/work/team/sub"));
  inside.projects.back().folders = {"/elsewhere"};
  Snapshot overlap = inside;
  overlap.projects.back().folders = {"/work"};
  // The group table itself refuses nested folders; the isolation step is reached when the
  // folders are equal, which the table allows.
  overlap.projects.back().folders = {"/work/team"};
  EXPECT_EQ(check_commit(inside, overlap, true).message(),
            "This folder belongs to an isolated organization's group, so no other group may hold it, or hold a folder "
            "inside or around it.");
  EXPECT_TRUE(check_commit(overlap, overlap, true).ok()) << "an overlap that was there already";
  EXPECT_TRUE(check_commit(inside, overlap, false).ok()) << "the deferred publish does not compare isolation";

  Snapshot personal = before;
  personal.memberships[id(2)] = "personal";
  EXPECT_EQ(check_commit(before, personal, true).message(),
            "This group belongs to an isolated organization, so only that organization's own accounts serve it.");

  // The same account and group refused before: not raised again, though the text now differs.
  Snapshot other_isolated = personal;
  other_isolated.organizations.push_back(Organization{id(901), "Other", {}, {}, 5, {}});
  other_isolated.isolated_organizations.push_back(id(901));
  other_isolated.memberships[id(2)] = id(901);
  const Status alone = check_commit(personal, other_isolated, false);
  ASSERT_TRUE(alone.ok()) << alone.message();
  EXPECT_TRUE(check_commit(personal, other_isolated, true).ok());
  EXPECT_EQ(check_commit(before, other_isolated, true).message(),
            "This account belongs to an isolated organization, so it serves only that organization's groups. Put it "
            "in one of them.");

  // An isolated organization's account in the default group is refused there only by the
  // default group's own sharing, never for its own pool.
  Snapshot joins = before;
  joins.memberships[id(3)] = id(900);
  EXPECT_TRUE(check_commit(before, joins, true).ok());
  Snapshot shared = before;
  shared.memberships[id(2)] = id(900);
  shared.default_shared = {id(2)};
  EXPECT_EQ(check_commit(before, shared, true).message(),
            "This account belongs to an isolated organization, so it serves only that organization's groups. Put it "
            "in one of them.");
}

TEST(RecordValidators, ExecutorsAndTexts) {
  Snapshot s = base();
  s.accounts[2].kind = AccountKind::api_key;
  s.kimi_accounts = {KimiAccount{id(60), "k", "global", 5, {}, {}, {}}};
  const std::pair<Executor, std::string> cases[] = {
      {{"Codex", {}, {}}, "Name the agent by its catalog id (lanternwick agents list)."},
      {{"hermes", id(1), "a/b/C"}, "Give an executor an account or a key, not both."},
      {{"hermes", {}, "a/b"}, "Name the key as its Brindlepost vault name: project/env/NAME."},
      {{"codex", {}, "a/b/c"}, "Claude Code and Codex run on saved accounts, not on a key."},
      {{"kimi-code", id(60), {}}, ""},
      {{"hermes", id(60), {}}, "A Kimi Code account runs only Kimi Code."},
      {{"hermes", id(1), {}}, "Another agent runs on an API-key account or a paid key, never on a subscription sign-in."},
      {{"hermes", id(3), {}}, ""},
      {{"codex", id(1), {}}, "Codex runs on a Codex account."},
      {{"claude-code", id(99), {}}, "Account not found"},
  };
  for (const auto& [executor, message] : cases) {
    Status status = check_executor(s, executor);
    EXPECT_EQ(status.ok() ? "" : status.message(), message) << executor.agent;
  }
  EXPECT_TRUE(valid_agent_model("zai", "glm-5"));
  EXPECT_FALSE(valid_agent_model("zai", "glm"));
  EXPECT_TRUE(valid_agent_model("openrouter", "moonshotai/kimi-k2"));
  EXPECT_FALSE(valid_agent_model("openrouter", "kimi-k2"));
  EXPECT_EQ(clean_optional_text(" \t\n "), std::nullopt);
  EXPECT_EQ(clean_optional_text(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(clean_optional_text("ni\nck"), "nick");
}

}  // namespace
}  // namespace lanternwick::testing
