#include "runtime/monitor/usage_check_step.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/accounts/account_edits.h"
#include "core/accounts/store_accounts.h"
#include "core/rules/group_table.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
constexpr int64_t kNow = 1'700'000'000;
constexpr char kClaudePath[] = "/api/oauth/usage";
constexpr char kCodexPath[] = "/backend-api/wham/usage";
constexpr char kClaudeBody[] = R"({"five_hour":{"utilization":42,"resets_at":"2023-11-14T23:00:00Z"},"seven_day":null})";
constexpr char kCodexBody[] =
    R"({"rate_limit":{"primary_window":{"used_percent":12,"reset_after_seconds":600},"secondary_window":{"used_percent":3,"reset_at":1700100000}}})";

// A profile endpoint that names one identity and counts the look-ups; it notes in which order the
// identity and the profile were learned.
class ProfileEngine : public RenewalEngine {
 public:
  Task<std::optional<ExternalIdentity>> fetch_profile_identity(const std::string& access_token) override {
    lookups++;
    last_token = access_token;
    learned.push_back("identity");
    co_return ExternalIdentity{"acct-1", std::nullopt, "a@example.com"};
  }
  Task<void> learn_profile(const std::string&) override {
    learned.push_back("profile");
    co_return;
  }
  std::atomic<int> lookups{0};
  std::string last_token;
  std::vector<std::string> learned;
};

class UsageCheckTest : public testing::ProviderStoreTest {
 protected:
  UsageCheckTest() {
    gate_ = load_usage_holds(dir_.path() / kUsageHoldsFile, kNow, &log_);
  }

  UsageCheckServices services() {
    UsageCheckServices s;
    s.store = store_;
    s.gate = gate_;
    s.seen = seen_;
    s.engine = std::make_shared<RenewalEngine>();
    s.fetch = testing::fake_usage_fetch(*fake_, &log_);
    return s;
  }

  std::string add_account(Provider provider, std::string token, std::optional<std::string> account_id = {}) {
    SaveAccountRequest request;
    request.label = token;
    request.provider = provider;
    request.credential = testing::sign_in(std::move(token));
    request.credential.account_id = std::move(account_id);
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  }

  Result<Usage> check(const std::string& id, bool check_now = true) {
    return runtime_->block_on(run_usage_check({id, check_now, false}, services()));
  }

  Account stored(const std::string& id) { return *find_account(current(), id); }
  std::vector<std::string> usage_events() {
    std::vector<std::string> out;
    std::istringstream lines(testing::TempDir::read(dir_.path() / "logs/lanternwick.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"usage_check\"") != std::string::npos) out.push_back(line.substr(line.find("\"event\"")));
    }
    return out;
  }

  std::shared_ptr<UsageGate> gate_;
  std::shared_ptr<SeenCredentials> seen_ = std::make_shared<SeenCredentials>();
};

TEST_F(UsageCheckTest, SendsOneGetWithTheProvidersHeadersAndStoresTheReading) {
  const std::string claude = add_account(Provider::claude, "claude-token");
  const std::string codex = add_account(Provider::codex, "codex-token", "acct-7");
  fake_->enqueue("GET", kClaudePath, FakeAnswer::json(200, kClaudeBody));
  fake_->enqueue("GET", kCodexPath, FakeAnswer::json(200, kCodexBody));

  auto first = check(claude);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->used_percent, 42);
  auto second = check(codex);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->windows.size(), 2u);

  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kClaudePath);
  EXPECT_EQ(requests[0].headers.first("authorization"), "Bearer claude-token");
  EXPECT_EQ(requests[0].headers.first("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(requests[1].target, kCodexPath);
  EXPECT_EQ(requests[1].headers.first("authorization"), "Bearer codex-token");
  EXPECT_EQ(requests[1].headers.first("chatgpt-account-id"), "acct-7");
  for (const std::string& id : {claude, codex}) {
    ASSERT_TRUE(stored(id).usage_health.has_value());
    EXPECT_EQ(stored(id).usage_health->status, "ok");
    EXPECT_TRUE(stored(id).usage.has_value());
  }
}

// The service's client for usage checks keeps no connection: each check opens its own.
TEST_F(UsageCheckTest, EachCheckOfTheServiceOpensItsOwnConnection) {
  const std::string first = add_account(Provider::claude, "first-token");
  const std::string second = add_account(Provider::claude, "second-token");
  fake_->set_fallback("GET", kClaudePath, FakeAnswer::json(200, kClaudeBody));
  RuntimeState runtime(store_, dir_.path());
  UsageCheckServices s = services();
  s.fetch.client = runtime.usage_client();
  ASSERT_NE(s.fetch.client, nullptr);
  const std::vector<std::string> ids = {first, second};
  auto both = [](const std::vector<std::string>* ids, const UsageCheckServices* s) -> Task<bool> {
    bool ok = true;
    for (const std::string& id : *ids) {
      UsageCheckRun run{id, true, false};
      auto answer = co_await run_usage_check(std::move(run), *s);
      ok = ok && answer.ok();
    }
    co_return ok;
  };
  EXPECT_TRUE(runtime_->block_on(both(&ids, &s)));
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->connections_accepted(), 2u);
}

TEST_F(UsageCheckTest, RateLimitHoldsAccountAndProviderAcrossARestart) {
  const std::string id = add_account(Provider::claude, "tok");
  FakeAnswer limited = FakeAnswer::json(429, "{}");
  limited.headers.add("retry-after", "120");
  fake_->enqueue("GET", kClaudePath, limited);

  auto answer = check(id);
  EXPECT_EQ(answer.message(), std::string(kUsageRateLimited));
  EXPECT_EQ(gate_->holds().at(id).not_before, kNow + 120);
  EXPECT_EQ(gate_->budget().provider_holds().at("claude"), (ProviderHold{kNow + 900, kNow, 1}));
  EXPECT_EQ(stored(id).usage_health, (UsageHealth{"failed", kNow, kNow + 180}));
  EXPECT_EQ(usage_events(), std::vector<std::string>{R"("event":"usage_check","outcome":"rate_limited"})"});

  EXPECT_EQ(check(id).message(), std::string(kUsageRateLimited));
  EXPECT_EQ(fake_->requests().size(), 1u);

  gate_ = load_usage_holds(dir_.path() / kUsageHoldsFile, kNow + 10, &log_);
  EXPECT_TRUE(gate_->has_usage_hold(id));
  EXPECT_TRUE(gate_->budget().lookup("claude", kNow + 10));
  EXPECT_EQ(check(id).message(), std::string(kUsageRateLimited));
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(UsageCheckTest, FailuresBackOffAndMapToThePersonsMessage) {
  const std::string id = add_account(Provider::claude, "tok");
  struct Case {
    FakeAnswer answer;
    std::string message;
    std::string event;
    int64_t wait;
  };
  FakeAnswer huge = FakeAnswer::json(200, std::string(R"({"five_hour":{"utilization":1}})") +
                                              std::string(kUsageBodyLimit + 1 - 31, ' '));
  const Case cases[] = {
      {FakeAnswer::json(401, "{}"), usage_check_message::kRejected, R"("outcome":"rejected"})", 180},
      {FakeAnswer::json(500, "{}"), usage_check_message::kUnavailable, R"("outcome":"http_error","status":500})", 360},
      {FakeAnswer::json(200, "not json"), usage_check_message::kUnavailable, R"("outcome":"unsupported"})", 720},
      {huge, usage_check_message::kUnavailable, R"("outcome":"too_large"})", 1440},
      {FakeAnswer::json(200, "{}"), usage_check_message::kUnavailable, R"("outcome":"no_windows"})", 1800},
      {FakeAnswer::json(403, "{}"), usage_check_message::kUnavailable, R"("outcome":"http_error","status":403})", 1800},
  };
  int64_t now = kNow;
  for (const auto& c : cases) {
    fake_->enqueue("GET", kClaudePath, c.answer);
    EXPECT_EQ(check(id).message(), c.message) << c.event;
    EXPECT_EQ(stored(id).usage_health, (UsageHealth{"failed", now, now + c.wait})) << c.event;
    EXPECT_NE(usage_events().back().find(c.event), std::string::npos) << usage_events().back();
    now += 1;
    clock_.advance(1s);
  }
  // A body of exactly the limit is read.
  fake_->enqueue("GET", kClaudePath,
                 FakeAnswer::json(200, std::string(R"({"five_hour":{"utilization":1}})") +
                                           std::string(kUsageBodyLimit - 31, ' ')));
  EXPECT_TRUE(check(id).ok());
  for (const auto& line : usage_events()) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

TEST_F(UsageCheckTest, RefusalsBeforeTheRequestSendNothing) {
  const std::string off = add_account(Provider::claude, "off");
  ASSERT_TRUE(edit_account(*store_, off, std::nullopt, false).ok());
  EXPECT_EQ(check(off).message(), "Account is disabled");
  EXPECT_EQ(usage_events(), std::vector<std::string>{R"("event":"usage_check","outcome":"disabled"})"});

  // A scheduled check finds both of the provider's permits taken: paced, nothing sent.
  const std::string id = add_account(Provider::codex, "tok");
  auto p1 = gate_->budget().permits("codex")->try_acquire();
  auto p2 = gate_->budget().permits("codex")->try_acquire();
  EXPECT_EQ(check(id, /*check_now=*/false).message(), std::string(kUsagePaced));
  p1.reset();
  p2.reset();
  // A held provider: the person's check is answered from the hold.
  gate_->budget().hold_provider("codex", kNow, false, 0);
  EXPECT_EQ(check(id).message(), std::string(kUsageRateLimited));
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(UsageCheckTest, IdentityIsLearnedOncePerTenMinutesBeforeTheCheck) {
  const std::string id = add_account(Provider::claude, "tok");
  fake_->set_fallback("GET", kClaudePath, FakeAnswer::json(200, kClaudeBody));
  auto engine = std::make_shared<ProfileEngine>();
  auto s = services();
  s.engine = engine;
  s.attempts = std::make_shared<ProfileAttempts>();
  auto run = [&] { return runtime_->block_on(run_usage_check({id, true, true}, s)); };
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(engine->lookups.load(), 1);
  EXPECT_EQ(engine->last_token, "tok");
  EXPECT_EQ(engine->learned, (std::vector<std::string>{"identity", "profile"}));
  ASSERT_TRUE(stored(id).external_identity.has_value());
  EXPECT_EQ(stored(id).external_identity->account_id, "acct-1");

  // Learned: a later run asks nothing, whatever the time.
  clock_.advance(600s);
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(engine->lookups.load(), 1);
  // The same identity for a second account of the group is held back: it stays without one and
  // is tried again only after 600 seconds.
  const std::string other = add_account(Provider::claude, "tok2");
  auto run_other = [&] { return runtime_->block_on(run_usage_check({other, true, true}, s)); };
  (void)run_other();
  EXPECT_EQ(engine->lookups.load(), 2);
  EXPECT_FALSE(stored(other).external_identity.has_value());
  clock_.advance(599s);
  (void)run_other();
  EXPECT_EQ(engine->lookups.load(), 2);
  clock_.advance(1s);
  (void)run_other();
  EXPECT_EQ(engine->lookups.load(), 3);
}

// The provider holds its answer until the test opens it, and the check's own request would wait
// an hour: only the deadline can end the check. The hold opens only once the check has returned;
// a check that waited for its request would keep it closed, and a failsafe thread then opens it
// and fails the test instead of leaving it hanging.
TEST_F(UsageCheckTest, ASilentProviderEndsAtTheDeadline) {
  const std::string id = add_account(Provider::claude, "tok");
  FakeAnswer silent = FakeAnswer::json(200, kClaudeBody);
  silent.hold = std::make_shared<AsyncGate>();
  fake_->enqueue("GET", kClaudePath, silent);
  fake_->enqueue("GET", kClaudePath, FakeAnswer::json(200, kClaudeBody));
  auto s = services();
  s.deadline = 300ms;
  s.fetch.timeout = std::chrono::hours(1);

  std::mutex mutex;
  std::condition_variable returned_cv;
  bool returned = false;
  std::atomic<bool> opened_first{false};
  std::thread failsafe([&] {
    std::unique_lock lock(mutex);
    if (!returned_cv.wait_for(lock, 120s, [&] { return returned; })) {
      opened_first = true;
      silent.hold->open();
    }
  });
  auto answer = runtime_->block_on(run_usage_check({id, true, false}, s));
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  returned_cv.notify_all();
  failsafe.join();
  EXPECT_FALSE(opened_first.load()) << "the check returned only once its request had ended";
  silent.hold->open();

  EXPECT_EQ(answer.message(), usage_check_message::kUnavailable);
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_FALSE(gate_->check_lock(id)->mutex.locked());
  EXPECT_EQ(gate_->budget().permits("claude")->available(), 2u);
  // The exchange in flight was given up: its connection is not kept for the next check.
  EXPECT_EQ(s.fetch.client->pooled_connections(), 0u);
  // The abandoned check leaves nothing for a later check of the account to reuse: it asks again,
  // on a connection of its own.
  EXPECT_FALSE(gate_->check_lock(id)->shared.has_value());
  EXPECT_EQ(gate_->check_lock(id)->completed.load(), 0u);
  s.deadline = UsageCheckServices().deadline;
  auto later = runtime_->block_on(run_usage_check({id, true, false}, s));
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->connections_accepted(), 2u);
}

TEST_F(UsageCheckTest, TwoChecksOfOneAccountAtOnceShareOneRequest) {
  const std::string id = add_account(Provider::claude, "tok");
  FakeAnswer slow = FakeAnswer::json(200, kClaudeBody);
  slow.head_delay = 300ms;
  fake_->enqueue("GET", kClaudePath, slow);
  auto both = runtime_->block_on([](UsageCheckServices s, std::string id) -> Task<std::pair<Result<Usage>, Result<Usage>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Named runs: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
    UsageCheckRun first{id, true, false};
    UsageCheckRun second{id, true, false};
    auto one = run_usage_check(first, s);
    auto two = run_usage_check(second, s);
    auto [a, b] = co_await (std::move(one) && std::move(two));
    co_return std::pair{std::move(a), std::move(b)};
  }(services(), id));
  ASSERT_TRUE(both.first.ok()) << both.first.message();
  ASSERT_TRUE(both.second.ok()) << both.second.message();
  EXPECT_EQ(*both.first, *both.second);
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(UsageCheckTest, ACodexCredentialRefusedForSixtySecondsEndsTheSignIn) {
  const std::string id = add_account(Provider::codex, "tok");
  fake_->set_fallback("GET", kCodexPath, FakeAnswer::json(401, "{}"));
  EXPECT_EQ(check(id).message(), usage_check_message::kRejected);
  clock_.advance(59s);
  EXPECT_EQ(check(id).message(), usage_check_message::kRejected);
  EXPECT_FALSE(seen_->is_ended(id));
  clock_.advance(1s);
  EXPECT_EQ(check(id).message(), kSignInEnded);
  EXPECT_TRUE(seen_->is_ended(id));
  EXPECT_EQ(stored(id).usage_health, (UsageHealth{"failed", kNow + 60, kNow + 60 + 1800}));
  EXPECT_TRUE(store_->side().ended_seats.read([&](const auto& seats) { return seats.contains(id); }));
  // A Claude credential is never ended this way: its rejection is forgotten.
  const std::string claude = add_account(Provider::claude, "ctok");
  fake_->set_fallback("GET", kClaudePath, FakeAnswer::json(401, "{}"));
  EXPECT_EQ(check(claude).message(), usage_check_message::kRejected);
  EXPECT_FALSE(seen_->rejection(claude).has_value());
}

// The person's own Codex signed in to the account (the store's busy set) may renew the sign-in by
// itself: its rejections never end the sign-in. Out of the set, the second one 60 s on ends it.
TEST_F(UsageCheckTest, ABusyCodexAccountKeepsItsSignInThroughRejections) {
  const std::string id = add_account(Provider::codex, "tok");
  fake_->set_fallback("GET", kCodexPath, FakeAnswer::json(401, "{}"));
  store_->in_cli().with([&](auto& set) { set = std::set<std::string>{id}; });
  EXPECT_EQ(check(id).message(), usage_check_message::kRejected);
  clock_.advance(60s);
  EXPECT_EQ(check(id).message(), usage_check_message::kRejected);
  EXPECT_FALSE(seen_->is_ended(id));
  EXPECT_FALSE(seen_->rejection(id).has_value());
  EXPECT_FALSE(store_->side().ended_seats.read([&](const auto& seats) { return seats.contains(id); }));

  store_->in_cli().with([&](auto& set) { set = std::set<std::string>{}; });
  EXPECT_EQ(check(id).message(), usage_check_message::kRejected);
  clock_.advance(60s);
  EXPECT_EQ(check(id).message(), kSignInEnded);
  EXPECT_TRUE(seen_->is_ended(id));
  EXPECT_TRUE(store_->side().ended_seats.read([&](const auto& seats) { return seats.contains(id); }));
}

// A hold that has run out stays stored (its strikes count for the next limit) until an answer
// that is not a rate limit ends it: a failed answer as well as a reading.
TEST_F(UsageCheckTest, AnyAnswerButARateLimitEndsAStoredProviderHold) {
  const std::string id = add_account(Provider::claude, "tok");
  const struct {
    FakeAnswer answer;
    bool ok;
  } cases[] = {{FakeAnswer::json(500, "{}"), false}, {FakeAnswer::json(200, kClaudeBody), true}};
  for (const auto& c : cases) {
    gate_->budget().hold_provider("claude", kNow - 1000, false, 0);
    ASSERT_FALSE(gate_->budget().lookup("claude", kNow));
    fake_->enqueue("GET", kClaudePath, c.answer);
    EXPECT_EQ(check(id).ok(), c.ok) << c.answer.status;
    EXPECT_FALSE(gate_->budget().provider_holds().contains("claude")) << c.answer.status;
  }
}

}  // namespace
}  // namespace lanternwick
