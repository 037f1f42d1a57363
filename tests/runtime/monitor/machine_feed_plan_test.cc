// The machine feed's plan: its checks on never lists, priority groups, sends and standing seats,
// and the plan itself over a real store with hand-written "balancing.json", "remote-usage.json"
// and "coverage.json"; then the pass's step that carries the plan out through a stand-in
// operation runner and keeps the loans and the journal.
#include "runtime/monitor/machine_feed_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "async/async_runtime.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/balancing/balancing_journal.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/monitor/machine_feed_step.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

constexpr int64_t kT = 1'700'000'000;

}  // namespace

void PrintTo(const MachineMove& m, std::ostream* os) {
  *os << (m.kind == MachineMove::Kind::recall ? "recall " + m.reason : "lend to " + m.group) << " of " << m.account
      << " (" << m.machine << ", from " << m.from << (m.critical ? ", critical)" : ")");
}

namespace {

Machine machine(std::string name, std::vector<std::string> aliases = {}) {
  const std::string pool = "machine_" + name;
  return Machine{pool, std::move(name), std::nullopt, std::move(aliases), kT};
}

Loan loan(std::string account, std::string machine_name, int64_t at) {
  return Loan{std::move(account), "claude", std::move(machine_name), "web", "default", at, at + 6 * 3600};
}

TEST(MachineFeedChecks, NeverListsAndPriorityGroups) {
  const Machine studio = machine("studio-2", {"box"});
  EXPECT_TRUE(machine_group_on_never_list({"Studio-2:alpha"}, studio, "alpha"));
  EXPECT_TRUE(machine_group_on_never_list({"BOX:alpha"}, studio, "alpha"));
  EXPECT_FALSE(machine_group_on_never_list({"Studio-2:alpha"}, machine("other"), "alpha"));
  EXPECT_FALSE(machine_group_on_never_list({"Studio-2:alpha"}, studio, "Alpha"));  // groups compare exactly
  EXPECT_TRUE(machine_group_on_never_list({"a:b:alpha"}, machine("a:b"), "alpha"));
  EXPECT_FALSE(machine_group_on_never_list({"a:b:alpha"}, machine("a"), "alpha"));
  EXPECT_TRUE(machine_on_never_list({"MACHINE_STUDIO-2"}, studio));
  EXPECT_TRUE(machine_on_never_list({"Box"}, studio));
  EXPECT_FALSE(machine_on_never_list({}, studio));

  MachineFeed feed;
  feed.priority = {"beta", "this-mac:beta", "alpha"};
  EXPECT_EQ(priority_groups_of_machine(feed, machine("this-mac")), (std::vector<std::string>{"beta", "alpha"}));
  feed.priority = {"default", "alpha"};
  EXPECT_FALSE(group_may_be_fed(feed, machine("this-mac"), "default"));
  EXPECT_TRUE(group_may_be_fed(feed, machine("this-mac"), "alpha"));
  EXPECT_FALSE(group_may_be_fed(feed, machine("this-mac"), "gamma"));
  // Entries for other machines only: every group but "default" and the never groups.
  feed.priority = {"other-mac:alpha"};
  feed.never = {"this-mac:gamma"};
  EXPECT_TRUE(group_may_be_fed(feed, machine("this-mac"), "beta"));
  EXPECT_FALSE(group_may_be_fed(feed, machine("this-mac"), "gamma"));
  EXPECT_TRUE(group_may_be_fed(feed, machine("other-mac"), "alpha"));
  EXPECT_FALSE(group_may_be_fed(feed, machine("other-mac"), "beta"));

  feed.organizations = {{"alpha", "org-any"}, {"box:alpha", "org-alias"}, {"studio-2:alpha", "org-name"}};
  EXPECT_EQ(feed_organization(feed, studio, "alpha"), "org-name");
  feed.organizations.erase("studio-2:alpha");
  EXPECT_EQ(feed_organization(feed, studio, "alpha"), "org-alias");
  feed.organizations.erase("box:alpha");
  EXPECT_EQ(feed_organization(feed, studio, "alpha"), std::nullopt) << "a group alone names no machine's group";
}

// Critical groups first, then the oldest, then by pool; what ties keeps the report's order.
TEST(MachineFeedChecks, ShortGroupsToFeedInTheirOrder) {
  const Machine studio = machine("studio");
  MachineRead read;
  EXPECT_TRUE(short_groups_to_feed({}, studio, &read, std::nullopt).empty()) << "no report time: not usable";
  read.as_of = kT;
  read.short_groups = std::vector<ShortGroup>{{"web", "codex", false, kT - 10},  {"api", "claude", false, kT - 10},
                                              {"web", "claude", false, kT - 10}, {"late", "claude", false, kT - 5},
                                              {"ops", "claude", true, kT},       {"default", "claude", true, 0}};
  auto names = [&](const std::optional<std::string>& provider) {
    std::string out;
    for (const ShortGroup& g : short_groups_to_feed({}, studio, &read, provider)) out += g.pool + "/" + g.provider + " ";
    return out;
  };
  EXPECT_EQ(names(std::nullopt), "ops/claude api/claude web/codex web/claude late/claude ");
  EXPECT_EQ(names("codex"), "web/codex ");
}

TEST(MachineFeedChecks, StandingSeatsAndRecentSendsHoldAMachineBack) {
  const Machine studio = machine("studio", {"box"});
  MachineFeed two;
  two.lent = {loan("x", "studio", kT), loan("y", "BOX", kT)};
  MachineFeed three = two;
  three.lent.push_back(loan("z", "studio", kT));
  const MachineMove recall_z{MachineMove::Kind::recall, "z", "studio", "default", "lease_end"};
  const MachineMove lend_elsewhere{MachineMove::Kind::lend, "w", "other", "default", "", Provider::claude, "web"};
  const MachineMove lend_here{MachineMove::Kind::lend, "w", "Box", "default", "", Provider::claude, "web"};
  MachineFeed sent;
  sent.sent_at = {{"box", kT - 899}};
  MachineFeed sent_long_ago;
  sent_long_ago.sent_at = {{"studio", kT - 900}};
  MachineFeed sent_later;
  sent_later.failed_at = {{"studio", kT + 3'600}};
  MachineFeed failed;
  failed.failed_at = {{"studio", kT - 10}};
  struct Case {
    const char* name;
    MachineFeed feed;
    std::vector<MachineMove> planned;
    bool may;
  };
  const Case cases[] = {
      {"two standing seats", two, {}, true},
      {"three standing seats", three, {}, false},
      {"three with one planned recall", three, {recall_z}, true},
      {"a lend planned elsewhere", two, {lend_elsewhere}, true},
      {"a lend planned here", two, {lend_here}, false},
      {"sent 899 s ago under an alias", sent, {}, false},
      {"sent 900 s ago", sent_long_ago, {}, true},
      {"a failed send stamped ahead", sent_later, {}, true},
      {"a failed send 10 s ago", failed, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_lend_to_machine(c.feed, studio, c.planned, kT), c.may) << c.name;
}

Account fresh(int n, const std::string& pool, std::vector<UsageWindow> windows, double used) {
  Account a = testing::account(n, pool);
  a.usage = Usage{std::move(windows), used, kT, std::nullopt, "claude_oauth"};
  a.usage_health = UsageHealth{"ok", kT, kT + 600};
  return a;
}

AccountRead read_of(int n, double used) {
  AccountRead r;
  r.id = id(n);
  r.used_percent = used;
  r.usage_status = "ok";
  r.enabled = true;
  r.windows = {UsageWindow{"five_hour", used, kT + 3'600}};
  return r;
}

// "studio" keeps two accounts of this computer (1, 2); 3 and 4 have room here in "default".
struct Estate {
  Snapshot snapshot;
  MachineRead read;
  BalancingSettings settings;
  std::vector<CoverageRow> rows;
  std::vector<CoverageGap> gaps;
  Estate() {
    snapshot.machines = {machine("studio")};
    // 1 has used a fifth of its week and nothing of the hour: an idle account; 2 has no weekly
    // figure, so it is only ready.
    snapshot.accounts = {fresh(1, "machine_studio", {{"seven_day", 20, kT + 86'400}}, 20),
                         fresh(2, "machine_studio", {{"five_hour", 10, kT + 3'600}}, 10), fresh(3, "default", {}, 30), fresh(4, "default", {}, 20),
                         fresh(5, "default", {}, 40)};
    snapshot.elsewhere = {{id(1), kT}, {id(2), kT}};
    read.as_of = kT - 10;
    read.accounts = {read_of(1, 10), read_of(2, 10)};
    read.sessions = SessionsRead{{{"running", 1}}, {}, {}};
    read.short_groups = std::vector<ShortGroup>{};
    settings.machine_feed.on = true;
    settings.machine_feed.machines = {"studio"};
    rows = {CoverageRow{"default", Provider::claude, 3, 3, false, false, false, false, 3}};
  }
  std::vector<MachineMove> plan() const {
    return plan_machine_feed(snapshot, rows, {{"studio", read}}, gaps, settings, {}, kT);
  }
};

MachineMove lend_here(int n, std::string group, bool critical) {
  return MachineMove{MachineMove::Kind::lend, id(n), "studio", "default", "", Provider::claude, std::move(group), critical};
}

TEST(MachineFeedPhases, AnIdleAccountThereComesHomeForOneGapHere) {
  const CoverageRow gap_g{"g", Provider::claude, 0, 1, true, false, false, false, 3};
  const CoverageRow gap_h{"h", Provider::claude, 0, 1, false, false, true, false, 1};
  const MachineMove home{MachineMove::Kind::recall, id(1), "studio", "h", "home_gap"};
  struct Case {
    const char* name;
    std::function<void(Estate&)> edit;
    std::vector<MachineMove> moves;
  };
  const Case cases[] = {
      {"one recall, for the critical gap first", [](Estate&) {}, {home}},
      {"the machine would keep no account with room", [](Estate& e) { e.read.accounts[1].used_percent = 95; }, {}},
      {"a send failed there 100 s ago",
       [](Estate& e) { e.settings.machine_feed.failed_at = {{"studio", kT - 100}}; }, {}},
      {"a failure an hour ahead of the clock holds nothing",
       [](Estate& e) { e.settings.machine_feed.failed_at = {{"studio", kT + 3'600}}; }, {home}},
      {"an account that is not idle stays",
       [](Estate& e) { e.snapshot.accounts[0].usage->windows = {{"seven_day", 60, kT + 86'400}}; }, {}},
      {"the feed off", [](Estate& e) { e.settings.machine_feed.on = false; }, {}},
  };
  for (const Case& c : cases) {
    Estate e;
    e.rows.push_back(gap_g);
    e.rows.push_back(gap_h);
    c.edit(e);
    EXPECT_EQ(e.plan(), c.moves) << c.name;
  }
}

TEST(MachineFeedPhases, ShortGroupsThereGetOneSeat) {
  const auto short_group = [](std::string pool, int64_t since, bool critical) {
    return ShortGroup{std::move(pool), "claude", critical, since};
  };
  struct Case {
    const char* name;
    std::function<void(Estate&)> edit;
    std::vector<MachineMove> moves;
  };
  const Case cases[] = {
      {"short past the grace period: the least used account here",
       [&](Estate& e) { e.read.short_groups = {{short_group("web", kT - 600, false), short_group("api", kT - 900, false)}}; },
       {lend_here(4, "api", false)}},
      {"short for less than the grace period", [&](Estate& e) { e.read.short_groups = {{short_group("web", kT - 599, false)}}; },
       {}},
      {"critical at once", [&](Estate& e) { e.read.short_groups = {{short_group("web", kT - 1, true)}}; },
       {lend_here(4, "web", true)}},
      {"at risk there", [&](Estate& e) { e.read.at_risk_groups = {{short_group("web", 0, false)}}; },
       {lend_here(4, "web", false)}},
      {"a seat lent after the report was made is still on its way",
       [&](Estate& e) {
         e.read.short_groups = {{short_group("web", kT - 900, false)}};
         e.settings.machine_feed.lent = {Loan{"L", "claude", "studio", "web", "default", kT - 10, kT + 3'600}};
       },
       {}},
      {"an older seat that ran out there leaves room for one more",
       [&](Estate& e) {
         e.read.short_groups = {{short_group("web", kT - 900, false)}};
         e.settings.machine_feed.lent = {Loan{"L", "claude", "studio", "web", "default", kT - 60, kT + 3'600}};
       },
       {lend_here(4, "web", false)}},
      {"a group the never list names for the machine",
       [&](Estate& e) {
         e.read.short_groups = {{short_group("web", kT - 900, false)}};
         e.settings.machine_feed.never = {"STUDIO:web"};
       },
       {}},
  };
  for (const Case& c : cases) {
    Estate e;
    e.snapshot.accounts.erase(e.snapshot.accounts.begin());  // no idle account to call home
    c.edit(e);
    EXPECT_EQ(e.plan(), c.moves) << c.name;
  }
}

// Times read back from "balancing.json", "coverage.json" or another machine's report may be any
// 64-bit number: one at the far past is long ago.
TEST(MachineFeedPhases, TimesAtTheFarPastAreLongAgo) {
  struct Case {
    const char* name;
    std::function<void(Estate&)> edit;
    std::vector<MachineMove> moves;
  };
  const Case cases[] = {
      {"a short group there since then is past the grace period",
       [](Estate& e) { e.read.short_groups = {{ShortGroup{"web", "claude", false, INT64_MIN}}}; },
       {lend_here(4, "web", false)}},
      {"an account moved then may be lent",
       [](Estate& e) {
         e.read.short_groups = {{ShortGroup{"web", "claude", true, kT}}};
         e.settings.moved = {{id(4), INT64_MIN}};
       },
       {lend_here(4, "web", true)}},
      {"a send that failed then holds nothing",
       [](Estate& e) {
         e.read.short_groups = {{ShortGroup{"web", "claude", true, kT}}};
         e.settings.machine_feed.failed_at = {{"studio", INT64_MIN}};
       },
       {lend_here(4, "web", true)}},
      {"a seat lent then that is not needed comes back",
       [](Estate& e) {
         e.settings.machine_feed.lent = {Loan{id(9), "claude", "studio", "web", "default", INT64_MIN, kT + 3'600}};
       },
       {MachineMove{MachineMove::Kind::recall, id(9), "studio", "default", "not_needed"}}},
      {"a gap there since then is due, though the machine has room",
       [](Estate& e) { e.gaps = {CoverageGap{"machine_studio", "claude", "studio", INT64_MIN, false, 3, 2, false}}; },
       {}},
  };
  for (const Case& c : cases) {
    Estate e;
    e.snapshot.accounts.erase(e.snapshot.accounts.begin());  // no idle account to call home
    c.edit(e);
    EXPECT_EQ(e.plan(), c.moves) << c.name;
  }
}

// The plan over the service's store and hand-written files: this computer holds three accounts
// with room in "default"; the machine "studio" runs a session with its only account full, and
// "coverage.json" shows that gap.
class MachineFeedPlan : public testing::StoreTest {
 protected:
  MachineFeedPlan() {
    testing::process_log_folder();
    open();
    clock_.set_unix_secs(kT);
    const Status stored = change([&](Snapshot& s) {
      s.accounts = {testing::account(1, "machine_studio"), reading(2, 30), reading(3, 10), reading(4, 50)};
      s.elsewhere[id(1)] = kT - 86'400;
      s.machines = {machine("studio", {"Studio-Box"})};
    });
    EXPECT_TRUE(stored.ok()) << stored.message();
    put("remote-usage.json",
        R"({"machines":{"studio":{"tried_at":1700000000,"as_of":1699999990,"failures":0,"accounts":[{"id":")" +
            id(1) +
            R"(","used_percent":95,"usage_status":"ok","enabled":true,"windows":[{"name":"five_hour","used_percent":95}]}],)"
            R"("sessions":{"counts":{"running":1}},"short":[]}}})");
    put("coverage.json",
        R"({"gaps":[{"pool":"machine_studio","provider":"claude","machine":"studio","since":1700000000,)"
        R"("critical":true,"layer":1,"accounts":1,"fed":false}]})");
  }
  static Account reading(int n, double used) {
    Account a = testing::account(n, "default");
    a.usage = Usage{{{"five_hour", used, kT + 3'600}}, used, kT, std::nullopt, "claude_oauth"};
    a.usage_health = UsageHealth{"ok", kT, kT + 600};
    return a;
  }
  void put(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::vector<MachineMove> plan(const std::string& feed) {
    put("balancing.json", R"({"machine_feed":)" + feed + "}");
    RuntimeState state(store_, dir_.path());
    return plan_now(state);
  }
  // The plan over the store as it is now, the balancing settings and "remote-usage.json".
  std::vector<MachineMove> plan_now(RuntimeState& state) {
    Result<BalancingSettings> settings = state.balancing().read(dir_.path());
    EXPECT_TRUE(settings.ok()) << settings.message();
    if (!settings.ok()) return {};
    return machine_feed_plan_now(state, current(), *settings, read_remote_usage(dir_.path()), kT);
  }
};

MachineMove recall(std::string account, std::string reason) {
  return MachineMove{MachineMove::Kind::recall, std::move(account), "studio", "default", std::move(reason)};
}

MachineMove lend_of(int n) {
  return MachineMove{MachineMove::Kind::lend, id(n), "studio", "default", "", Provider::claude, "web", true};
}

std::string lent(const std::string& account, int64_t at, int64_t lease_until) {
  return R"({"account":")" + account + R"(","provider":"claude","machine":"studio","group":"web","from":"default","at":)" +
         std::to_string(at) + R"(,"lease_until":)" + std::to_string(lease_until) + "}";
}

TEST_F(MachineFeedPlan, RecallsAndLendsOverTheFiles) {
  const std::string feed = R"({"on":true,"machines":["STUDIO"],"priority":["studio-box:web"],"lent":[)";
  const int64_t later = kT + 3'600;
  struct Case {
    const char* name;
    std::string feed;
    std::vector<MachineMove> moves;
  };
  const Case cases[] = {
      {"the least used account goes to the machine's priority group", feed + "]}", {lend_of(3)}},
      {"an ended lease comes back, even while the machine is short",
       feed + lent("L", kT - 7'200, kT) + "]}", {recall("L", "lease_end"), lend_of(3)}},
      {"a seat lent 3,599 s ago stays though the report no longer needs it",
       feed + lent("L", kT - 3'599, later) + "]}", {lend_of(3)}},
      {"at 3,600 s it is not needed", feed + lent("L", kT - 3'600, later) + "]}",
       {recall("L", "not_needed"), lend_of(3)}},
      {"two standing seats allow one more", feed + lent("L", kT - 60, later) + "," + lent("M", kT - 60, later) + "]}",
       {lend_of(3)}},
      {"three standing seats give no lend",
       feed + lent("L", kT - 60, later) + "," + lent("M", kT - 60, later) + "," + lent("N", kT - 60, later) + "]}", {}},
      {"the feed off plans recalls only",
       R"({"on":false,"machines":["studio"],"priority":["web"],"lent":[)" + lent("L", kT - 7'200, kT) + "]}",
       {recall("L", "lease_end")}},
      {"a machine on the never list gets nothing and its seats come back",
       R"({"on":true,"machines":["studio"],"never":["studio-box"],"priority":["web"],"lent":[)" +
           lent("L", kT - 60, later) + "]}",
       {recall("L", "never_listed")}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.feed), c.moves) << c.name;
}

// The plan is made from the copy of the store and the remote usage it is given, which the
// bookkeeping later judges the loans by, not from what the store and the file hold by then.
TEST_F(MachineFeedPlan, FollowsTheCopyAndTheRemoteUsageItIsGiven) {
  put("balancing.json", R"({"machine_feed":{"on":true,"machines":["studio"],"priority":["web"]}})");
  RuntimeState state(store_, dir_.path());
  ASSERT_EQ(plan_now(state), (std::vector<MachineMove>{lend_of(3)}));
  const BalancingSettings settings = state.balancing().read(dir_.path()).value();
  Snapshot without_least_used = current();
  std::erase_if(without_least_used.accounts, [](const Account& a) { return a.id == id(3); });
  EXPECT_EQ(machine_feed_plan_now(state, without_least_used, settings, read_remote_usage(dir_.path()), kT),
            (std::vector<MachineMove>{lend_of(2)}));
  EXPECT_EQ(machine_feed_plan_now(state, current(), settings, RemoteUsage{}, kT), (std::vector<MachineMove>{}));
}

TEST_F(MachineFeedPlan, AGroupKeepsItsLastSpareSeat) {
  // With the least used account kept from moving, the next one goes; a group that is not quiet
  // keeps its last spare account with room.
  const std::string feed = R"({"on":true,"machines":["studio"],"priority":["web"]})";
  auto with_never = [&](const std::string& never) {
    put("balancing.json", R"({"never_move":)" + never + R"(,"machine_feed":)" + feed + "}");
    RuntimeState state(store_, dir_.path());
    return plan_now(state);
  };
  EXPECT_EQ(with_never(R"([")" + id(3) + R"("])"), (std::vector<MachineMove>{lend_of(2)}));
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.resize(2); }).ok());  // one account with room is left
  EXPECT_EQ(with_never("[]"), (std::vector<MachineMove>{}));
}

TEST_F(MachineFeedPlan, AnAccountWhoseSignInEndedIsNotLent) {
  const Result<Account> saved = add("E", "token");
  ASSERT_TRUE(saved.ok()) << saved.message();
  const std::string ended = saved->id;
  ASSERT_TRUE(change([&](Snapshot& s) {
                const Account least_used = reading(5, 5);
                for (Account& a : s.accounts) {
                  if (a.id != ended) continue;
                  a.usage = least_used.usage;
                  a.usage_health = least_used.usage_health;
                }
              }).ok());
  put("balancing.json", R"({"machine_feed":{"on":true,"machines":["studio"],"priority":["web"]}})");
  RuntimeState state(store_, dir_.path());
  const MachineMove to_ended{MachineMove::Kind::lend, ended, "studio", "default", "", Provider::claude, "web", true};
  EXPECT_EQ(plan_now(state), (std::vector<MachineMove>{to_ended}));
  const Result<Credential> credential = read_account_credential(*store_, ended);
  ASSERT_TRUE(credential.ok()) << credential.message();
  state.seen_credentials()->mark_sign_in_ended(ended, *credential);
  EXPECT_EQ(plan_now(state), (std::vector<MachineMove>{lend_of(3)}));
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

// What the stand-in operation runner answers and what it was asked.
struct FeedRunner {
  bool fail = false;
  std::vector<op::SendAccount> sent;
  std::vector<op::RecallAccount> recalled;
};
FeedRunner runner_script;

Task<Result<json::Value>> feed_runner(Operation operation, std::shared_ptr<RuntimeState>, TaskContext) {
  if (const op::SendAccount* send = operation.get<op::SendAccount>()) runner_script.sent.push_back(*send);
  if (const op::RecallAccount* recall = operation.get<op::RecallAccount>()) runner_script.recalled.push_back(*recall);
  if (runner_script.fail) co_return Error{"The other machine could not be reached."};
  co_return json::Value::object();
}

// The step over the plan's files, with the runner replaced by the stand-in.
class MachineFeedStep : public MachineFeedPlan {
 protected:
  MachineFeedStep() {
    runner_script = FeedRunner{};
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    state_->set_nested_runner(&feed_runner);
  }
  void step(int64_t now) { runtime_->block_on(run_machine_feed_step(*state_, now)); }
  MachineFeed feed() { return load_balancing_settings(dir_.path()).value().machine_feed; }
  std::vector<json::Value> journal() {
    std::vector<json::Value> rows;
    for (const std::string& line : read_balancing_journal(dir_.path())) rows.push_back(json::read_strict(line).value());
    return rows;
  }
  static std::string member(const json::Value& row, const char* key) {
    return json::write_value(*row.find("machine_feed")->find(key));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(MachineFeedStep, LendsASeatToTheShortMachineAndCallsItBackOnceUnneeded) {
  put("balancing.json", R"({"machine_feed":{"on":true,"machines":["studio"],"priority":["web"],"lease_hours":100}})");
  step(kT);
  ASSERT_EQ(runner_script.sent.size(), 1u);
  const op::SendAccount& send = runner_script.sent[0];
  EXPECT_EQ(send.id, id(3));
  EXPECT_EQ(send.to, "studio");
  EXPECT_EQ(send.pool, "web");
  EXPECT_TRUE(send.delegate);
  EXPECT_EQ(send.lease_hours, 72u);  // held to the longest lease
  EXPECT_FALSE(send.program || send.remote_data_dir || send.decision);
  const int64_t until = kT + 72 * 3600;
  EXPECT_EQ(feed().lent, (std::vector<Loan>{{id(3), "claude", "studio", "web", "default", kT, until}}));
  EXPECT_EQ(feed().sent_at, (std::map<std::string, int64_t>{{"studio", kT}}));
  const json::Value status = status_answer(state_.get(), dir_.path());
  EXPECT_EQ(json::write_value(*status.find("machine_feed")->find("lent")), "1");
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(member(journal()[0], "outcome"), R"("done")");
  EXPECT_EQ(member(journal()[0], "lease_until"), std::to_string(until));

  step(kT + 59);  // within the minute: nothing runs
  EXPECT_EQ(runner_script.sent.size(), 1u);
  EXPECT_EQ(journal().size(), 1u);

  // An hour on the machine reads idle, with room of its own and nothing short.
  const int64_t later = kT + 3'700;
  put("remote-usage.json",
      R"({"machines":{"studio":{"tried_at":)" + std::to_string(later) + R"(,"as_of":)" + std::to_string(later - 10) +
          R"(,"failures":0,"accounts":[],"sessions":{"counts":{"running":0}},"short":[]}}})");
  put("coverage.json", R"({"gaps":[]})");
  step(later);
  ASSERT_EQ(runner_script.recalled.size(), 1u);
  EXPECT_EQ(runner_script.recalled[0].id, id(3));
  EXPECT_EQ(runner_script.recalled[0].from, "studio");
  EXPECT_EQ(runner_script.recalled[0].pool, "default");
  EXPECT_EQ(runner_script.sent.size(), 1u);
  EXPECT_TRUE(feed().lent.empty());
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(member(journal()[1], "act"), R"("recall")");
  EXPECT_EQ(member(journal()[1], "reason"), R"("not_needed")");
  EXPECT_EQ(member(journal()[1], "outcome"), R"("done")");
}

TEST_F(MachineFeedStep, AFailedSendMarksTheMachineAndAnIdleFeedDoesNothing) {
  put("balancing.json", R"({"machine_feed":{"on":false,"machines":["studio"],"priority":["web"]}})");
  step(kT);
  EXPECT_TRUE(runner_script.sent.empty());
  EXPECT_EQ(state_->machine_feed_ran_at().load(), 0);  // the gate comes before the minute's mark
  EXPECT_TRUE(journal().empty());

  put("balancing.json", R"({"machine_feed":{"on":true,"machines":["studio"],"priority":["web"]}})");
  state_ = std::make_shared<RuntimeState>(store_, dir_.path());  // no cached settings
  state_->set_nested_runner(&feed_runner);
  runner_script.fail = true;
  step(kT);
  ASSERT_EQ(runner_script.sent.size(), 1u);
  EXPECT_EQ(runner_script.sent[0].lease_hours, 6u);
  EXPECT_TRUE(feed().lent.empty());
  EXPECT_EQ(feed().failed_at, (std::map<std::string, int64_t>{{"studio", kT}}));
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(member(journal()[0], "outcome"), R"("machine_feed_failed")");
  EXPECT_EQ(member(journal()[0], "lease_until"), "null");
}


TEST_F(MachineFeedStep, WithTheFeedOffALentSeatIsStillCalledBackAtMostOnceAMinute) {
  put("balancing.json", R"({"machine_feed":{"on":false,"lent":[)" + lent(id(3), kT - 7'200, kT) + "]}}");
  put("remote-usage.json",  // idle there: the ended lease is not renewed
      R"({"machines":{"studio":{"tried_at":1700000000,"as_of":1699999990,"failures":0,"accounts":[],)"
      R"("sessions":{"counts":{"running":0}},"short":[]}}})");
  runner_script.fail = true;  // the machine does not answer: the loan stays and is tried again
  step(kT);
  step(kT + 59);
  EXPECT_EQ(runner_script.recalled.size(), 1u);
  step(kT + 60);
  ASSERT_EQ(runner_script.recalled.size(), 2u);
  EXPECT_EQ(runner_script.recalled[1].id, id(3));
  EXPECT_EQ(feed().lent.size(), 1u);
  EXPECT_TRUE(feed().failed_at.empty());  // only a failed call home for a gap marks the machine
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(member(journal()[1], "outcome"), R"("machine_feed_failed")");
  EXPECT_EQ(member(journal()[1], "reason"), R"("lease_end")");
}

TEST_F(MachineFeedStep, RenewsOnlyTheLeasesOfSeatsStillWanted) {
  const int64_t lease = 6 * 3600;
  const Loan wanted{id(2), "claude", "STUDIO-BOX", "web", "default", kT - 600, kT + 100};  // an alias, other case
  const Loan longer{id(3), "claude", "studio", "web", "default", kT - 600, kT + lease + 900};
  const Loan unregistered{id(4), "claude", "gone", "web", "default", kT - 600, kT + 100};
  const Loan other_group{"L", "claude", "studio", "docs", "default", kT - 600, kT + 100};
  BalancingSettings settings;
  settings.machine_feed.on = true;
  settings.machine_feed.lent = {wanted, longer, unregistered, other_group};
  ASSERT_TRUE(save_balancing_settings(dir_.path(), settings).ok());
  MachineRead read;
  read.tried_at = kT;
  read.as_of = kT - 10;
  read.short_groups = std::vector<ShortGroup>{{"web", "claude", false, kT - 600}};
  RemoteUsage remote{{"studio", read}};

  machine_feed_bookkeeping(*state_, {}, current(), remote, kT);
  std::vector<Loan> expected = {wanted, longer, unregistered, other_group};
  expected[0].lease_until = kT + lease;  // a renewal never shortens the longer lease
  EXPECT_EQ(feed().lent, expected);
  EXPECT_TRUE(journal().empty());

  // Past its "failures" limit the record wants nothing, and nothing is written.
  remote["studio"].failures = 3;
  const std::string before = testing::TempDir::read(dir_.path() / "balancing.json");
  machine_feed_bookkeeping(*state_, {}, current(), remote, kT + 60);
  EXPECT_EQ(testing::TempDir::read(dir_.path() / "balancing.json"), before);
}

}  // namespace
}  // namespace lanternwick
