// The online account service's connection under `serve` on the default data folder of a temporary
// home, with its refresh token in a real gnome-keyring (the test runs inside
// scripts/with-keyring) and a loopback stand-in for the service: the monitor's one background
// sync of a connection last checked six hours ago, the status the operations answer, and the
// disconnect that removes the item.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "core/hub/hub_connection.h"
#include "core/store/account_store.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kTokenPath[] = "/v1/app-tokens/token";
constexpr char kOrganizationsPath[] = "/v1/me/organizations";
constexpr char kOldRefresh[] = "hub-refresh-old-7f3a";
constexpr char kNewRefresh[] = "hub-refresh-new-91c2";
constexpr char kAccess[] = "hub-access-5d0e";

class HubService : public testing::DefaultFolderTool {
 protected:
  HubService() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    hub_ = std::make_unique<testing::FakeProvider>(*runtime_);
    extra_env_["LANTERNWICK_KESTRELMOOR_BASE"] = hub_->base_url();
    extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  }
  void SetUp() override {
    if (!testing::kProgramHasTestHooks) {
      GTEST_SKIP() << "needs the test hooks: only such a build takes the hub's address and the monitor's interval "
                      "from the environment";
    }
  }

  // The store as a tool run without the service sees it, for the item's value.
  std::shared_ptr<AccountStore> open_store() {
    auto storage = open_signin_store(data_folder());
    EXPECT_TRUE(storage.ok()) << storage.message();
    auto store = open_account_store(data_folder(), *storage);
    EXPECT_TRUE(store.ok()) << store.message();
    return store.ok() ? *store : nullptr;
  }
  size_t sent(const std::string& path) {
    size_t n = 0;
    for (const auto& request : hub_->requests()) n += request.target == path;
    return n;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> hub_;
};

TEST_F(HubService, TheMonitorSyncsAConnectionCheckedSixHoursAgoOnce) {
  std::filesystem::create_directories(home());
  ASSERT_EQ(run({"vault", "use", "native"}).exit_code, 0);
  std::string item;
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    item = write_service_credential(*store, std::nullopt, kOldRefresh).value();
  }
  HubLink link{item, hub_->base_url(), 1'600'000'000};
  link.checked_at = static_cast<int64_t>(std::time(nullptr)) - 21600;
  ASSERT_TRUE(write_hub_connection(data_folder(), link).ok());
  hub_->enqueue("POST", kTokenPath,
                FakeAnswer::json(200, std::string(R"({"access_token":")") + kAccess + R"(","refresh_token":")" +
                                          kNewRefresh + R"("})"));
  hub_->enqueue("GET", kOrganizationsPath,
                FakeAnswer::json(200, R"({"organizations":[{"orgId":"h1","name":"Acme"},{"orgId":"h2","name":"Beta"}]})"));

  auto owner = start();
  while (log().find(R"("event":"kestrelmoor_read")") == std::string::npos) {
    ASSERT_FALSE(owner->wait(std::chrono::milliseconds(10)).has_value()) << "serve ended";
  }
  EXPECT_NE(log().find(R"("event":"kestrelmoor_read","outcome":"ok")"), std::string::npos) << log();
  const json::Value listing = answer(run({"op", R"(["organizations"])"}));
  const json::Value* hub = listing.find("kestrelmoor");
  ASSERT_TRUE(hub && hub->is_object()) << json::write_value(listing);
  EXPECT_EQ(hub->find("state")->as_string(), "ok");
  EXPECT_EQ(json::write_value(*hub->find("organizations")), "2");
  stop(std::move(owner));

  EXPECT_EQ(sent(kTokenPath), 1u);
  EXPECT_EQ(sent(kOrganizationsPath), 1u);
  EXPECT_EQ(read_credential(open_store()->credentials(), item).value(), kNewRefresh);
  const std::string files = testing::all_files(home());
  for (const std::string& text : {files, log()}) {
    for (const char* token : {kOldRefresh, kNewRefresh, kAccess}) EXPECT_EQ(text.find(token), std::string::npos) << token;
  }

  const json::Value gone = answer(run({"op", R"(["kestrelmoor_disconnect"])"}));
  EXPECT_EQ(json::write_value(gone),
            R"({"base":")" + hub_->base_url() + R"(","connected":false,"disconnected":true})");
  EXPECT_FALSE(credential_exists(open_store()->credentials(), item).value());
  EXPECT_EQ(json::write_value(answer(run({"op", R"(["kestrelmoor_status"])"}))),
            R"({"base":")" + hub_->base_url() + R"(","connected":false})");
}

}  // namespace
}  // namespace lanternwick
