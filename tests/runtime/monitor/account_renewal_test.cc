#include "runtime/monitor/account_renewal.h"
#include "runtime/monitor/claude_renewal_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/json/json_reader.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/store_accounts.h"
#include "core/rules/group_table.h"
#include "runtime/monitor/renewal_pass.h"
#include "runtime/monitor/token_refresh.h"
#include "runtime/monitor/usage_check_step.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
constexpr int64_t kNow = 1'700'000'000;
constexpr char kTokenPath[] = "/v1/oauth/token";
constexpr char kUsagePath[] = "/api/oauth/usage";

using testing::oauth;
using testing::token_answer;

// A store, a token endpoint stand-in and Claude Code's folder under a home of its own (empty: no
// Claude Code sign-in, so the renewal is not left to it).
class RenewalTest : public testing::ProviderStoreTest {
 protected:
  // A Claude account whose sign-in expired ten seconds ago; its id.
  std::string save_expired() {
    SaveAccountRequest request;
    request.label = "expired";
    request.credential = oauth("AT-e", "RT-e", kNow - 10);
    return save_account(*store_, request).value().id;
  }

  RenewalTest() {
    home_ = fs::canonical(dir_.path()) / "home";
    fs::create_directories(home_ / ".claude");
    vars_ = {{"HOME", home_.string()}, {"USER", "person"}};
    clear_native_sign_in_cache();
    make_context();
  }
  ~RenewalTest() override { clear_native_sign_in_cache(); }

  // A fresh context, as after a restart of the service.
  void make_context() {
    seen_ = std::make_shared<SeenCredentials>();
    const std::string base = fake_->base_url();
    context_ = std::make_shared<RenewalContext>(seen_, [base](const std::string& name) -> std::optional<std::string> {
      if (name == "LANTERNWICK_CONSOLE_BASE" || name == "LANTERNWICK_CLAUDE_BASE") return base;
      return std::nullopt;
    });
  }

  RenewalServices services() {
    RenewalServices s;
    s.store = store_;
    s.context = context_;
    ExternalSignInSettings settings;
    settings.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    settings.clock = &clock_;
    s.own = working_external_sign_ins(std::move(settings));
    s.clock = &clock_;
    s.log = &log_;
    s.on_stage = [this](std::string_view stage) {
      if (stage == "waiting") waiting_.store(true);
    };
    return s;
  }

  std::string add(const std::string& label, Credential credential, std::string pool = "default",
                  std::string identity = "acct-1") {
    SaveAccountRequest request;
    request.label = label;
    request.pool = std::move(pool);
    request.credential = std::move(credential);
    request.identity = ExternalIdentity{identity, std::nullopt, identity + "@example.com"};
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  }

  RenewalResult renew(const std::string& id, bool force = false) {
    return runtime_->block_on(renew_account_sign_in(services(), id, "renewal", &gate_, force));
  }

  Credential stored(const std::string& id) { return read_account_credential(*store_, id).value(); }
  std::string check_result(const std::string& id) {
    return store_->side().check_results.read([&](const auto& results) {
      auto it = results.find(id);
      return it == results.end() ? std::string() : it->second;
    });
  }
  // The fields of every `name` event, in order, without the time and the name.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    std::istringstream lines(log_text());
    const std::string needle = R"("event":")" + std::string(name) + R"(")";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(needle);
      if (at == std::string::npos) continue;
      std::string fields = line.substr(at + needle.size());
      if (fields.starts_with(",")) fields.erase(0, 1);
      if (fields.ends_with("}")) fields.pop_back();
      out.push_back(fields);
    }
    return out;
  }
  std::vector<testing::ReceivedRequest> token_requests() {
    std::vector<testing::ReceivedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.target == kTokenPath) out.push_back(r);
    }
    return out;
  }
  std::string log_text() { return testing::TempDir::read(dir_.path() / "logs/lanternwick.log"); }
  // The seats the renewal has ended so far, as the process's log tells them.
  size_t seats_ended_by_renewal() {
    return testing::logged_count({R"("event":"seat_ended")", R"("by":"renewal")", R"("provider":"claude")"});
  }
  std::set<std::string> ended_seats() { return store_->side().ended_seats.copy(); }

  fs::path home_;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<SeenCredentials> seen_;
  std::shared_ptr<RenewalContext> context_;
  StepLock gate_;
  std::atomic<bool> waiting_{false};
};

TEST_F(RenewalTest, AnAccountExpiringIn300SecondsIsRenewedOnceAndItsNextCheckCarriesTheNewBearer) {
  const std::string id = add("one", oauth("AT-old-1", "RT-old-1", kNow + 300));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-new-2", "RT-new-2")));
  fake_->set_fallback("GET", kUsagePath, FakeAnswer::json(200, R"({"five_hour":{"utilization":5}})"));

  UsageCheckServices usage;
  usage.store = store_;
  usage.gate = load_usage_holds(dir_.path() / kUsageHoldsFile, kNow, &log_);
  usage.seen = seen_;
  usage.engine = std::make_shared<ClaudeRenewalEngine>(services(), &gate_);
  usage.fetch = testing::fake_usage_fetch(*fake_, &log_);
  auto checked = runtime_->block_on(run_usage_check({id, true, false}, usage));
  ASSERT_TRUE(checked.ok()) << checked.message();

  auto posts = token_requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].headers.first("content-type"), "application/json");
  EXPECT_EQ(posts[0].body, std::string(R"({"client_id":")") + kClaudeCodeClientId +
                               R"(","grant_type":"refresh_token","refresh_token":"RT-old-1"})");
  const Credential now_stored = stored(id);
  EXPECT_EQ(now_stored.access_token, "AT-new-2");
  EXPECT_EQ(now_stored.refresh_token, "RT-new-2");
  EXPECT_EQ(now_stored.expires_at, kNow + 3600);
  bool usage_with_new_bearer = false;
  for (auto& r : fake_->requests()) {
    if (r.target == kUsagePath) usage_with_new_bearer = r.headers.first("authorization") == "Bearer AT-new-2";
  }
  EXPECT_TRUE(usage_with_new_bearer);

  // Renewed once: the next renewal finds nothing due.
  EXPECT_EQ(renew(id), RenewalResult::no_change);
  EXPECT_EQ(token_requests().size(), 1u);
  const std::string log = log_text();
  EXPECT_NE(log.find(R"("event":"renewal")"), std::string::npos);
  EXPECT_NE(log.find(R"("outcome":"renewed")"), std::string::npos);
  for (const char* secret : {"AT-old-1", "RT-old-1", "AT-new-2", "RT-new-2"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RenewalTest, DueAtSixHundredSecondsNotAtSixHundredOne) {
  const std::string early = add("early", oauth("a", "r-early", kNow + 601));
  const std::string due = add("due", oauth("b", "r-due", kNow + 600), "default", "acct-2");
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("a2", "r2")));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("b2", "r3", "3600", "acct-2")));
  EXPECT_EQ(renew(early), RenewalResult::no_change);
  EXPECT_TRUE(token_requests().empty());
  EXPECT_EQ(renew(early, true), RenewalResult::renewed);
  EXPECT_EQ(renew(due), RenewalResult::renewed);
  EXPECT_EQ(token_requests().size(), 2u);
}

TEST_F(RenewalTest, TwoAccountsSharingARefreshTokenSpendItOnceAndBothGetTheRenewal) {
  ASSERT_TRUE(change([](Snapshot& s) { s.projects.push_back(testing::group("second", "/tmp/second")); }).ok());
  const std::string first = add("first", oauth("AT-shared", "RT-shared", kNow + 100));
  const std::string second = add("second", oauth("AT-shared", "RT-shared", kNow + 100), "second");
  // The refresh is held at the provider until the second renewal and another step have been seen.
  FakeAnswer held = FakeAnswer::json(200, token_answer("AT-fresh", "RT-fresh"));
  held.hold = std::make_shared<AsyncGate>();
  fake_->enqueue("POST", kTokenPath, held);
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));

  std::atomic<int> finished{0};
  std::array<RenewalResult, 2> results{};
  RenewalServices s = services();
  auto run = [&](std::string id, int slot) -> Task<void> {
    std::string label = "renewal";
    results[slot] = co_await renew_account_sign_in(s, id, label, &gate_, false);
    finished++;
  };
  boost::asio::co_spawn(runtime_->executor(), run(first, 0), boost::asio::detached);
  while (token_requests().empty()) std::this_thread::sleep_for(1ms);
  boost::asio::co_spawn(runtime_->executor(), run(second, 1), boost::asio::detached);
  // The first renewal let go of the step lock for its request; the second one waits for that
  // refresh still holding the lock, so no other step stores in between.
  while (!waiting_.load()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gate_.held());
  EXPECT_TRUE(refresh_in_flight(*context_, "RT-shared"));
  held.hold->open();
  while (finished.load() < 2) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(token_requests().size(), 1u);
  // The waiting renewal stores the refresh for both accounts before the first one gets the lock
  // back, so the first finds nothing left to store.
  EXPECT_EQ(results[0], RenewalResult::no_change);
  EXPECT_EQ(results[1], RenewalResult::renewed);
  EXPECT_EQ(stored(first).access_token, "AT-fresh");
  EXPECT_EQ(stored(second).access_token, "AT-fresh");
  EXPECT_EQ(stored(second).refresh_token, "RT-fresh");
}

TEST_F(RenewalTest, ARefusedTokenIsRememberedByItsFingerprintAcrossARestart) {
  const std::string id = add("one", oauth("AT-dead", "RT-dead-token", kNow + 100));
  context_->load_renewal_state(dir_.path() / kRenewalStateFile);
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  const size_t ended_before = seats_ended_by_renewal();
  EXPECT_EQ(renew(id), RenewalResult::sign_in_ended);
  // The refusal is the account's latest check result; its usage was never checked, so it has no
  // usage health of its own. Its seat has ended at once: requests fail over past it before the
  // next pass.
  EXPECT_EQ(check_result(id), "renewal");
  EXPECT_EQ(ended_seats(), std::set<std::string>{id});
  EXPECT_EQ(seats_ended_by_renewal(), ended_before + 1);
  EXPECT_FALSE(find_account(current(), id)->usage_health.has_value());
  EXPECT_EQ(events("check_result"), std::vector<std::string>{R"("outcome":"renewal")"});

  const std::string file = testing::TempDir::read(dir_.path() / kRenewalStateFile);
  EXPECT_EQ(file, R"({")" + id + R"(":")" + token_fingerprint("RT-dead-token") + R"("})");
  EXPECT_EQ(fs::status(dir_.path() / kRenewalStateFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  make_context();
  context_->load_renewal_state(dir_.path() / kRenewalStateFile);
  EXPECT_EQ(seen_->collect_ended_sign_ins(*store_), std::vector<std::string>{id});
  const size_t before = fake_->requests().size();
  UsageCheckServices usage;
  usage.store = store_;
  usage.gate = load_usage_holds(dir_.path() / kUsageHoldsFile, kNow, &log_);
  usage.seen = seen_;
  usage.engine = std::make_shared<ClaudeRenewalEngine>(services(), &gate_);
  usage.fetch.client = HttpClient::create().value();
  auto checked = runtime_->block_on(run_usage_check({id, true, false}, usage));
  EXPECT_EQ(checked.message(), kSignInEnded);
  EXPECT_EQ(fake_->requests().size(), before);
  EXPECT_EQ(log_text().find("RT-dead-token"), std::string::npos);
}

// The refresh spends the token that an account of another identity also held: that account's
// sign-in is dead from then on, and its seat ends with the renewal, not a pass later.
TEST_F(RenewalTest, AHolderOfAnotherIdentityEndsItsSeatWithTheRenewalThatSpentItsToken) {
  ASSERT_TRUE(change([](Snapshot& s) { s.projects.push_back(testing::group("second", "/tmp/second")); }).ok());
  const std::string renewed = add("renewed", oauth("AT-shared", "RT-shared", kNow + 100));
  const std::string other = add("other", oauth("AT-shared", "RT-shared", kNow + 100), "second", "acct-2");
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-fresh", "RT-fresh")));
  const size_t ended_before = seats_ended_by_renewal();
  EXPECT_EQ(renew(renewed), RenewalResult::renewed);
  EXPECT_EQ(ended_seats(), std::set<std::string>{other});
  EXPECT_EQ(seats_ended_by_renewal(), ended_before + 1);
  EXPECT_EQ(renew(other), RenewalResult::sign_in_ended);
}

TEST_F(RenewalTest, ARenewalAnswerWithAnUnreadableExpiryKeepsItsNewRefreshToken) {
  const std::string id = add("one", oauth("AT-1", "RT-1", kNow + 100));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-2", "RT-2", "3600.0")));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-3", "RT-3")));
  renew(id);
  EXPECT_EQ(stored(id).refresh_token, "RT-2");
  EXPECT_EQ(stored(id).expires_at, kNow);
  EXPECT_EQ(events("renewal"), std::vector<std::string>{R"("outcome":"renewed")"});
  renew(id);
  auto posts = token_requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find(R"("refresh_token":"RT-2")"), std::string::npos);
  EXPECT_EQ(stored(id).refresh_token, "RT-3");
}

TEST_F(RenewalTest, FailedRefreshesBackOffDoublingToHalfAnHourAndClientRejectionsDoNot) {
  const std::string id = add("one", oauth("AT-1", "RT-1", kNow + 100));
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(503, "{}"));
  const std::vector<int64_t> expected = {60, 120, 240, 480, 960, 1800, 1800};
  for (int64_t seconds : expected) {
    EXPECT_EQ(renew(id), RenewalResult::failed);
    auto backoff = context_->renewal_backoff.lock();
    ASSERT_TRUE(backoff->contains(id));
    EXPECT_EQ((*backoff)[id].seconds, seconds);
    EXPECT_EQ((*backoff)[id].not_before, clock_.unix_now_secs() + seconds);
    clock_.set_unix_secs(clock_.unix_now_secs() + seconds);
  }
  // Inside the back-off nothing is sent, even when forced.
  const size_t sent = token_requests().size();
  EXPECT_EQ(renew(id, true), RenewalResult::failed);
  EXPECT_EQ(renew(id, true), RenewalResult::no_change);
  EXPECT_EQ(token_requests().size(), sent + 1);
}

TEST_F(RenewalTest, ARejectedClientHoldsEveryRefreshBackForAnHourWithoutABackOff) {
  const std::string id = add("one", oauth("AT-1", "RT-1", kNow + 100));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(401, R"({"error":"invalid_client"})"));
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-2", "RT-2")));
  EXPECT_EQ(renew(id), RenewalResult::failed);
  EXPECT_FALSE(context_->renewal_backoff.lock()->contains(id));
  clock_.set_unix_secs(kNow + 3599);
  EXPECT_EQ(renew(id), RenewalResult::failed);
  EXPECT_EQ(token_requests().size(), 1u);
  clock_.set_unix_secs(kNow + 3600);
  EXPECT_EQ(renew(id), RenewalResult::renewed);
  EXPECT_EQ(token_requests().size(), 2u);
}

// Claude Code's own sign-in as the guard reads it: stand-ins for its reader and for the identity
// reader that needs no Keychain, counting the reads.
class OwnSignInGuardTest : public RenewalTest {
 protected:
  OwnSignInGuardTest() {
    fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-renewed", "RT-renewed")));
  }
  RenewalResult renew_guarded(const std::string& id) {
    RenewalServices s = services();
    s.own.read_current_sign_in = [this](Provider) {
      ++reads_;
      return own_;
    };
    s.own.current_claude_identity = [this](Provider) { return identity_; };
    return runtime_->block_on(renew_account_sign_in(s, id, "renewal", &gate_, false));
  }
  static SignInReading signed_in(std::string account, std::optional<std::string> organization, std::string refresh) {
    ExternalIdentity identity{account, std::move(organization), account + "@example.com"};
    return ExternalSignIn{oauth("AT-own", std::move(refresh), kNow + 28800), account, identity, Provider::claude,
                          AccountKind::oauth};
  }

  SignInReading own_ = Error{external_message::kKeychainLocked};
  std::optional<ExternalIdentity> identity_;
  int reads_ = 0;
};

TEST_F(OwnSignInGuardTest, WhatClaudeCodeHoldsIsLeftToItAndEverythingElseIsRenewed) {
  const ExternalIdentity other{"acct-9", std::nullopt, "acct-9@example.com"};
  struct Case {
    const char* name;
    SignInReading own;
    std::optional<ExternalIdentity> identity;
    RenewalResult expected;
  };
  const std::vector<Case> cases = {
      {"same account and organization", signed_in("acct-1", std::nullopt, "RT-own"), {}, RenewalResult::left_to_agent},
      {"another organization, another token", signed_in("acct-1", "org-2", "RT-own"), {}, RenewalResult::renewed},
      {"another organization, the same token", signed_in("acct-1", "org-2", "RT-saved"), {},
       RenewalResult::left_to_agent},
      {"another account, the same token", signed_in("acct-9", std::nullopt, "RT-saved"), {},
       RenewalResult::left_to_agent},
      {"signed in to an account not saved",
       Error{"No current Claude Code is signed in to an account Lanternwick has not saved; switching would sign it "
             "out."},
       {}, RenewalResult::renewed},
      {"files unsafe", Error{external_message::kUnavailable}, {}, RenewalResult::left_to_agent},
      {"Keychain locked, nothing known", Error{external_message::kKeychainLocked}, {}, RenewalResult::left_to_agent},
      {"Keychain locked, known as this account", Error{external_message::kKeychainLocked},
       ExternalIdentity{"acct-1", std::nullopt, "acct-1@example.com"}, RenewalResult::left_to_agent},
      {"Keychain locked, known as another account", Error{external_message::kKeychainLocked}, other,
       RenewalResult::renewed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_context();
    const std::string id = add(c.name, oauth("AT-saved", "RT-saved", kNow + 300));
    own_ = c.own;
    identity_ = c.identity;
    const size_t sent = token_requests().size();
    EXPECT_EQ(renew_guarded(id), c.expected);
    EXPECT_EQ(token_requests().size(), sent + (c.expected == RenewalResult::renewed ? 1 : 0));
    ASSERT_TRUE(remove_account_record(*store_, id).ok());
  }
}

TEST_F(OwnSignInGuardTest, AnIdentitySeenLessThan900SecondsAgoIsLeftAloneAndALockedKeychainLogsOnce) {
  const std::string id = add("one", oauth("AT-saved", "RT-saved", kNow + 300));
  own_ = signed_in("acct-1", std::nullopt, "RT-own");
  EXPECT_EQ(renew_guarded(id), RenewalResult::left_to_agent);
  EXPECT_EQ(reads_, 1);

  // Seen 899 seconds ago: left alone without reading Claude Code's sign-in again.
  own_ = Error{external_message::kKeychainLocked};
  clock_.set_unix_secs(kNow + 899);
  EXPECT_EQ(renew_guarded(id), RenewalResult::left_to_agent);
  EXPECT_EQ(reads_, 1);

  // 900 seconds: read again; the Keychain is locked, but the sign-in last read is this account's.
  for (int64_t at : {kNow + 900, kNow + 960}) {
    clock_.set_unix_secs(at);
    EXPECT_EQ(renew_guarded(id), RenewalResult::left_to_agent);
  }
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(*context_->native_status.lock(), "native_locked_known");
  EXPECT_EQ(events("renewal"), std::vector<std::string>{R"("native":"native_locked_known")"});

  // Claude Code now holds an account not saved: the status clears without an event and the
  // account is renewed.
  own_ = Error{"No current Claude Code is signed in to an account Lanternwick has not saved."};
  EXPECT_EQ(renew_guarded(id), RenewalResult::renewed);
  EXPECT_EQ(*context_->native_status.lock(), std::nullopt);
  EXPECT_EQ(events("renewal"),
            (std::vector<std::string>{R"("native":"native_locked_known")", R"("outcome":"renewed")"}));
}

TEST_F(OwnSignInGuardTest, WhileALockedKeychainHidesEverySignInNoDueAccountIsRefreshed) {
  const std::string first = add("first", oauth("AT-1", "RT-1", kNow + 300));
  const std::string second = add("second", oauth("AT-2", "RT-2", kNow + 100), "default", "acct-2");
  for (int pass = 0; pass < 2; ++pass) {
    clock_.set_unix_secs(kNow + pass * 30);
    EXPECT_EQ(renew_guarded(first), RenewalResult::left_to_agent);
    EXPECT_EQ(renew_guarded(second), RenewalResult::left_to_agent);
  }
  EXPECT_TRUE(token_requests().empty());
  EXPECT_EQ(*context_->native_status.lock(), "native_unreadable");
  EXPECT_EQ(events("renewal"), std::vector<std::string>{R"("outcome":"skipped","reason":"native_unreadable")"});
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

class LiveRenewalTest : public RenewalTest {
 protected:
  LiveRenewalTest() {
    std::ofstream(home_ / ".claude.json")
        << R"({"oauthAccount":{"accountUuid":"acct-1","emailAddress":"acct-1@example.com"},"theme":"dark"})";
  }
  fs::path credentials() const { return home_ / ".claude/.credentials.json"; }
  void write_live(const std::string& access, const std::string& refresh, int64_t expires_at) {
    std::ofstream(credentials(), std::ios::trunc)
        << R"({"claudeAiOauth":{"accessToken":")" << access << R"(","refreshToken":")" << refresh
        << R"(","expiresAt":)" << expires_at * 1000 << R"(,"scopes":["user:inference"]},"mcpOAuth":{"srv":"kept"}})";
    fs::permissions(credentials(), fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string live_text() { return testing::TempDir::read(credentials()); }
  // Claude Code's refresh token as the profile look-up named it: the account "acct-1".
  void known_live_token(const std::string& refresh) {
    (*context_->identity_cache.lock())[token_fingerprint(refresh)] =
        ExternalIdentity{"acct-1", std::nullopt, "acct-1@example.com"};
    clear_native_sign_in_cache();
  }
  std::set<std::string> sync(bool adopt, std::optional<std::set<std::string>> only = std::nullopt) {
    RenewalServices s = services();
    return sync_own_sign_ins(s, s.own.read_current_sign_in, adopt, only);
  }
  LiveOutcome renew_live() { return runtime_->block_on(renew_live_sign_in(services(), gate_)); }
  ino_t inode() {
    struct stat st {};
    ::stat(credentials().c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(LiveRenewalTest, ClaudeCodesSignInLeftExpiredFor300SecondsIsRenewedInPlace) {
  const std::string id = add("one", oauth("AT-live", "RT-live", kNow - 300));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-new", "RT-new")));

  write_live("AT-live", "RT-live", kNow - 299);
  EXPECT_EQ(renew_live(), LiveOutcome::nothing);
  EXPECT_TRUE(token_requests().empty());

  write_live("AT-live", "RT-live", kNow - 300);
  const ino_t before = inode();
  EXPECT_EQ(renew_live(), LiveOutcome::written);
  ASSERT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(live_text(), R"({"claudeAiOauth":{"accessToken":"AT-new","refreshToken":"RT-new","expiresAt":)" +
                             std::to_string((kNow + 3600) * 1000) +
                             R"(,"scopes":["user:inference","user:profile"]},"mcpOAuth":{"srv":"kept"}})");
  EXPECT_EQ(fs::status(credentials()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(inode(), before);
  EXPECT_EQ(stored(id).access_token, "AT-new");
  EXPECT_EQ(stored(id).refresh_token, "RT-new");
  EXPECT_EQ(log_text().find("RT-live"), std::string::npos);
  // The renewal of Claude Code's own sign-in is no account renewal and logs none.
  EXPECT_TRUE(events("renewal").empty());
}

TEST_F(LiveRenewalTest, AFileClaudeCodeChangedDuringTheRefreshIsLeftAsItWroteIt) {
  const std::string id = add("one", oauth("AT-live", "RT-live", kNow - 400));
  write_live("AT-live", "RT-live", kNow - 400);
  // The refresh is held at the provider until Claude Code has written its own sign-in.
  FakeAnswer held = FakeAnswer::json(200, token_answer("AT-new", "RT-new"));
  held.hold = std::make_shared<AsyncGate>();
  fake_->enqueue("POST", kTokenPath, held);

  std::atomic<bool> done{false};
  LiveOutcome outcome{};
  RenewalServices s = services();
  auto run = [&]() -> Task<void> {
    outcome = co_await renew_live_sign_in(s, gate_);
    done.store(true);
  };
  boost::asio::co_spawn(runtime_->executor(), run(), boost::asio::detached);
  while (token_requests().empty()) std::this_thread::sleep_for(1ms);
  write_live("AT-cc", "RT-cc", kNow + 28800);
  const std::string claude_code_wrote = live_text();
  held.hold->open();
  while (!done.load()) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(outcome, LiveOutcome::nothing);
  EXPECT_EQ(live_text(), claude_code_wrote);
  // The refresh spent the old token: its renewal still reaches the saved account.
  EXPECT_EQ(stored(id).refresh_token, "RT-new");
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

TEST_F(RenewalTest, AProfileIsLearnedOnceAndAFailureWaitsTenMinutes) {
  SaveAccountRequest request;
  request.label = "no identity";
  request.credential = oauth("AT-p", "RT-p", kNow + 86400);
  const std::string id = save_account(*store_, request).value().id;
  fake_->enqueue("GET", "/api/oauth/profile", FakeAnswer::json(500, "{}"));
  fake_->set_fallback("GET", "/api/oauth/profile",
                      FakeAnswer::json(200, R"({"account":{"uuid":"acct-p","email":"p@x"},"organization":{"uuid":"org-p"}})"));
  auto learn = [&](bool force = false) { return runtime_->block_on(learn_claude_profile(services(), id, force)); };

  EXPECT_EQ(learn(), "unanswered");
  EXPECT_EQ(learn(), "skipped");
  clock_.set_unix_secs(kNow - 10);
  EXPECT_EQ(learn(), "skipped") << "a clock set back keeps the failed attempt recent";
  clock_.set_unix_secs(kNow + 600);
  EXPECT_EQ(learn(), "stored");
  const int reads = vault_->reads.load();
  EXPECT_EQ(learn(), "present");
  EXPECT_EQ(vault_->reads.load(), reads) << "a learned profile is answered without reading the credential";
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->requests()[1].headers.first("authorization"), "Bearer AT-p");
  EXPECT_EQ(current().accounts.front().external_identity->account_id, "acct-p");
  EXPECT_TRUE(stored(id).native_context.has_value());
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

// Identity learning and profile learning count their attempts in one map of at most 257 keys:
// a profile attempt that finds it full empties it for both.
TEST_F(RenewalTest, IdentityAndProfileLearningShareTheirAttempts) {
  RuntimeState state(store_, dir_.path());
  RenewalServices s = services();
  s.context = state.renewal();
  const std::string id = save_expired();  // its attempt counts, then nothing is sent
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(state.profile_attempts()->try_attempt("id-" + std::to_string(i), kNow));
  auto learn = [&] { return runtime_->block_on(learn_claude_profile(s, id, false)); };
  EXPECT_EQ(learn(), "expired");
  EXPECT_TRUE(state.profile_attempts()->try_attempt("id-0", kNow));
  EXPECT_EQ(learn(), "skipped");
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace

struct ProfileAttemptsPoisoner {
  static void poison(ProfileAttempts& attempts) {
    try {
      auto held = attempts.attempts_.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

// A poisoned attempts table holds no profile fetch back, while identity learning still waits.
TEST_F(RenewalTest, APoisonedAttemptsTableLetsTheProfileFetchGoOn) {
  RuntimeState state(store_, dir_.path());
  RenewalServices s = services();
  s.context = state.renewal();
  const std::string id = save_expired();
  ProfileAttemptsPoisoner::poison(*state.profile_attempts());
  auto learn = [&] { return runtime_->block_on(learn_claude_profile(s, id, false)); };
  EXPECT_EQ(learn(), "expired");
  EXPECT_EQ(learn(), "expired") << "nothing was counted";
  EXPECT_FALSE(state.profile_attempts()->try_attempt(id, kNow));
}

TEST_F(LiveRenewalTest, ASignInClaudeCodeRenewedItselfIsTakenOverWithItsIdentityOnlyWhenItIsNoOlder) {
  const std::string id = add("one", oauth("AT-old", "RT-old", kNow + 100));
  // Claude Code renewed by itself; its new refresh token is known to belong to the account.
  std::ofstream(home_ / ".claude.json", std::ios::trunc)
      << R"({"oauthAccount":{"accountUuid":"acct-1","emailAddress":"renamed@example.com"}})";
  write_live("AT-cc", "RT-cc", kNow + 28800);
  known_live_token("RT-cc");
  EXPECT_EQ(sync(false), std::set<std::string>{id});
  EXPECT_EQ(stored(id).refresh_token, "RT-old");  // only found
  EXPECT_EQ(sync(true), std::set<std::string>{id});
  EXPECT_EQ(stored(id).access_token, "AT-cc");
  EXPECT_EQ(stored(id).refresh_token, "RT-cc");
  EXPECT_EQ(find_account(current(), id)->external_identity->email, "renamed@example.com");

  // An older sign-in of Claude Code never replaces a newer stored one.
  write_live("AT-stale", "RT-stale", kNow + 50);
  known_live_token("RT-stale");
  EXPECT_TRUE(sync(true).empty());
  EXPECT_EQ(stored(id).refresh_token, "RT-cc");
}

TEST_F(LiveRenewalTest, TheAdoptingSyncTakesOverOnlyTheAccountsItIsGiven) {
  const std::string id = add("one", oauth("AT-old", "RT-old", kNow + 100));
  write_live("AT-cc", "RT-cc", kNow + 28800);
  known_live_token("RT-cc");
  EXPECT_TRUE(sync(true, std::set<std::string>{}).empty());
  EXPECT_EQ(sync(true, std::set<std::string>{"another"}), std::set<std::string>{});
  EXPECT_EQ(stored(id).refresh_token, "RT-old");
  EXPECT_EQ(sync(true, std::set<std::string>{id}), std::set<std::string>{id});
  EXPECT_EQ(stored(id).refresh_token, "RT-cc");
}

TEST_F(LiveRenewalTest, AnAccountThatBecomesLiveIsCheckedAgainThreeMinutesAfterItsLastCheck) {
  ASSERT_TRUE(change([](Snapshot& s) { s.projects.push_back(testing::group("second", "/tmp/second")); }).ok());
  const std::string first = add("first", oauth("AT-1", "RT-1", kNow + 28800));
  const std::string second = add("second", oauth("AT-2", "RT-2", kNow + 28800), "second", "acct-2");
  auto checked_fine = [&](const std::string& id) {
    ASSERT_TRUE(change([&](Snapshot& s) { find_account(s, id)->usage_health = UsageHealth{"ok", kNow, kNow + 1800}; })
                    .ok());
  };
  checked_fine(first);
  checked_fine(second);
  write_live("AT-1", "RT-1", kNow + 28800);
  known_live_token("RT-1");

  // The first sync after the start only learns who is live: nothing is pulled forward.
  sync(true);
  EXPECT_EQ(store_->in_cli().copy(), std::set<std::string>{first});
  EXPECT_EQ(find_account(current(), first)->usage_health->next_check_at, kNow + 1800);

  std::ofstream(home_ / ".claude.json", std::ios::trunc)
      << R"({"oauthAccount":{"accountUuid":"acct-2","emailAddress":"acct-2@example.com"}})";
  write_live("AT-2", "RT-2", kNow + 28800);
  (*context_->identity_cache.lock())[token_fingerprint("RT-2")] =
      ExternalIdentity{"acct-2", std::nullopt, "acct-2@example.com"};
  clear_native_sign_in_cache();
  sync(true);
  EXPECT_EQ(store_->in_cli().copy(), std::set<std::string>{second});
  EXPECT_EQ(find_account(current(), second)->usage_health->next_check_at, kNow + 180);
  EXPECT_EQ(find_account(current(), first)->usage_health->next_check_at, kNow + 1800);
}

TEST_F(LiveRenewalTest, ARefusedLiveRefreshSavesTheCheckResultRenewalOnTheAccountHoldingIt) {
  const std::string id = add("one", oauth("AT-live", "RT-live", kNow - 300));
  write_live("AT-live", "RT-live", kNow - 300);
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  const size_t ended_before = seats_ended_by_renewal();
  EXPECT_EQ(renew_live(), LiveOutcome::refused);
  EXPECT_EQ(check_result(id), "renewal");
  EXPECT_FALSE(find_account(current(), id)->usage_health.has_value());
  EXPECT_EQ(seen_->collect_ended_sign_ins(*store_), std::vector<std::string>{id});
  EXPECT_EQ(ended_seats(), std::set<std::string>{id});
  EXPECT_EQ(seats_ended_by_renewal(), ended_before + 1);
}

// A failed look-up of the live sign-in's identity is tried again after 60 seconds, or at once when
// the clock went back; a learned identity is not asked for again.
TEST_F(LiveRenewalTest, TheLiveIdentityIsLookedUpAgainOnlyAfterSixtySeconds) {
  write_live("AT-live", "RT-live", kNow + 3600);
  clear_native_sign_in_cache();
  fake_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(500, "{}"));
  auto learn_at = [&](int64_t at) {
    clock_.set_unix_secs(at);
    runtime_->block_on(learn_live_identity(services()));
    return fake_->requests().size();
  };
  EXPECT_EQ(learn_at(kNow), 1u);
  EXPECT_EQ(learn_at(kNow + 59), 1u);
  EXPECT_EQ(learn_at(kNow + 60), 2u);
  EXPECT_EQ(learn_at(kNow + 30), 3u) << "an attempt from the future counts as old";
  fake_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(200, R"({"account":{"uuid":"acct-9"}})"));
  EXPECT_EQ(learn_at(kNow + 100), 4u);
  EXPECT_EQ(learn_at(kNow + 200), 4u);
  EXPECT_EQ(context_->identity_cache.lock()->at(token_fingerprint("RT-live")).account_id, "acct-9");
}

// Only the saved accounts of the live sign-in's own identity are marked: the same provider
// account in another organization is a sign-in of its own.
TEST_F(LiveRenewalTest, ARefusedLiveRefreshMarksOnlyTheAccountsOfTheLiveIdentity) {
  const std::string id = add("one", oauth("AT-live", "RT-live", kNow - 300));
  SaveAccountRequest request;
  request.label = "other organization";
  request.pool = "second";
  request.credential = oauth("AT-live", "RT-live", kNow - 300);
  request.identity = ExternalIdentity{"acct-1", "org-b", "acct-1@example.com"};
  auto saved = save_account(*store_, request);
  ASSERT_TRUE(saved.ok()) << saved.message();
  write_live("AT-live", "RT-live", kNow - 300);
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  EXPECT_EQ(renew_live(), LiveOutcome::refused);
  EXPECT_EQ(seen_->collect_ended_sign_ins(*store_), std::vector<std::string>{id});
}

// The whole step in a running service's state: its step lock and its kept current_accounts answer.
class SourceSyncTest : public LiveRenewalTest {
 protected:
  SourceSyncTest() : runtime_state_(std::make_shared<RuntimeState>(store_, dir_.path())) {}
  void keep_current_accounts_answer() {
    auto cache = runtime_state_->current_accounts_cache().lock();
    cache->answer = json::Value::string("kept");
    cache->cached_at = kNow;
  }
  bool current_accounts_answer_kept() { return runtime_state_->current_accounts_cache().lock()->answer.has_value(); }
  void run_step(bool has_claude_oauth) {
    runtime_->block_on(renew_sign_ins(services(), *runtime_state_, swap_memo_, has_claude_oauth));
  }
  std::shared_ptr<RuntimeState> runtime_state_;
  SwapMemo swap_memo_;
};

TEST_F(SourceSyncTest, WithNoSavedAccountHoldingAnIdentityTheSyncStillRunsAndDropsTheKeptAnswer) {
  SaveAccountRequest request;
  request.label = "no identity";
  request.credential = oauth("AT-n", "RT-n", kNow + 28800);
  auto saved = save_account(*store_, request);
  ASSERT_TRUE(saved.ok()) << saved.message();
  keep_current_accounts_answer();
  run_step(true);
  EXPECT_FALSE(current_accounts_answer_kept());
  EXPECT_EQ(store_->in_cli().copy(), std::set<std::string>{});
}

TEST_F(SourceSyncTest, ATakeOverIsShownByTheNextCurrentAccountsAnswer) {
  const std::string id = add("one", oauth("AT-old", "RT-old", kNow + 100));
  write_live("AT-cc", "RT-cc", kNow + 28800);
  known_live_token("RT-cc");
  keep_current_accounts_answer();
  run_step(true);
  EXPECT_EQ(stored(id).refresh_token, "RT-cc");
  EXPECT_FALSE(current_accounts_answer_kept());
  EXPECT_TRUE(token_requests().empty());
}

// claude-swap as the step sees it: a stand-in for its status and backup reading.
// The running service's renewals see Claude Code's own sign-in only while the service has
// native access; without it they get the inert answer and never read the person's files.
TEST_F(SourceSyncTest, TheServicesRenewalsReadClaudeCodesSignInOnlyWithNativeAccess) {
  // A home outside the data folder, holding what the fixture's own home holds.
  write_live("AT-live", "RT-live", kNow + 3600);
  testing::TempDir person;
  fs::copy(home_, person.path(), fs::copy_options::recursive);
  const testing::ScopedEnv home("HOME", person.path().string());
  const testing::ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
  const testing::ScopedEnv user("USER", "person");
  const SignInReading read = renewal_services(*runtime_state_).own.read_current_sign_in(Provider::claude);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->credential.access_token, "AT-live");

  clear_native_sign_in_cache();
  runtime_state_->set_native_access(false);
  const SignInReading inert = renewal_services(*runtime_state_).own.read_current_sign_in(Provider::claude);
  ASSERT_FALSE(inert.ok()) << "read " << inert->credential.access_token;
  EXPECT_EQ(inert.message(), external_message::kUnavailable);
}

class SwapPhaseTest : public SourceSyncTest {
 protected:
  ExternalSignIn profile(const std::string& identity, Credential credential) {
    return ExternalSignIn{std::move(credential), identity, ExternalIdentity{identity, std::nullopt, identity + "@example.com"},
                          Provider::claude, AccountKind::oauth};
  }
  void run_swap_step(SwapStatus status) {
    RenewalServices s = services();
    s.own.claude_swap_status = [status] { return status; };
    s.own.claude_swap_backup_fingerprint = [] { return std::optional<SwapFingerprint>(SwapFingerprint{1, 2, 3}); };
    s.own.read_claude_swap_backup = [this]() -> Result<SwapBackupReading> {
      ++backup_reads_;
      return backup_;
    };
    runtime_->block_on(renew_sign_ins(s, *runtime_state_, swap_memo_, true));
  }
  std::set<std::string> activating() { return *context_->activating_identities.lock(); }
  std::map<std::string, std::optional<std::string>> swap_accounts() { return *context_->claude_swap_accounts.lock(); }

  Result<SwapBackupReading> backup_ = SwapBackupReading{};
  int backup_reads_ = 0;
};

TEST_F(SwapPhaseTest, TheSwitchingFlagFollowsClaudeSwapAndTheBackupIsReadWhileItRunsOrChanged) {
  run_swap_step({.running = true, .auto_switching = true});
  EXPECT_TRUE(runtime_state_->claude_swap_flag().load());
  EXPECT_EQ(backup_reads_, 1);
  // It ran at the last look: read once more, though the fingerprint stayed.
  run_swap_step({.running = false, .auto_switching = false});
  EXPECT_FALSE(runtime_state_->claude_swap_flag().load());
  EXPECT_EQ(backup_reads_, 2);
  run_swap_step({});
  EXPECT_EQ(backup_reads_, 2);
  swap_memo_.fingerprint = "another";
  run_swap_step({});
  EXPECT_EQ(backup_reads_, 3);
}

TEST_F(SwapPhaseTest, AProfileThatExpiresLaterRenewsTheSavedAccountsOfItsIdentity) {
  const std::string older = add("older", oauth("AT-old", "RT-old", kNow + 100), "default", "acct-s");
  const std::string newer = add("newer", oauth("AT-new", "RT-new", kNow + 9000), "work", "acct-s");
  const std::string stranger = add("stranger", oauth("AT-x", "RT-x", kNow + 100), "default", "acct-x");
  backup_ = SwapBackupReading{{profile("acct-s", oauth("AT-swap", "RT-swap", kNow + 5000))}, 1, {"ACCT-S@example.com"}};
  run_swap_step({.running = true, .auto_switching = false});
  EXPECT_EQ(stored(older).access_token, "AT-swap");
  EXPECT_EQ(stored(newer).access_token, "AT-new");
  EXPECT_EQ(stored(stranger).access_token, "AT-x");
  // Its e-mail is among the failed entries': claude-swap is switching that identity.
  EXPECT_EQ(activating(), std::set<std::string>{"acct-s"});
  // Its profiles guard activation, merged while claude-swap runs.
  const std::map<std::string, std::optional<std::string>> kept = {{"acct-s", "acct-s@example.com"}};
  EXPECT_EQ(swap_accounts(), kept);
  EXPECT_TRUE(context_->claude_swap_merge.load());

  // A failed read changes nothing; a read while it is not running empties the set.
  backup_ = Error{"Claude Swap profiles changed during import. Try again."};
  run_swap_step({.running = true, .auto_switching = false});
  EXPECT_EQ(activating(), std::set<std::string>{"acct-s"});
  EXPECT_EQ(swap_accounts(), kept);
  backup_ = SwapBackupReading{{profile("acct-t", oauth("AT-t", "RT-t", kNow + 5000))}, 0, {}};
  swap_memo_ = SwapMemo{std::string(), false};
  run_swap_step({});
  EXPECT_EQ(activating(), std::set<std::string>{});
  EXPECT_EQ(swap_accounts(), (std::map<std::string, std::optional<std::string>>{{"acct-t", "acct-t@example.com"}}));
  EXPECT_FALSE(context_->claude_swap_merge.load());
}

TEST_F(SwapPhaseTest, AProfileWhoseSignInAnotherIdentityHoldsIsPassedOver) {
  const std::string holder = add("holder", oauth("AT-h", "RT-shared", kNow + 100), "default", "acct-h");
  const std::string target = add("target", oauth("AT-t", "RT-t", kNow + 100), "default", "acct-s");
  std::map<std::string, std::optional<std::string>> identities;
  const std::vector<ExternalSignIn> profiles = {profile("acct-s", oauth("AT-swap", "RT-shared", kNow + 5000))};
  EXPECT_EQ(apply_swap_profile_sign_ins(services(), profiles, &identities), 0u);
  EXPECT_EQ(stored(target).access_token, "AT-t");
  EXPECT_EQ(stored(holder).access_token, "AT-h");
  EXPECT_EQ(identities, (std::map<std::string, std::optional<std::string>>{{"acct-s", "acct-s@example.com"}}));
}

}  // namespace
}  // namespace lanternwick
