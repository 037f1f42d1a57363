#include "runtime/monitor/token_refresh.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
constexpr int64_t kNow = 1'700'000'000;

Credential old_credential() {
  Credential c;
  c.access_token = "AT-1";
  c.refresh_token = "RT-1";
  c.expires_at = kNow - 10;
  return c;
}

json::Value parse(const std::string& text) { return json::read_strict(text).value(); }

class TokenRefreshTest : public ::testing::Test {
 protected:
  TokenRefreshTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
  }

  RefreshOutcome refresh(FakeAnswer answer) {
    fake_->enqueue("POST", "/v1/oauth/token", std::move(answer));
    auto prepared = prepare_refresh(context_, old_credential(), kNow);
    RefreshSettings settings{fake_->base_url() + "/v1/oauth/token", "client", &clock_};
    return runtime_->block_on(
        refresh_oauth_token(std::get<RefreshJob>(std::move(prepared)), settings, context_.refreshed_sign_ins));
  }

  ManualClock clock_{kNow};
  RenewalContext context_{std::make_shared<SeenCredentials>()};
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(TokenRefreshTest, AnswersAreClassifiedByStatusAndErrorWord) {
  struct Case {
    int status;
    std::string body;
    RefreshFailure expected;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})", RefreshFailure::refused},
      {403, R"({"error":"invalid_grant"})", RefreshFailure::refused},
      {402, R"({"error":"invalid_grant"})", RefreshFailure::failed},
      {401, R"({"error":"invalid_client"})", RefreshFailure::client_rejected},
      {403, R"({"error":"invalid_client"})", RefreshFailure::failed},
      {429, R"({"error":"invalid_grant"})", RefreshFailure::failed},
      {503, "not json", RefreshFailure::failed},
      {302, R"({"access_token":"x","expires_in":60})", RefreshFailure::failed},
      {200, R"({"access_token":"x","expires_in":0})", RefreshFailure::failed},
      {200, R"({"access_token":"x","expires_in":31536001})", RefreshFailure::failed},
  };
  for (const Case& c : cases) {
    FakeAnswer answer = FakeAnswer::json(c.status, c.body);
    if (c.status == 302) answer.headers.add("location", fake_->base_url() + "/elsewhere");
    RefreshOutcome outcome = refresh(answer);
    EXPECT_FALSE(outcome.success) << c.status << " " << c.body;
    EXPECT_EQ(outcome.failure, c.expected) << c.status << " " << c.body;
  }
  // Nothing was followed, and every failure left the in-flight set and the renewed table empty.
  for (const auto& request : fake_->requests()) EXPECT_EQ(request.target, "/v1/oauth/token");
  EXPECT_EQ(context_.refreshes_in_flight(), 0u);
  EXPECT_TRUE(context_.refreshed_sign_ins->lock()->empty());
}

TEST_F(TokenRefreshTest, AnAnswerOverTheLimitFailsAndOneAtTheLimitIsRead) {
  auto padded = [](size_t total) {
    std::string head = R"({"access_token":"AT-2","expires_in":3600,"pad":")";
    std::string body = head + std::string(total - head.size() - 2, 'x') + "\"}";
    return body;
  };
  EXPECT_FALSE(refresh(FakeAnswer::json(200, padded(65537))).success);
  RefreshOutcome read = refresh(FakeAnswer::json(200, padded(65536)));
  ASSERT_TRUE(read.success);
  EXPECT_EQ(read.success->credential.access_token, "AT-2");
  EXPECT_EQ(read.success->credential.refresh_token, "RT-1");
  EXPECT_EQ(context_.refreshed_sign_ins->lock()->at("RT-1").credential.access_token, "AT-2");
}

TEST_F(TokenRefreshTest, ASecondPreparationOfTheSameTokenWaitsForTheFirstJobToEnd) {
  auto first = prepare_refresh(context_, old_credential(), kNow);
  ASSERT_TRUE(std::holds_alternative<RefreshJob>(first));
  auto second = prepare_refresh(context_, old_credential(), kNow);
  EXPECT_EQ(std::get<RefreshFailure>(second), RefreshFailure::failed);
  first = RefreshFailure::failed;  // the job ends
  EXPECT_TRUE(std::holds_alternative<RefreshJob>(prepare_refresh(context_, old_credential(), kNow)));

  Credential without = old_credential();
  without.refresh_token.reset();
  EXPECT_EQ(std::get<RefreshFailure>(prepare_refresh(context_, without, kNow)), RefreshFailure::failed);
  context_.renewal_switch.store(false);
  EXPECT_EQ(std::get<RefreshFailure>(prepare_refresh(context_, old_credential(), kNow)), RefreshFailure::failed);
}

TEST(ParseTokenAnswer, ReadsExpiryRefreshTokenAndTheNativeContextsOwnObject) {
  Credential old = old_credential();
  old.native_context = parse(
      R"({"auth":{"claudeAiOauth":{"accessToken":"AT-1","refreshToken":"RT-1","scopes":["a"],"subscriptionType":"max"}},"oauth_account":null})");

  struct Case {
    std::string answer;
    std::optional<std::string> refresh;  // none: no result
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"AT-2","expires_in":3600,"refresh_token":"RT-2"})", "RT-2"},
      {R"({"access_token":"AT-2","expires_in":3600})", "RT-1"},
      {R"({"access_token":"AT-2","expires_in":3600,"refresh_token":null})", "RT-1"},
      {R"({"access_token":"AT-2","expires_in":31536000})", "RT-1"},
      {R"({"access_token":"AT-2","expires_in":3600.0})", std::nullopt},
      {R"({"access_token":"AT-2","expires_in":36e2})", std::nullopt},
      {R"({"access_token":"AT-2","expires_in":0})", std::nullopt},
      {R"({"access_token":"AT-2","expires_in":31536001})", std::nullopt},
      {R"({"access_token":"AT-2","expires_in":"3600"})", std::nullopt},
      {R"({"access_token":"AT-2","expires_in":3600,"refresh_token":7})", std::nullopt},
      {R"({"expires_in":3600})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto renewed = parse_token_answer(old, parse(c.answer), kNow);
    ASSERT_EQ(renewed.has_value(), c.refresh.has_value()) << c.answer;
    if (renewed) { EXPECT_EQ(renewed->refresh_token, c.refresh) << c.answer; }
  }

  auto renewed = parse_token_answer(
      old, parse(R"({"access_token":"AT-2","expires_in":100,"refresh_token":"RT-2","scope":"one \u2003two\n"})"), kNow);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->expires_at, kNow + 100);
  EXPECT_EQ(json::write_value(*renewed->native_context),
            R"({"auth":{"claudeAiOauth":{"accessToken":"AT-2","refreshToken":"RT-2","scopes":["one","two"],)"
            R"("subscriptionType":"max","expiresAt":)" +
                std::to_string((kNow + 100) * 1000) + R"(}},"oauth_account":null})");
}

TEST(ProfileIdentity, NeedsANonBlankAccountId) {
  auto identity = profile_identity(parse(R"({"account":{"uuid":" u-1 ","email":"a@b"},"organization":{"uuid":"o"}})"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->account_id, "u-1");
  EXPECT_EQ(identity->organization_id, "o");
  EXPECT_EQ(identity->email, "a@b");
  EXPECT_FALSE(profile_identity(parse(R"({"account":{"uuid":"   "}})")));
  // No-break and ideographic spaces are blank too, and are trimmed off an id.
  EXPECT_FALSE(profile_identity(parse(R"({"account":{"uuid":"\u00a0\u3000"}})")));
  auto spaced = profile_identity(parse(R"({"account":{"uuid":"\u2003u-2\u00a0"}})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->account_id, "u-2");
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

TEST(ProfileNativeContext, MapsThePlanAndKeepsOnlyTheTextsItHas) {
  auto context = profile_native_context(parse(
      R"({"account":{"uuid":"u","email":"e@x","display_name":"Ann"},"organization":{"uuid":"o","organization_type":"claude_pro","rate_limit_tier":""}})"));
  ASSERT_TRUE(context);
  EXPECT_EQ(json::write_value(*context),
            R"({"auth":{"claudeAiOauth":{"scopes":["user:profile","user:inference","user:sessions:claude_code",)"
            R"("user:mcp_servers","user:file_upload"],"subscriptionType":"pro","rateLimitTier":""}},)"
            R"("oauth_account":{"accountUuid":"u","emailAddress":"e@x","organizationUuid":"o","displayName":"Ann",)"
            R"("organizationType":"claude_pro"}})");
  auto unknown = profile_native_context(
      parse(R"({"account":{"uuid":"u","email":"e@x"},"organization":{"uuid":"o","organization_type":"other"}})"));
  ASSERT_TRUE(unknown);
  EXPECT_NE(json::write_value(*unknown).find(R"("subscriptionType":null,"rateLimitTier":null)"), std::string::npos);
  EXPECT_FALSE(profile_native_context(parse(R"({"account":{"uuid":"u","email":"e@x"}})")));
}

}  // namespace
}  // namespace lanternwick
