// The one-time split of the agent tool's own secrets out of stored Claude sign-ins, over a real
// store and its record file.
#include "core/accounts/sign_in_split.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "core/accounts/store_accounts.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

// A stored Claude sign-in whose "auth" still holds the person's MCP sign-ins and plugin secrets,
// as sign-ins saved by earlier versions do.
Credential with_tool_secrets() {
  Credential c = sign_in("tok");
  c.native_context = json::read_strict(
                         R"({"auth":{"mcpOAuth":{"srv":{"accessToken":"m"}},"pluginSecrets":{"p":"s"},"keep":1},"oauth_account":null})")
                         .value();
  return c;
}

class SignInSplit : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
      s.accounts = {account(1), account(2), account(3, "default", Provider::claude, AccountKind::api_key)};
    }).ok());
    ASSERT_TRUE(vault_->write_secret(id(1), with_tool_secrets()).ok());
    ASSERT_TRUE(vault_->write_secret(id(2), sign_in("plain")).ok());
    ASSERT_TRUE(vault_->write_secret(id(3), with_tool_secrets()).ok());
  }
  std::optional<SignInSplitRecord> run() { return run_sign_in_split(dir_.path(), *store_, "9.9.9"); }
};

TEST_F(SignInSplit, StoredSignInsLoseTheToolsSecretsOnce) {
  const uint64_t changes = store_->change_counter();
  // The walk takes time: the record carries the time it is written, not the time the walk began.
  vault_->before_write = [this] { clock_.set_unix_secs(1'700'000'050); };
  std::optional<SignInSplitRecord> ran = run();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->split, 1u);
  EXPECT_EQ(ran->already, 1u);
  EXPECT_EQ(ran->failed, 0u);
  const Credential split = vault_->read_secret(id(1)).value();
  const json::Value& auth = *split.native_context->find("auth");
  EXPECT_EQ(auth.find("mcpOAuth"), nullptr);
  EXPECT_EQ(auth.find("pluginSecrets"), nullptr);
  EXPECT_NE(auth.find("keep"), nullptr);
  const Credential key = vault_->read_secret(id(3)).value();
  EXPECT_NE(key.native_context->find("auth")->find("mcpOAuth"), nullptr) << "an API key is not looked at";
  EXPECT_EQ(store_->change_counter(), changes + 1);
  ASSERT_TRUE(read_sign_in_split(dir_.path()));
  EXPECT_EQ(read_sign_in_split(dir_.path())->version, "9.9.9");
  EXPECT_EQ(read_sign_in_split(dir_.path())->at, 1'700'000'050u);
  vault_->before_write = nullptr;

  // A run that failed nothing is not repeated, even for a sign-in stored with the secrets since.
  ASSERT_TRUE(vault_->write_secret(id(2), with_tool_secrets()).ok());
  EXPECT_FALSE(run());
}

TEST_F(SignInSplit, ARecordThatFailedOrCannotBeReadLetsTheSplitRunAgain) {
  for (const std::string record : {R"({"version":"1","at":5,"split":0,"already":0,"failed":2})",
                                   R"({"version":"1","at":5,"split":0,"already":0})", "{broken"}) {
    SCOPED_TRACE(record);
    dir_.write(kSignInSplitFile, record);
    std::optional<SignInSplitRecord> ran = run();
    ASSERT_TRUE(ran);
    EXPECT_EQ(read_sign_in_split(dir_.path())->failed, 0u);
  }
  // A sign-in that cannot be read counts as failed, so the next start tries again.
  dir_.write(kSignInSplitFile, R"({"version":"1","at":5,"split":0,"already":0,"failed":2})");
  vault_->fail_reads = true;
  EXPECT_EQ(run()->failed, 2u);
  vault_->fail_reads = false;
  EXPECT_TRUE(run());
}

}  // namespace
}  // namespace lanternwick::testing
