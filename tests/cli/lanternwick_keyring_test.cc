// The tool end to end on the native sign-in store, against a real gnome-keyring-daemon on a
// private session bus (each test runs inside scripts/with-keyring).
#include "core/accounts/credential_renewal.h"
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/json/json_writer.h"
#include "core/accounts/store_accounts.h"
#include "core/credentials/keychain_storage.h"
#include "tests/cli/tool_fixture.h"
#include "core/credentials/signin_store.h"

namespace lanternwick {
namespace {

using testing::ChildProcess;
using testing::Tool;
using testing::add_operation;
using testing::all_files;
using testing::claude_sign_in;

// The items under the service this build keeps its sign-ins under, which the build's setting
// chooses for the tool as for the test.
std::string keyring_items() {
  const std::string service(KeychainStorage(is_development_build()).own_service());
  auto found = testing::run_child({"/usr/bin/secret-tool", "search", "--all", "service", service}, {});
  return found.out + found.err;
}

class NativeStoreTool : public Tool {
 protected:
  void stop(std::unique_ptr<ChildProcess> owner) {
    owner->signal(SIGTERM);
    owner->wait();
  }
};

TEST_F(NativeStoreTool, SignInsLiveInTheKeyringAcrossRestarts) {
  ASSERT_EQ(tool({"vault", "use", "native"}).exit_code, 0);
  auto owner = serve();
  const std::string first = answer(tool({"op", "-"}, add_operation("One", claude_sign_in("one")))).find("id")->as_string();
  const std::string second = answer(tool({"op", "-"}, add_operation("Two", claude_sign_in("two")))).find("id")->as_string();
  ASSERT_NE(first, second);
  stop(std::move(owner));

  const std::string items = keyring_items();
  EXPECT_NE(items.find("attribute.account = " + first), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.account = " + second), std::string::npos) << items;
  EXPECT_NE(items.find("sk-ant-ort01-two"), std::string::npos) << items;
  // No secret in the data folder or the log.
  const std::string stored = all_files(data());
  const std::string logged = log();
  for (const char* secret : {"sk-ant-oat01-one", "sk-ant-ort01-one", "sk-ant-oat01-two", "sk-ant-ort01-two"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }

  owner = serve();
  const std::string snapshot = tool({"op", R"(["snapshot"])"}).out;
  EXPECT_NE(snapshot.find(first), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find(second), std::string::npos) << snapshot;
  stop(std::move(owner));

  // A removal deletes the account's item and only that.
  {
    auto storage = open_signin_store(data());
    ASSERT_TRUE(storage.ok()) << storage.message();
    auto store = open_account_store(data(), *storage);
    ASSERT_TRUE(store.ok()) << store.message();
    // The running service's rotation may have made it the group's account; another one is.
    ASSERT_TRUE(select_account_quietly(**store, Provider::claude, "default", second, static_cast<int64_t>(std::time(nullptr))).ok());
    ASSERT_TRUE(remove_account_record(**store, first).ok());
  }
  const std::string left = keyring_items();
  EXPECT_EQ(left.find("attribute.account = " + first), std::string::npos) << left;
  EXPECT_NE(left.find("attribute.account = " + second), std::string::npos) << left;
}

}  // namespace
}  // namespace lanternwick
