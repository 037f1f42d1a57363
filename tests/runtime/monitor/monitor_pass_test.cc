// Whole monitor passes over a real store in a temporary data folder, with usage requests going to
// a loopback stand-in for the providers.
#include "runtime/monitor/monitor_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "async/cancellable_task.h"
#include "core/accounts/store_accounts.h"
#include "core/records/policy_records.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/sessions/session_limit.h"
#include "core/sessions/stop_spool.h"
#include "core/usage/usage_observations.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/monitor/usage_upkeep.h"
#include "runtime/sessions/dispatch_admission.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeAnswer;
constexpr int64_t kNow = 1'700'000'000;
constexpr char kClaudePath[] = "/api/oauth/usage";
constexpr char kCodexPath[] = "/backend-api/wham/usage";
constexpr char kClaudeBody[] = R"({"five_hour":{"utilization":10,"resets_at":1700003600}})";
constexpr char kCodexBody[] = R"({"rate_limit":{"primary_window":{"used_percent":5,"reset_after_seconds":600}}})";

// Counts the pass's scheduled renewals and answers each account's scripted verdict.
class ScriptedEngine : public RenewalEngine {
 public:
  Task<RenewalVerdict> renew_scheduled_sign_in(const std::string& account_id) override {
    calls.push_back(account_id);
    auto it = verdicts.find(account_id);
    co_return it == verdicts.end() ? RenewalVerdict::none : it->second;
  }
  Task<std::optional<ExternalIdentity>> fetch_profile_identity(const std::string&) override {
    co_return profile_identity;
  }
  void rotate_pools_after_usage(RuntimeState& runtime, int64_t now) override {
    pool_rotations.push_back(now);
    if (on_pool_rotation) on_pool_rotation(runtime);
  }
  void rotate_accounts(RuntimeState& runtime, bool, const RotationInputs&) override {
    rotations++;
    step_lock_held = runtime.step_lock().held();
  }
  int rotations = 0;
  bool step_lock_held = false;
  std::map<std::string, RenewalVerdict> verdicts;
  std::vector<std::string> calls;
  std::vector<int64_t> pool_rotations;
  std::optional<ExternalIdentity> profile_identity;  // what the profile endpoint names
  std::function<void(RuntimeState&)> on_pool_rotation;
};

class MonitorPassTest : public testing::ProviderStoreTest {
 protected:
  MonitorPassTest() {
    fake_->set_fallback("GET", kClaudePath, FakeAnswer::json(200, kClaudeBody));
    fake_->set_fallback("GET", kCodexPath, FakeAnswer::json(200, kCodexBody));
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    state_->set_usage_gate(load_usage_holds(dir_.path() / kUsageHoldsFile, kNow, &log_));
  }

  UsageCheckServices services(RuntimeState& runtime) {
    UsageCheckServices s = usage_services(runtime);
    s.engine = engine_;
    s.attempts = attempts_;
    s.fetch = testing::fake_usage_fetch(*fake_, &log_);
    return s;
  }

  void pass(int64_t now, bool native_access = true) {
    clock_.set_unix_secs(now);
    auto stop = std::make_shared<MonitorStop>(false);
    runtime_->block_on(monitor_pass(monitor_, state_, native_access, static_cast<uint64_t>(now), *stop, {},
                                    [this](RuntimeState& r) { return services(r); }));
  }

  std::string add_account(Provider provider, const std::string& token, std::string pool = "default",
                          std::optional<int64_t> expires_at = std::nullopt) {
    SaveAccountRequest request;
    request.label = token;
    request.provider = provider;
    request.pool = std::move(pool);
    request.credential = testing::sign_in(token, expires_at);
    if (expires_at) request.credential.refresh_token = "refresh-" + token;
    if (provider == Provider::codex) request.credential.account_id = "acct-" + token;
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  }

  // A fresh reading of `percent` at `at`, next checked 180 seconds later.
  // A Claude Code folder under `person`, signed in with the access token `who` (its refresh token
  // "refresh-" + who, its account "uuid-" + who).
  static fs::path signed_in_claude_code(const testing::TempDir& person, const std::string& who) {
    const fs::path claude_code = person.path() / "claude-code";
    fs::create_directories(claude_code);
    std::ofstream(claude_code / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":")" + who +
                                                            R"(","refreshToken":"refresh-)" + who +
                                                            R"(","expiresAt":4102444800000}})";
    std::ofstream(claude_code / ".claude.json")
        << R"({"oauthAccount":{"accountUuid":"uuid-)" + who + R"(","emailAddress":")" + who + R"(@example.com"}})";
    for (const char* name : {".credentials.json", ".claude.json"}) ::chmod((claude_code / name).c_str(), 0600);
    ::chmod(claude_code.c_str(), 0700);
    return claude_code;
  }

  void set_reading(const std::string& id, double percent, int64_t at) {
    ASSERT_TRUE(change([&](Snapshot& s) {
      Account* account = find_account(s, id);
      Usage usage;
      usage.used_percent = percent;
      usage.observed_at = at;
      usage.source = "claude_oauth";
      account->usage = usage;
      account->usage_health = UsageHealth{"ok", at, at + 180};
    }).ok());
  }

  // A reading of `percent` too old to trust (checked 1000 seconds ago), not due again for a day.
  void set_stale_reading(const std::string& id, double percent) {
    set_reading(id, percent, kNow - 1000);
    ASSERT_TRUE(change([&](Snapshot& s) { find_account(s, id)->usage_health->next_check_at = kNow + 86400; }).ok());
  }

  std::vector<std::string> bearer_tokens() {
    std::vector<std::string> out;
    for (const auto& request : fake_->requests()) out.emplace_back(request.headers.first("authorization").value_or(""));
    return out;
  }
  // The lines of the event `name`, without their time.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    std::istringstream lines(testing::TempDir::read(dir_.path() / "logs/lanternwick.log"));
    const std::string needle = "\"event\":\"" + std::string(name) + "\"";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) == std::string::npos) continue;
      out.push_back(std::regex_replace(line, std::regex(R"("at":"[^"]*",)"), ""));
    }
    return out;
  }

  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ProfileAttempts> attempts_;  // none: the pass's checks learn no identity
  std::shared_ptr<RuntimeState> state_;
  MonitorState monitor_;
};

TEST_F(MonitorPassTest, SixDueAccountsGetFourChecksInOrderAndTheRestWait) {
  for (UsageMode mode : {UsageMode::timer, UsageMode::smart}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    fake_->set_fallback("GET", kClaudePath, FakeAnswer::json(200, kClaudeBody));
    state_->set_usage_gate(std::make_shared<UsageGate>(&log_));
    folder_ = dir_.path() / (mode == UsageMode::timer ? "timer" : "smart");
    std::filesystem::create_directories(folder_);
    open();
    state_ = std::make_shared<RuntimeState>(store_, folder_);
    store_->set_usage_mode(mode);
    std::vector<std::string> tokens;
    for (int i = 0; i < 6; ++i) {
      tokens.push_back("token-" + std::to_string(i));
      add_account(Provider::claude, tokens.back());
    }
    pass(kNow);
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) expected.push_back("Bearer " + tokens[static_cast<size_t>(i)]);
    EXPECT_EQ(bearer_tokens(), expected);
  }
}

TEST_F(MonitorPassTest, ThePassLearnsTheIdentityOfAnAccountAddedWithoutOneBeforeItChecksIt) {
  attempts_ = std::make_shared<ProfileAttempts>();
  engine_->profile_identity = ExternalIdentity{"acct-learned", "org-learned", "learned@example.com"};
  const std::string id = add_account(Provider::claude, "no-identity", "default", kNow + 300);
  pass(kNow);
  const Account account = *find_account(current(), id);
  ASSERT_TRUE(account.external_identity.has_value());
  EXPECT_EQ(account.external_identity->account_id, "acct-learned");
  EXPECT_EQ(bearer_tokens(), std::vector<std::string>{"Bearer no-identity"});
}

TEST_F(MonitorPassTest, APacedProviderWaitsWhileTheOtherIsChecked) {
  const std::string claude_a = add_account(Provider::claude, "claude-a");
  add_account(Provider::claude, "claude-b");
  add_account(Provider::codex, "codex-a");
  // Claude's allowance is spent: no check of it may run now.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(state_->usage_gate()->budget().pace("claude", UsageCheckKind::scheduled, kNow));
  pass(kNow);
  EXPECT_EQ(bearer_tokens(), std::vector<std::string>{"Bearer codex-a"});
  EXPECT_FALSE(find_account(current(), claude_a)->usage_health.has_value());  // still due next pass
}

// A group over its threshold whose only other account has a reading too old to trust has that
// account checked at once, so that the next rotation can move to it.
TEST_F(MonitorPassTest, AGroupOverItsThresholdWithOnlyAStaleCandidateHasItCheckedAtOnce) {
  const std::string busy = add_account(Provider::claude, "busy");
  const std::string spare = add_account(Provider::claude, "spare");
  ASSERT_TRUE(change([&](Snapshot& s) {
    s.policies = {default_rotation_policy(Provider::claude, "default")};
    s.routes[route_key(Provider::claude, "default")] = busy;
  }).ok());
  set_reading(busy, 95, kNow - 10);  // over the 90 percent threshold
  set_stale_reading(spare, 10);

  pass(kNow);
  // Neither account was due: the one request is the check of the stale candidate.
  EXPECT_EQ(bearer_tokens(), std::vector<std::string>{"Bearer spare"});
  EXPECT_EQ(events("usage_confirm"), std::vector<std::string>{R"({"event":"usage_confirm","outcome":"ok","provider":"claude"})"});
  EXPECT_EQ(find_account(current(), spare)->usage_health->checked_at, kNow);
  // Then the switch itself is the rotation's, under the step lock.
  EXPECT_EQ(engine_->rotations, 1);
  EXPECT_TRUE(engine_->step_lock_held);

  // The same provider is not confirmed again within a minute.
  pass(kNow + 30);
  EXPECT_EQ(fake_->requests().size(), 1u);
  // Past the minute the candidate's reading is fresh: rotation can move to it as it stands, and
  // nothing is checked early.
  pass(kNow + 70);
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(events("usage_confirm").size(), 1u);
}

// The early check leaves out what rotation leaves out: nothing is checked for a group whose
// current account is itself under a limit, nor a candidate whose move failed a moment ago; with
// neither, the stale candidate is checked.
TEST_F(MonitorPassTest, TheEarlyCheckSkipsALimitedCurrentAccountAndAFailedCandidate) {
  const std::string busy = add_account(Provider::claude, "busy");
  const std::string spare = add_account(Provider::claude, "spare");
  ASSERT_TRUE(change([&](Snapshot& s) {
    s.policies = {default_rotation_policy(Provider::claude, "default")};
    s.routes[route_key(Provider::claude, "default")] = busy;
  }).ok());
  set_reading(busy, 95, kNow - 10);
  set_stale_reading(spare, 10);

  state_->limit_evidence().limited.with([&](LimitMap& limits) {
    Limit limit;
    limit.event_id = "ev";
    limit.source = "managed";
    limit.observed_at = kNow - 60;
    limit.until = kNow + 600;
    limits[busy] = limit;
  });
  pass(kNow);
  EXPECT_TRUE(fake_->requests().empty()) << "the limited current account";

  state_->limit_evidence().limited.with([](LimitMap& limits) { limits.clear(); });
  (*state_->rotation_failures().lock())[spare] = kNow + 600;
  pass(kNow + 1);
  EXPECT_TRUE(fake_->requests().empty()) << "the failed candidate";

  state_->rotation_failures().lock()->clear();
  pass(kNow + 2);
  EXPECT_EQ(bearer_tokens(), std::vector<std::string>{"Bearer spare"});
}

// While claude-swap switches Claude Code by itself, Claude Code's policy confirms nothing, so a
// group's policy of the same provider gets the confirmation that the first policy would take.
TEST_F(MonitorPassTest, WhileClaudeSwapSwitchesClaudeCodeOnlyTheGroupsCandidateIsConfirmed) {
  // Accounts that Claude Code can be switched to: each with its identity and the settings of its sign-in.
  const auto claude_code_account = [&](const std::string& token) {
    SaveAccountRequest request;
    request.label = token;
    request.pool = "default";
    request.credential = testing::sign_in(token, kNow + 86400);
    request.credential.refresh_token = "refresh-" + token;
    request.credential.native_context =
        json::Value::object({{"auth", json::Value::object({})}, {"oauth_account", json::Value()}});
    request.identity = ExternalIdentity{"uuid-" + token, std::nullopt, token + "@example.com"};
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  };
  const std::string own = claude_code_account("own");
  const std::string other = claude_code_account("other");
  const std::string busy = add_account(Provider::claude, "busy", "work");
  const std::string spare = add_account(Provider::claude, "spare", "work");
  ASSERT_TRUE(change([&](Snapshot& s) {
    RotationPolicy claude_code = default_rotation_policy(Provider::claude, "default");
    claude_code.target = "claude_cli";
    s.policies = {claude_code, default_rotation_policy(Provider::claude, "work")};
    s.routes[route_key(Provider::claude, "work")] = busy;
  }).ok());
  // Claude Code is signed in to "own"; it and the group's account are over their threshold.
  // (Outside the data folder, where a Claude Code folder is never the person's own.)
  testing::TempDir person;
  const fs::path claude_code = signed_in_claude_code(person, "own");
  testing::ScopedEnv config("CLAUDE_CONFIG_DIR", claude_code.string());
  set_reading(own, 95, kNow - 10);
  set_stale_reading(other, 10);
  set_reading(busy, 95, kNow - 10);
  set_stale_reading(spare, 10);
  // The sign-in step, which watches claude-swap, ran a moment ago and saw it switching.
  monitor_.last_renewal_at = kNow;
  state_->claude_swap_flag().store(true);

  pass(kNow);
  EXPECT_EQ(bearer_tokens(), std::vector<std::string>{"Bearer spare"});
}

// Whose sign-in Claude Code holds is asked of the profile endpoint by the sign-in renewal, which
// runs at most once in 180 seconds: a live sign-in that no lookup names is not asked about on
// every pass (the lookup's own guard would allow one a minute).
TEST_F(MonitorPassTest, TheLiveSignInsIdentityIsLookedUpOnlyWhenTheSignInsAreRenewed) {
  add_account(Provider::claude, "saved");
  *state_->renewal()->profile_endpoint.lock() = fake_->base_url() + "/api/oauth/profile";
  testing::TempDir person;
  const fs::path claude_code = signed_in_claude_code(person, "live");
  testing::ScopedEnv config("CLAUDE_CONFIG_DIR", claude_code.string());
  const auto lookups = [&] {
    const auto requests = fake_->requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const testing::ReceivedRequest& r) { return r.target.starts_with("/api/oauth/profile"); });
  };
  pass(kNow);
  ASSERT_EQ(lookups(), 1);
  pass(kNow + 60);
  pass(kNow + 120);
  EXPECT_EQ(lookups(), 1);
  pass(kNow + 180);
  EXPECT_EQ(lookups(), 2);
}

TEST_F(MonitorPassTest, InTimerModeNothingIsConfirmed) {
  const std::string busy = add_account(Provider::claude, "busy");
  const std::string spare = add_account(Provider::claude, "spare");
  ASSERT_TRUE(change([&](Snapshot& s) {
    s.policies = {default_rotation_policy(Provider::claude, "default")};
    s.routes[route_key(Provider::claude, "default")] = busy;
  }).ok());
  set_reading(busy, 95, kNow - 10);
  set_stale_reading(spare, 10);
  store_->set_usage_mode(UsageMode::timer);
  pass(kNow);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(events("usage_confirm").empty());
}

TEST_F(MonitorPassTest, GroupsGetTheirMissingPoliciesInOnePassWithOneEvent) {
  add_account(Provider::claude, "c1", "team");
  add_account(Provider::codex, "x1", "team");
  pass(kNow, /*native_access=*/false);
  const Snapshot s = current();
  ASSERT_EQ(s.policies.size(), 2u);
  EXPECT_EQ(s.policies[0], default_rotation_policy(Provider::claude, "team"));
  EXPECT_EQ(s.policies[1], default_rotation_policy(Provider::codex, "team"));
  EXPECT_EQ(events("rotation_defaults"), std::vector<std::string>{R"({"added":2,"event":"rotation_defaults"})"});
  // The usage windows follow the rotation in the same pass.
  const auto windows = state_->usage_windows().read(kNow);
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->computed_at, kNow);
  pass(kNow + 30, /*native_access=*/false);
  EXPECT_EQ(events("rotation_defaults").size(), 1u);
}

TEST_F(MonitorPassTest, GroupsAreRotatedAfterUsageAtMostEveryFiftySecondsUnlessOnDemand) {
  for (int64_t at : {kNow, kNow + 30, kNow + 49, kNow + 50, kNow - 70}) pass(at, /*native_access=*/false);
  EXPECT_EQ(engine_->pool_rotations, (std::vector<int64_t>{kNow, kNow + 50, kNow - 70}));
  store_->set_usage_mode(UsageMode::on_demand);
  pass(kNow + 500, /*native_access=*/false);
  EXPECT_EQ(engine_->pool_rotations.size(), 3u);
}

// A usage mode switched while the pass runs (here during its pool rotation) is the one its due
// list is built with: an account that would be due gets no check once checks are on demand.
TEST_F(MonitorPassTest, TheDueListFollowsAUsageModeSwitchedEarlierInThePass) {
  add_account(Provider::claude, "due");
  engine_->on_pool_rotation = [](RuntimeState& runtime) { runtime.store()->set_usage_mode(UsageMode::on_demand); };
  pass(kNow, /*native_access=*/false);
  EXPECT_EQ(engine_->pool_rotations.size(), 1u);
  EXPECT_TRUE(fake_->requests().empty());
}

// The service's engine brings forward the next usage check of the best candidate of a group whose
// serving account nears its limit: to 50 seconds after its last check.
TEST_F(MonitorPassTest, TheServicesPoolRotationWarmsUpTheCandidateOfAHotGroup) {
  const std::string serving = add_account(Provider::claude, "serving");
  const std::string candidate = add_account(Provider::claude, "candidate");
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes["claude:default"] = serving; }).ok());
  set_reading(serving, 96, kNow - 5);
  set_reading(candidate, 20, kNow - 100);
  usage_services(*state_).engine->rotate_pools_after_usage(*state_, kNow);
  EXPECT_EQ(find_account(current(), candidate)->usage_health->next_check_at, kNow - 50);
  EXPECT_EQ(find_account(current(), serving)->usage_health->next_check_at, kNow + 175);
}

// The accounts the agents' own tools are signed in to are checked first; a set that a holder left
// half changed puts none of them first.
TEST_F(MonitorPassTest, TheDueListPutsTheInCliAccountsFirstUnlessTheSetWasLeftHalfChanged) {
  const std::string first = add_account(Provider::claude, "first");
  const std::string second = add_account(Provider::claude, "second");
  ASSERT_TRUE(change([](Snapshot& s) { s.routes.clear(); }).ok());
  store_->in_cli().with([&](auto& set) { set = std::set<std::string>{second}; });
  auto due = [&] {
    MonitorStop stop(false);
    PassContext pass{monitor_, *state_, true, static_cast<uint64_t>(kNow), stop, nullptr, nullptr};
    pass.usage_mode = UsageMode::timer;
    pass.pass_snapshot = read_store(*store_).value();
    runtime_->block_on(build_usage_due_list(pass));
    std::vector<std::string> ids;
    for (const Account& account : pass.usage_due_list) ids.push_back(account.id);
    return ids;
  };
  EXPECT_EQ(due(), (std::vector<std::string>{second, first}));
  testing::leave_half_changed(store_->in_cli());
  EXPECT_EQ(due(), (std::vector<std::string>{first, second}));
}

TEST_F(MonitorPassTest, RecentHoldsArePublishedAndARemovedAccountLosesItsHold) {
  const std::string kept = add_account(Provider::claude, "kept");
  const std::string gone = add_account(Provider::claude, "gone");
  auto gate = state_->usage_gate();
  gate->hold_account_usage(kept, testing::sign_in("kept"), kNow - 3599, kNow + 600);
  gate->hold_account_usage(gone, testing::sign_in("gone"), kNow - 100, kNow + 600);
  ASSERT_TRUE(change([&](Snapshot& s) { std::erase_if(s.accounts, [&](const Account& a) { return a.id == gone; }); }).ok());
  store_->set_usage_mode(UsageMode::on_demand);

  pass(kNow, /*native_access=*/false);  // published before the pass learns `gone` went
  EXPECT_EQ(store_->side().recent_hour.copy(), (std::set<std::string>{kept, gone}));
  EXPECT_EQ(gate->holds().count(gone), 0u);
  EXPECT_EQ(gate->holds().count(kept), 1u);
  const std::string saved = testing::TempDir::read(dir_.path() / kUsageHoldsFile);
  EXPECT_EQ(saved.find(gone), std::string::npos);
  EXPECT_NE(saved.find(kept), std::string::npos);

  pass(kNow + 1, /*native_access=*/false);  // `gone` was forgotten; a mark an hour old is no longer recent
  EXPECT_TRUE(store_->side().recent_hour.copy().empty());
}

struct FileFacts {
  ino_t inode;
  int64_t modified_ns;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

std::map<std::string, FileFacts> files_under(const std::filesystem::path& folder) {
  std::map<std::string, FileFacts> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat facts {};
    if (::lstat(entry.path().c_str(), &facts) != 0) continue;
    out[entry.path().string()] = {facts.st_ino, facts.st_mtim.tv_sec * 1'000'000'000 + facts.st_mtim.tv_nsec};
  }
  return out;
}

TEST_F(MonitorPassTest, AnIdlePassWritesNothing) {
  const std::string a = add_account(Provider::claude, "a", "default", kNow + 86'400);
  const std::string b = add_account(Provider::codex, "b");
  ASSERT_TRUE(change([&](Snapshot& s) {
    s.policies = {default_rotation_policy(Provider::claude, "default"), default_rotation_policy(Provider::codex, "default")};
    s.routes[route_key(Provider::claude, "default")] = a;
  }).ok());
  set_reading(a, 20, kNow - 5);
  set_reading(b, 20, kNow - 5);
  pass(kNow - 60);  // settles whatever a first pass does, its session watch tick included
  state_->session_watch_thread().join();
  const auto before = files_under(dir_.path());
  const uint64_t commits = store_->commit_count();

  pass(kNow);
  pass(kNow + 30);
  EXPECT_EQ(store_->commit_count(), commits);
  EXPECT_EQ(files_under(dir_.path()), before);
  EXPECT_TRUE(fake_->requests().empty());
}

// A usage reading taken from an answer's headers is published at once and saved by the first
// pass at which it is a minute old, or by any pass once the clock went back behind it.
TEST_F(MonitorPassTest, AnAnswersUsageReadingReachesTheDiskAMinuteLater) {
  const std::string b = add_account(Provider::codex, "b");
  set_reading(b, 20, kNow - 5);
  pass(kNow - 60);
  state_->session_watch_thread().join();
  const fs::path file = dir_.path() / "accounts.json";
  auto record_header_reading = [&](int64_t at, double percent) {
    clock_.set_unix_secs(at);
    const Usage reading{{{"five_hour", percent, kNow + 3600}}, percent, at, kNow + 3600, "response_headers"};
    ASSERT_TRUE(record_usage_observation(*store_, b, vault_->read_secret(b).value(), reading).ok());
  };
  auto on_disk = [&](std::string_view percent) {
    return testing::TempDir::read(file).find("\"used_percent\":" + std::string(percent)) != std::string::npos;
  };

  record_header_reading(kNow, 37.5);
  pass(kNow + 59);
  EXPECT_FALSE(on_disk("37.5")) << "59 seconds: not yet";
  pass(kNow + 60);
  EXPECT_TRUE(on_disk("37.5"));
  EXPECT_EQ(store_->usage_unsaved_since(), 0u);

  record_header_reading(kNow + 100, 41.5);
  pass(kNow + 70);
  EXPECT_TRUE(on_disk("41.5")) << "a clock that went back saves at once";
}

// A pass held in a usage check does not see the stop; cancelling the loop ends it there, and the
// pass it cut short is not logged as a failed pass.
TEST_F(MonitorPassTest, ACancelledLoopEndsInThePassThatIgnoresTheStopAndLogsNoPanic) {
  testing::process_log_folder();
  const size_t panics_before = testing::logged_count({"pass_panicked"});
  add_account(Provider::claude, "hanging");
  FakeAnswer held = FakeAnswer::json(200, kClaudeBody);
  held.hold = std::make_shared<AsyncGate>(false);
  fake_->enqueue("GET", kClaudePath, held);

  auto stop = std::make_shared<MonitorStop>(false);
  auto finished = std::make_shared<AsyncGate>(false);
  MonitorOptions options;
  options.clock = &clock_;
  options.services = [this](RuntimeState& r) {
    UsageCheckServices s = services(r);
    s.deadline = 24h;  // only the held answer or the cancel ends the check
    s.fetch.timeout = 24h;
    return s;
  };
  clock_.set_unix_secs(kNow);
  CancellableTask task = CancellableTask::spawn(runtime_->executor(), monitor_loop(stop, state_, finished, options));
  while (fake_->requests().empty()) std::this_thread::sleep_for(1ms);  // the pass waits in the check

  stop->set(true);
  task.cancel();
  EXPECT_TRUE(runtime_->block_on(finished->wait_open(24h)));
  EXPECT_FALSE(state_->monitor_running());
  EXPECT_EQ(testing::logged_count({"pass_panicked"}), panics_before);
  task.cancel();  // a loop that has ended is left alone
  held.hold->open();
}

TEST_F(MonitorPassTest, ScheduledRenewalsRunTwoPerPassAndBackOffAMinute) {
  const std::string retried = add_account(Provider::claude, "retried", "default", kNow + 300);
  const std::string ended = add_account(Provider::claude, "ended", "default", kNow + 300);
  const std::string renewed_1 = add_account(Provider::claude, "renewed-1", "default", kNow + 300);
  const std::string renewed_2 = add_account(Provider::claude, "renewed-2", "default", kNow + 300);
  const std::string renewed_3 = add_account(Provider::claude, "renewed-3", "default", kNow + 300);
  const std::string later = add_account(Provider::claude, "later", "default", kNow + 700);
  add_account(Provider::claude, "no-expiry");
  engine_->verdicts = {{ended, RenewalVerdict::ended},
                       {renewed_1, RenewalVerdict::renewed},
                       {renewed_2, RenewalVerdict::renewed},
                       {renewed_3, RenewalVerdict::renewed}};
  store_->set_usage_mode(UsageMode::on_demand);  // no usage checks in the way

  pass(kNow);
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{retried, ended, renewed_1, renewed_2}));
  engine_->calls.clear();
  pass(kNow + 30);  // `retried` waits out its minute; `ended` is gone; two renewals again
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{renewed_1, renewed_2}));
  engine_->calls.clear();
  pass(kNow + 100);  // `later` falls due at kNow + 100
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{retried, renewed_1, renewed_2}));
  engine_->calls.clear();
  pass(kNow + 130, /*native_access=*/false);
  EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(MonitorPassTest, TheRenewalScheduleIsRebuiltWhenTheAccountsChangeAndKeepsWhatItCannotRead) {
  const std::string first = add_account(Provider::claude, "first", "default", kNow + 300);
  const std::string second = add_account(Provider::claude, "second", "default", kNow + 300);
  store_->set_usage_mode(UsageMode::on_demand);
  auto calls_at = [&](int64_t at) {
    engine_->calls.clear();
    pass(at);
    return engine_->calls;
  };
  EXPECT_EQ(calls_at(kNow), (std::vector<std::string>{first, second}));
  ASSERT_TRUE(change([&](Snapshot& s) { find_account(s, first)->enabled = false; }).ok());
  EXPECT_EQ(calls_at(kNow + 60), std::vector<std::string>{second});

  // Added while no sign-in can be read: the list keeps what it had and reads again next pass.
  vault_->fail_reads = true;
  const std::string third = add_account(Provider::claude, "third", "default", kNow + 300);
  EXPECT_EQ(calls_at(kNow + 120), std::vector<std::string>{second});
  vault_->fail_reads = false;
  EXPECT_EQ(calls_at(kNow + 180), (std::vector<std::string>{second, third}));
}

// The housekeeping rolls the pass's event log into the digest: an hour is written by the first
// pass of a later hour, once.
TEST_F(MonitorPassTest, APassInALaterHourWritesTheDigestLineOfTheHourBefore) {
  const fs::path hourly = dir_.path() / "digests" / "hourly-2023-11.jsonl";
  pass(kNow);  // 22:13:20
  log_.log("select", std::vector<EventField>{});
  pass(kNow + 600);
  EXPECT_FALSE(fs::exists(hourly));
  pass(kNow + 3600);
  pass(kNow + 3700);
  const std::string written = testing::TempDir::read(hourly);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find(R"("from":"2023-11-14T22:00:00Z")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"({"op":"select","ok":1,"failed":0,"unknown":0})"), std::string::npos) << written;
}

// With overflow machines named and the board full here, the pass starts a look of its own that
// asks them (here without ssh at all, so the machine gives no answer) and notes what it found.
TEST_F(MonitorPassTest, APassLooksAtTheOverflowMachinesWhileTheBoardIsFull) {
  (void)testing::process_log_folder();
  dir_.write(kOverflowMachinesFile, R"({"machines":["-bad","box"]})");
  dir_.write("disk.json", R"({"floor_gb":0})");
  ASSERT_TRUE(save_capacity(dir_.path(), 1, 1, {}, std::nullopt, false).ok());
  std::optional<DiskFloorDecision> held =
      dispatched_start_admission_step(dir_.path(), std::nullopt, std::nullopt, dir_.path().string(), clock_);
  ASSERT_TRUE(std::holds_alternative<Admitted>(*held));
  const std::initializer_list<std::string> look = {"\"event\":\"overflow_look\"", "\"admitted_by\":0",
                                                   "\"here\":\"false\"", "\"machine_1\":\"no_answer\"",
                                                   "\"machines\":1"};
  const size_t before = testing::logged_count(look);
  testing::ScopedEnv path("PATH", "/nonexistent");
  pass(kNow);
  while (testing::logged_count(look) == before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::logged_count(look), before + 1) << testing::process_log_text();
  EXPECT_NE(json::write_value(overflow_look_view(dir_.path())).find(R"("here":false)"), std::string::npos);
  forget_overflow_look(dir_.path());
}

// The operations the spooled stops became, as the operation runner received them.
std::vector<std::string> g_spooled_stop_runs;
Task<Result<json::Value>> spooled_stop_runner(Operation operation, std::shared_ptr<RuntimeState> runtime,
                                           TaskContext context) {
  if (const auto* hook = operation.get<op::RecoveryHook>()) g_spooled_stop_runs.push_back(hook->session);
  co_return co_await run_operation(std::move(operation), std::move(runtime), std::move(context));
}

// A spooled stop runs as the operation the agent's stop hook would have sent, through the
// operation runner (its lock, the session rows' change mark), and waits for a runner.
TEST_F(MonitorPassTest, StopsSpooledWithoutTheServiceAreRegisteredOnTheGroupsRoutedAccount) {
  g_spooled_stop_runs.clear();
  const std::string folder = (fs::canonical(dir_.path()) / "work").string();
  fs::create_directories(folder);
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("g", folder)); }).ok());
  const std::string x = add_account(Provider::claude, "sk-ant-oat01-x", "g");
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes["claude:g"] = x; }).ok());
  ASSERT_TRUE(spool_stop(dir_.path(), "S2", folder, false, kNow).ok());
  const size_t registered = testing::logged_count({R"("event":"recovery_hook")", R"("result":"registered")"});
  pass(kNow - 60);
  EXPECT_TRUE(fs::exists(dir_.path() / "stop-spool/S2.json")) << "no runner yet";
  state_->set_nested_runner(&spooled_stop_runner);
  // Unreadable records keep the stop for a later pass.
  dir_.write("recovery.json", "not json");
  pass(kNow);
  EXPECT_TRUE(fs::exists(dir_.path() / "stop-spool/S2.json"));
  fs::remove(dir_.path() / "recovery.json");
  pass(kNow + 30);
  EXPECT_FALSE(fs::exists(dir_.path() / "stop-spool/S2.json"));
  const std::string records = testing::TempDir::read(dir_.path() / "recovery.json");
  EXPECT_NE(records.find(R"("event":"cc-S2-)" + std::to_string(kNow + 30) + R"(","session":"S2","account":")" + x +
                         "\""),
            std::string::npos)
      << records;
  EXPECT_EQ(testing::logged_count({R"("event":"recovery_hook")", R"("result":"registered")"}), registered + 1);
  EXPECT_EQ(g_spooled_stop_runs, (std::vector<std::string>{"S2", "S2"}));
}

}  // namespace
}  // namespace lanternwick
