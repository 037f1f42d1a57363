// Sign-in renewal in a running `serve` whose sign-in endpoints point at a loopback stand-in: a
// refused refresh token ends the sign-in, is remembered by its fingerprint across a restart and
// keeps the usage check from sending anything; no token text reaches a file other than the vault.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

constexpr char kProfile[] =
    R"({"account":{"uuid":"acct-e2e","email":"e2e@example.com"},"organization":{"uuid":"org-e2e"}})";

class Renewal : public testing::Tool {
 protected:
  Renewal() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CONSOLE_BASE"] = fake_->base_url();
    // A home where Claude Code has no sign-in of its own, so the renewal is not left to it.
    std::filesystem::create_directories(dir_.path() / "home" / ".claude");
  }
  void stop(std::unique_ptr<testing::ChildProcess>& owner) {
    owner->signal(SIGTERM);
    owner->wait();
  }
  // Adds a Claude sign-in whose tokens end in `name`, expiring in 300 s, without an identity; its id.
  std::string add_expiring(const std::string& name) {
    const int64_t expires_ms = (static_cast<int64_t>(std::time(nullptr)) + 300) * 1000;
    const std::string document = R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-)" + name +
                                 R"(","refreshToken":"sk-ant-ort01-)" + name + R"(","expiresAt":)" +
                                 std::to_string(expires_ms) + "}}";
    auto added = answer(tool({"op", "-"}, testing::add_operation("Work", document)));
    const json::Value* id = added.is_object() ? added.find("id") : nullptr;
    return id ? id->as_string() : std::string();
  }
  size_t sent(const std::string& path) {
    size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.target == path;
    return n;
  }
  // Every file of the data folder and the log, without the file vault of the sign-ins.
  std::string files_but_vault() {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path().string().find("/vault-files/") != std::string::npos) continue;
      text += testing::TempDir::read(entry.path());
    }
    return text;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(Renewal, ARefusedRefreshTokenEndsTheSignInAcrossARestartWithoutAnotherRequest) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  // The stand-in answers before the account exists: the monitor's first pass renews it, and a
  // pass that met it unanswered would hold the renewal back.
  fake_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(200, kProfile));
  fake_->set_fallback("POST", "/v1/oauth/token", FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  const std::string id = add_expiring("dying");
  ASSERT_FALSE(id.empty());
  auto owner = serve();
  const std::filesystem::path state_file = std::filesystem::path(data()) / "renewal-state.json";
  const std::string refused = R"({")" + id + R"(":")" + sha256_hex("sk-ant-ort01-dying") + R"("})";
  while (testing::TempDir::read(state_file) != refused && !owner->wait(0ms)) std::this_thread::sleep_for(10ms);

  const std::string ended = "This account's sign-in has ended. Sign in to it again.";
  EXPECT_NE(tool({"op", R"({"operation":"usage","id":")" + id + R"("})"}).err.find(ended), std::string::npos);
  EXPECT_EQ(sent("/v1/oauth/token"), 1u);
  EXPECT_EQ(sent("/api/oauth/usage"), 0u);
  EXPECT_EQ(testing::TempDir::read(state_file), refused);
  stop(owner);

  owner = serve();
  auto status = answer(tool({"op", R"({"operation":"monitor_status"})"}));
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(json::write_value(*status.find("sign_in_required")), R"([")" + id + R"("])");
  const size_t before = fake_->requests().size();
  EXPECT_NE(tool({"op", R"({"operation":"usage","id":")" + id + R"("})"}).err.find(ended), std::string::npos);
  stop(owner);
  EXPECT_EQ(fake_->requests().size(), before);

  const std::string files = files_but_vault();
  EXPECT_EQ(files.find("sk-ant-ort01-dying"), std::string::npos);
  EXPECT_EQ(files.find("sk-ant-oat01-dying"), std::string::npos);
}

// Without the service an activation runs the same renewal steps on an engine of its own from
// which no refresh starts: a sign-in due for renewal is not refreshed, and the account's Claude
// profile is learned before it is put in place.
TEST_F(Renewal, WithoutTheServiceAnActivationLearnsTheProfileAndStartsNoRefresh) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  fake_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(200, kProfile));
  fake_->set_fallback("POST", "/v1/oauth/token",
                      FakeAnswer::json(200, R"({"access_token":"sk-ant-oat01-renewed","refresh_token":"sk-ant-ort01-renewed",)"
                                            R"("expires_in":28800,"account":{"uuid":"acct-e2e"}})"));
  const std::string id = add_expiring("short");
  ASSERT_FALSE(id.empty());

  const auto activated = tool({"op", R"({"operation":"activate_native","id":")" + id + R"("})"});
  EXPECT_EQ(activated.exit_code, 0) << activated.out << activated.err;
  EXPECT_EQ(sent("/v1/oauth/token"), 0u);
  EXPECT_GE(sent("/api/oauth/profile"), 1u);
  auto snapshot = answer(tool({"op", R"(["snapshot"])"}));
  const json::Value* accounts = snapshot.is_object() ? snapshot.find("accounts") : nullptr;
  ASSERT_TRUE(accounts && accounts->is_array() && accounts->items().size() == 1u);
  const json::Value* identity = accounts->items().front().find("external_identity");
  ASSERT_TRUE(identity && identity->is_object()) << json::write_value(snapshot);
  EXPECT_EQ(identity->find("account_id")->as_string(), "acct-e2e");
  EXPECT_NE(testing::TempDir::read(dir_.path() / "home" / ".claude" / ".credentials.json").find("sk-ant-ort01-short"),
            std::string::npos);

  // Known now and still due, with Claude Code signed out: activated again (whatever the activation
  // answers after its renewal steps), it is still not refreshed.
  std::filesystem::remove(dir_.path() / "home" / ".claude" / ".credentials.json");
  (void)tool({"op", R"({"operation":"activate_native","id":")" + id + R"("})"});
  EXPECT_EQ(sent("/v1/oauth/token"), 0u);
}

TEST_F(Renewal, AnAccountAddedWithoutAnIdentityLearnsItAndIsRenewedByTheMonitorsFirstPass) {
  extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  fake_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(200, kProfile));
  fake_->set_fallback("POST", "/v1/oauth/token",
                      FakeAnswer::json(200, R"({"access_token":"sk-ant-oat01-renewed","refresh_token":"sk-ant-ort01-renewed",)"
                                            R"("expires_in":28800,"account":{"uuid":"acct-e2e"}})"));
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(200, R"({"five_hour":{"utilization":5}})"));
  const std::string id = add_expiring("short");
  ASSERT_FALSE(id.empty());

  auto owner = serve();
  while (sent("/api/oauth/usage") == 0 && !owner->wait(0ms)) std::this_thread::sleep_for(10ms);
  auto snapshot = answer(tool({"op", R"(["snapshot"])"}));
  stop(owner);

  // In order: the identity (and then Claude Code's account document) from the profile with the
  // old bearer, one refresh of the old token, and the usage check with the renewed bearer.
  const auto requests = fake_->requests();
  ASSERT_GE(requests.size(), 3u);
  std::vector<std::string> targets;
  for (const auto& r : requests) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/oauth/profile", "GET /api/oauth/profile",
                                               "POST /v1/oauth/token", "GET /api/oauth/usage"}));
  EXPECT_EQ(requests[0].headers.first("authorization"), "Bearer sk-ant-oat01-short");
  EXPECT_NE(requests[2].body.find(R"("refresh_token":"sk-ant-ort01-short")"), std::string::npos);
  EXPECT_EQ(requests.back().headers.first("authorization"), "Bearer sk-ant-oat01-renewed");
  EXPECT_NE(log().find(R"("event":"identity_learned","outcome":"stored")"), std::string::npos);

  const json::Value* accounts = snapshot.is_object() ? snapshot.find("accounts") : nullptr;
  ASSERT_TRUE(accounts && accounts->is_array() && accounts->items().size() == 1u);
  const json::Value& account = accounts->items().front();
  EXPECT_EQ(account.find("id")->as_string(), id);
  const json::Value* identity = account.find("external_identity");
  ASSERT_TRUE(identity && identity->is_object());
  EXPECT_EQ(identity->find("account_id")->as_string(), "acct-e2e");
}

}  // namespace
}  // namespace lanternwick
