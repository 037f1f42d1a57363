// The Kestrelmoor Hub browser sign-in under `serve`, with the desktop's opener replaced by a
// stand-in browser that follows the authorization address back to the loopback listener.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kAccess[] = "hub-access-token-secret";
constexpr char kRefresh[] = "hub-refresh-token-secret";

class HubSignIn : public testing::Tool {
 protected:
  HubSignIn() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    extra_env_["LANTERNWICK_KESTRELMOOR_BASE"] = fake_->base_url();
    // The stand-in browser alone goes first on PATH; the system's folders stay for its interpreter.
    const std::filesystem::path opener = dir_ / "opener";
    std::filesystem::create_directories(opener);
    std::filesystem::copy(std::filesystem::path(testing::kStandInsDir) / "xdg-open", opener / "xdg-open");
    extra_env_["PATH"] = opener.string() + ":" + std::getenv("PATH");
    extra_env_["LANTERNWICK_TEST_BROWSER_RECORD"] = (dir_ / "browser.txt").string();
  }

  std::string browser_record() {
    std::ifstream in(dir_ / "browser.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(HubSignIn, ConnectStoresTheRefreshTokenInTheVaultAndReadsTheOrganizations) {
  if (!testing::kProgramHasTestHooks) {
    GTEST_SKIP() << "needs the test hooks: only such a build sends the token exchange to the stand-in";
  }
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  fake_->enqueue("POST", "/v1/app-tokens/token",
                 FakeAnswer::json(200, std::string(R"({"access_token":")") + kAccess + R"(","refresh_token":")" +
                                           kRefresh + R"(","expires_in":3600,"token_type":"Bearer"})"));
  fake_->enqueue("GET", "/v1/me/organizations",
                 FakeAnswer::json(200, R"({"organizations":[{"orgId":"h1","name":"Acme"},{"orgId":"h2","name":"Beta"}]})"));
  auto owner = serve();
  const json::Value answer = op(R"({"operation":"kestrelmoor_connect"})");
  ASSERT_TRUE(answer.is_object()) << log();
  EXPECT_EQ(json::write_value(*answer.find("state")), R"("ok")");
  EXPECT_EQ(json::write_value(*answer.find("organizations")), "2");
  const std::string snapshot = json::write_value(op(R"({"operation":"snapshot"})"));
  EXPECT_NE(snapshot.find(R"("h1")"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find(R"("h2")"), std::string::npos) << snapshot;
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(data()) / "kestrelmoor.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(logged(R"("outcome":"connected")", *owner)) << log();
  const std::string everything = testing::all_files(dir_.path(), "vault-files");
  EXPECT_EQ(everything.find(kAccess), std::string::npos);
  EXPECT_EQ(everything.find(kRefresh), std::string::npos);
  EXPECT_NE(browser_record().find("Lanternwick is connected."), std::string::npos) << browser_record();
}

TEST_F(HubSignIn, CancelEndsTheWaitingSignInAndASecondConnectIsRefusedMeanwhile) {
  extra_env_["LANTERNWICK_TEST_BROWSER"] = "hold";
  auto owner = serve();
  testing::ChildProcess first(args({"op", R"({"operation":"kestrelmoor_connect"})"}), env());
  while (browser_record().find("opened ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(refusal(R"({"operation":"kestrelmoor_connect"})").find("Kestrelmoor Hub is already waiting for your browser."),
            std::string::npos);
  EXPECT_EQ(json::write_value(op(R"({"operation":"kestrelmoor_cancel"})")), R"({"cancelled":true})");
  const testing::ChildResult ended = first.wait();
  EXPECT_NE(ended.err.find("Connecting Kestrelmoor Hub was cancelled. Nothing changed."), std::string::npos)
      << ended.err;
  EXPECT_TRUE(logged(R"("outcome":"cancelled")", *owner)) << log();
  EXPECT_EQ(json::write_value(op(R"({"operation":"kestrelmoor_cancel"})")), R"({"cancelled":false})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "kestrelmoor.json"));
}

}  // namespace
}  // namespace lanternwick
