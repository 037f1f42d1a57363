// Backups end to end on the default data folder of a temporary home, with the native sign-in
// store on a real gnome-keyring-daemon (each test runs inside scripts/with-keyring): a backup
// written by the service, listed, and restored by itself when the service starts on an empty
// data folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "core/store/account_store.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

using testing::ChildProcess;
using testing::ChildResult;
using testing::Tool;
using testing::add_operation;
using testing::all_files;
using testing::claude_sign_in;

// The default data folder of a temporary home, and the backups folder beside it.
class DefaultFolderTool : public testing::DefaultFolderTool {
 protected:
  std::filesystem::path backups() const { return home() / ".local/share/Orvane Lanternwick Backups"; }
};

// The service's first monitor pass writes a backup by itself; the accounts are in the store
// before it starts, and the test waits for that backup, so no backup of the monitor's is written
// while the test asks for its own (it would answer null then, or share its second).
TEST_F(DefaultFolderTool, AnEmptyDataFolderIsRestoredFromTheBackupAtStart) {
  std::filesystem::create_directories(home());
  ASSERT_EQ(run({"vault", "use", "native"}).exit_code, 0);
  ASSERT_EQ(run({"op", "-"}, add_operation("One", claude_sign_in("one"))).exit_code, 0);
  ASSERT_EQ(run({"op", "-"}, add_operation("Two", claude_sign_in("two"))).exit_code, 0);
  auto owner = start();
  auto listed_backups = [&] { return answer(run({"op", R"(["backups"])"})); };
  while (listed_backups().find("backups")->items().empty()) {
    ASSERT_FALSE(owner->wait(std::chrono::milliseconds(0))) << owner->err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const json::Value written = answer(run({"op", R"(["backup_now"])"}));
  ASSERT_TRUE(written.is_object()) << json::write_value(written);
  EXPECT_EQ(json::write_value(*written.find("accounts")), "2");
  const std::string file = written.find("file")->as_string();
  const std::string sealed = all_files(backups());
  for (const char* secret : {"sk-ant-oat01-one", "sk-ant-ort01-one", "sk-ant-oat01-two", "sk-ant-ort01-two"}) {
    EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
  }
  // Beside the monitor's, the one asked for is the newest (or as new, written in the same second).
  const json::Value listed = listed_backups();
  ASSERT_EQ(listed.find("backups")->items().size(), 2u) << json::write_value(listed);
  std::set<std::string> files;
  for (const json::Value& entry : listed.find("backups")->items()) {
    files.insert(entry.find("file")->as_string());
    int64_t at = 0, asked = 0;
    ASSERT_TRUE(entry.find("created_at")->get_i64(at) && written.find("created_at")->get_i64(asked));
    EXPECT_LE(at, asked);
    EXPECT_EQ(json::write_value(*entry.find("accounts")), "2");
    EXPECT_TRUE(entry.find("own")->as_bool());
    EXPECT_TRUE(entry.find("openable")->as_bool());
  }
  EXPECT_TRUE(files.contains(file)) << json::write_value(listed);
  EXPECT_TRUE(listed.find("enabled")->as_bool());
  stop(std::move(owner));

  std::filesystem::remove_all(data_folder());
  owner = start();
  ASSERT_TRUE(logged("backup_restored_at_start", *owner));
  const std::string log_text = log();
  const size_t event = log_text.find("\"event\":\"backup_restored_at_start\"");
  const std::string line = log_text.substr(log_text.rfind('\n', event) + 1, log_text.find('\n', event) - log_text.rfind('\n', event));
  EXPECT_TRUE(line.starts_with("{\"accounts\":2,")) << log_text;
  const json::Value after = answer(run({"op", R"(["backups"])"}));
  const json::Value* restored = after.find("restored_at_start");
  ASSERT_TRUE(restored && restored->is_object()) << json::write_value(after);
  EXPECT_TRUE(files.contains(restored->find("file")->as_string())) << json::write_value(*restored);
  std::vector<std::string> keys;
  for (const json::Member& m : restored->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "file", "restored"})) << json::write_value(*restored);
  EXPECT_EQ(json::write_value(*restored->find("restored")->find("added")), "2");
  const std::string snapshot = run({"op", R"(["snapshot"])"}).out;
  EXPECT_NE(snapshot.find("\"One\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"Two\""), std::string::npos) << snapshot;
  stop(std::move(owner));

  auto storage = open_signin_store(data_folder());
  ASSERT_TRUE(storage.ok()) << storage.message();
  auto store = open_account_store(data_folder(), *storage);
  ASSERT_TRUE(store.ok()) << store.message();
  std::set<std::string> tokens;
  for (const Account& account : read_store(**store).value()->accounts) {
    auto credential = read_account_credential(**store, account.id);
    ASSERT_TRUE(credential.ok()) << credential.message();
    tokens.insert(credential->access_token);
  }
  EXPECT_EQ(tokens, (std::set<std::string>{"sk-ant-oat01-one", "sk-ant-oat01-two"}));
}

}  // namespace
}  // namespace lanternwick
