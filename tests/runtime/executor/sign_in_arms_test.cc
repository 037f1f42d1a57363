// capture_current and activate_native in a running service: the renewals they wait for, against
// a token and profile endpoint stand-in, real Claude Code files under a home of their own and the
// service's renewal tables.
#include "runtime/executor/sign_in_arms.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json/json_reader.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/store_accounts.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/monitor/account_renewal.h"
#include "runtime/monitor/token_refresh.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
constexpr int64_t kNow = 1'700'000'000;
constexpr char kTokenPath[] = "/v1/oauth/token";
constexpr char kRenewing[] = "Lanternwick is renewing this account's sign-in. Retry in a moment.";
constexpr char kNotStored[] = "Lanternwick has not stored this account's renewed sign-in yet. Retry in a minute.";

using testing::oauth;
using testing::token_answer;

ExternalIdentity identity_of(const std::string& who) {
  return ExternalIdentity{"acct-" + who, "org-" + who, who + "@example.com"};
}

// A service's runtime state whose renewal endpoints are the stand-in, and a home where Claude
// Code keeps its sign-in and settings.
class SignInArms : public testing::ProviderStoreTest {
 protected:
  SignInArms() {
    clock_.set_unix_secs(kNow);
    home_ = fs::canonical(dir_.path()) / "home";
    fs::create_directories(home_ / ".claude");
    clear_native_sign_in_cache();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    *state_->renewal()->token_endpoint.lock() = fake_->base_url() + kTokenPath;
    *state_->renewal()->profile_endpoint.lock() = fake_->base_url() + "/api/oauth/profile";
    // Every profile the stand-in is asked for is A's.
    fake_->set_fallback("GET", "/api/oauth/profile",
                        FakeAnswer::json(200, R"({"account":{"uuid":"acct-a","email":"a@example.com"},)"
                                              R"("organization":{"uuid":"org-a"}})"));
  }
  ~SignInArms() override { clear_native_sign_in_cache(); }

  ExternalSignInServices native() {
    ExternalSignInSettings settings;
    settings.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_.string();
      if (std::string_view(name) == "USER") return std::string("person");
      return std::nullopt;
    };
    settings.clock = &clock_;
    return working_external_sign_ins(std::move(settings));
  }

  // Claude Code signed in to `who` with the tokens.
  void claude_code_holds(const std::string& who, const Credential& credential) {
    std::ofstream(home_ / ".claude.json", std::ios::trunc)
        << R"({"oauthAccount":{"accountUuid":"acct-)" << who << R"(","emailAddress":")" << who
        << R"(@example.com","organizationUuid":"org-)" << who << R"("}})";
    std::ofstream(credentials(), std::ios::trunc)
        << R"({"claudeAiOauth":{"accessToken":")" << credential.access_token << R"(","refreshToken":")"
        << *credential.refresh_token << R"(","expiresAt":)" << *credential.expires_at * 1000
        << R"(,"scopes":["user:inference"]}})";
    fs::permissions(credentials(), fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path credentials() const { return home_ / ".claude/.credentials.json"; }
  std::string claude_code_access_token() {
    auto document = json::read_strict(testing::TempDir::read(credentials()));
    if (!document.ok()) return "";
    const json::Value* oauth = document->find("claudeAiOauth");
    const json::Value* token = oauth ? oauth->find("accessToken") : nullptr;
    return token && token->is_string() ? token->as_string() : "";
  }

  std::string add(const std::string& who, Credential credential) {
    SaveAccountRequest request;
    request.label = who;
    request.pool = "default";
    request.credential = std::move(credential);
    request.identity = identity_of(who);
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  }
  Credential stored(const std::string& id) { return read_account_credential(*store_, id).value(); }
  size_t token_posts() {
    size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.target == kTokenPath;
    return n;
  }

  // A refresh of `credential` as the monitor runs it: its renewal waits in the renewal tables
  // until someone stores it.
  void monitor_refreshes(const Credential& credential) {
    RenewalContext& context = *state_->renewal();
    auto prepared = prepare_refresh(context, credential, kNow);
    ASSERT_TRUE(std::holds_alternative<RefreshJob>(prepared));
    RefreshOutcome outcome =
        runtime_->block_on(run_refresh_job(context, std::move(std::get<RefreshJob>(prepared)), clock_));
    ASSERT_TRUE(outcome.success.has_value());
  }

  // The service's renewal with this home's Claude Code.
  RenewalServices service_renewal() {
    RenewalServices renewal;
    renewal.store = store_;
    renewal.context = state_->renewal();
    renewal.own = native();
    renewal.clock = &clock_;
    return renewal;
  }

  Result<json::Value> activate_native(const std::string& id) {
    op::ActivateNative request;
    request.id = id;
    return runtime_->block_on(activate_native_arm(store_, dir_.path(), state_, native(), request));
  }
  Status activate_account(const std::string& id) {
    return ::lanternwick::activate_account(*store_, id, std::nullopt, native(), state_->renewal().get(), false);
  }
  // The refusal of an activation, or "activated".
  std::string refusal(const std::string& id) {
    Status activated = activate_account(id);
    return activated.ok() ? "activated" : activated.message();
  }

  fs::path home_;
  std::shared_ptr<RuntimeState> state_;
};

// Claude Code holds B's saved sign-in; A's saved sign-in expires in 300 seconds.
class Activation : public SignInArms {
 protected:
  void SetUp() override {
    const Credential b = oauth("AT-b", "RT-b", kNow + 86400);
    b_ = add("b", b);
    claude_code_holds("b", b);
    a_ = add("a", oauth("AT-a", "RT-a", kNow + 300));
  }
  std::string a_, b_;
};

TEST_F(Activation, ADueSignInIsRenewedFirstAndTheRenewedOneIsPutInPlace) {
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-a2", "RT-a2", "3600", "acct-a")));
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));

  auto answered = activate_native(a_);
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_EQ(token_posts(), 1u);
  EXPECT_EQ(claude_code_access_token(), "AT-a2");
  EXPECT_EQ(stored(a_).refresh_token, "RT-a2");
}

TEST_F(Activation, ASignInWhoseRenewalIsInFlightIsNotPutInPlace) {
  const RenewalServices renewal = service_renewal();
  ASSERT_EQ(runtime_->block_on(learn_claude_profile(renewal, a_, false)), "stored");
  FakeAnswer held = FakeAnswer::json(200, token_answer("AT-a2", "RT-a2", "3600", "acct-a"));
  held.hold = std::make_shared<AsyncGate>();
  fake_->enqueue("POST", kTokenPath, held);
  std::atomic<bool> done{false};
  RenewalResult result{};
  auto renew = [&]() -> Task<void> {
    result = co_await renew_account_now(renewal, a_, false);
    done.store(true);
  };
  boost::asio::co_spawn(runtime_->executor(), renew(), boost::asio::detached);
  while (token_posts() == 0) std::this_thread::sleep_for(1ms);

  const std::string before = testing::TempDir::read(credentials());
  EXPECT_EQ(refusal(a_), kRenewing);
  EXPECT_EQ(testing::TempDir::read(credentials()), before);

  held.hold->open();
  while (!done.load()) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(result, RenewalResult::renewed);
  ASSERT_TRUE(activate_account(a_).ok());
  EXPECT_EQ(claude_code_access_token(), "AT-a2");
}

TEST_F(Activation, ARenewalThatCouldNotBeStoredKeepsTheSpentSignInOutOfClaudeCode) {
  const RenewalServices renewal = service_renewal();
  ASSERT_EQ(runtime_->block_on(learn_claude_profile(renewal, a_, false)), "stored");
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-a2", "RT-a2", "3600", "acct-a")));
  monitor_refreshes(stored(a_));

  // The credential storage refuses writes: the renewal cannot be stored, nothing is put in place.
  const std::string before = testing::TempDir::read(credentials());
  vault_->fail_writes = true;
  EXPECT_EQ(refusal(a_), kNotStored);
  EXPECT_EQ(testing::TempDir::read(credentials()), before);

  // Once it can be, the activation stores it first and puts the renewed sign-in in place.
  vault_->fail_writes = false;
  ASSERT_TRUE(activate_account(a_).ok());
  EXPECT_EQ(stored(a_).refresh_token, "RT-a2");
  EXPECT_EQ(claude_code_access_token(), "AT-a2");
  EXPECT_EQ(token_posts(), 1u);
}

// Without the service, the sign-in its renewals recorded as ended in the data folder is not put
// in place either.
TEST_F(Activation, WithoutTheServiceASignInFoundEndedStaysOutOfClaudeCode) {
  std::ofstream(dir_.path() / kRenewalStateFile) << R"({")" << a_ << R"(":")" << token_fingerprint("RT-a") << R"("})";
  fs::permissions(dir_.path() / kRenewalStateFile, fs::perms::owner_read | fs::perms::owner_write);
  op::ActivateNative request;
  request.id = a_;
  const auto activated = [&] {
    return runtime_->block_on(activate_native_arm(store_, dir_.path(), nullptr, native(), request));
  };
  const std::string before = testing::TempDir::read(credentials());
  EXPECT_EQ(activated().message(), kSignInEnded);
  EXPECT_EQ(testing::TempDir::read(credentials()), before);
}

TEST_F(SignInArms, CaptureRightAfterTheMonitorRenewedClaudeCodesSignInSavesTheRenewedTokens) {
  const Credential live = oauth("AT-live", "RT-live", kNow + 3600);
  const std::string a = add("a", live);
  claude_code_holds("a", live);
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-new", "RT-new", "3600", "acct-a")));
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  monitor_refreshes(live);

  op::CaptureCurrent request;
  request.provider = Provider::claude;
  request.pool = "default";
  auto captured = runtime_->block_on(capture_current_arm(store_, dir_.path(), state_, native(), request));
  ASSERT_TRUE(captured.ok()) << captured.message();
  EXPECT_EQ(captured->find("id")->as_string(), a);
  EXPECT_EQ(stored(a).access_token, "AT-new");
  EXPECT_EQ(stored(a).refresh_token, "RT-new");
  EXPECT_EQ(claude_code_access_token(), "AT-new");
  EXPECT_EQ(token_posts(), 1u);
}

// An isolated launch renews its account first; when Claude Code meanwhile holds a newer sign-in of
// the same person, that one is kept for the account, so the store and Claude Code agree.
// An isolated launch renews at once a sign-in that ends within four hours, and leaves a later one
// to its schedule.
TEST_F(SignInArms, AnIsolatedLaunchRenewsAtOnceASignInEndingWithinFourHours) {
  const std::string later = add("a", oauth("AT-a", "RT-a", kNow + 14'400));
  const std::string sooner = add("b", oauth("AT-b", "RT-b", kNow + 14'399));
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-b2", "RT-b2", "28800", "acct-b")));
  runtime_->block_on(renew_before_isolated_launch(store_, *state_, native(), later, TaskContext{}));
  EXPECT_EQ(token_posts(), 0u);
  EXPECT_EQ(stored(later).access_token, "AT-a");

  runtime_->block_on(renew_before_isolated_launch(store_, *state_, native(), sooner, TaskContext{}));
  EXPECT_EQ(token_posts(), 1u);
  EXPECT_EQ(stored(sooner).access_token, "AT-b2");
}

TEST_F(SignInArms, ALaunchsRenewalKeepsClaudeCodesNewerSignInOfTheAccount) {
  const std::string a = add("a", oauth("AT-a", "RT-a", kNow + 300));
  claude_code_holds("a", oauth("AT-cc", "RT-cc", kNow + 7200));
  fake_->enqueue("POST", kTokenPath, FakeAnswer::json(200, token_answer("AT-a2", "RT-a2", "3600", "acct-a")));
  fake_->set_fallback("POST", kTokenPath, FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  monitor_refreshes(stored(a));  // the account's renewal waits in the renewal tables

  runtime_->block_on(renew_before_isolated_launch(store_, *state_, native(), a, TaskContext{}));
  EXPECT_EQ(stored(a).access_token, "AT-cc");
  EXPECT_EQ(stored(a).refresh_token, "RT-cc");
  EXPECT_EQ(claude_code_access_token(), "AT-cc");
  EXPECT_EQ(token_posts(), 1u);
}

}  // namespace
}  // namespace lanternwick
