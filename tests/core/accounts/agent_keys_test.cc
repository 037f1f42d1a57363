#include "core/accounts/agent_keys.h"

#include "core/accounts/account_credentials.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

const std::string kZaiKey = "0123456789abcdef.0123";
const std::string kOpenRouterKey = "sk-or-v1-abc";

TEST_F(StoreTest, AgentKeySaveChecksTheKeyAndKeepsItsSecretApart) {
  open();
  EXPECT_EQ(save_agent_key(*store_, "other", std::nullopt, kZaiKey, std::nullopt).message(), "Unknown key service.");
  EXPECT_NE(save_agent_key(*store_, "zai", std::nullopt, "short.key", std::nullopt).message().find("z.ai's API keys"),
            std::string::npos);
  EXPECT_EQ(save_agent_key(*store_, "openrouter", std::nullopt, "sk-xx-123", std::nullopt).message(),
            "That is not an OpenRouter key: it starts with sk-or-.");
  EXPECT_EQ(save_agent_key(*store_, "zai", std::nullopt, kZaiKey, "glm").message(),
            "A Z.ai model is a GLM id such as glm-5 (letters, digits and . _ -).");
  EXPECT_EQ(save_agent_key(*store_, "zai", "team", kZaiKey, std::nullopt).message(),
            "That group id names no group. Choose a group, or none for the key every folder uses.");

  auto saved = save_agent_key(*store_, "zai", std::nullopt, "  " + kZaiKey + "\n", "glm-5");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(vault_->read_secret(saved->id)->access_token, kZaiKey);
  EXPECT_EQ(current().events.back().action, "agent_key");
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json").find(kZaiKey), std::string::npos);

  clock_.advance(std::chrono::seconds(5));
  auto replaced = save_agent_key(*store_, "zai", std::nullopt, kZaiKey + "x", std::nullopt);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->id, saved->id);
  EXPECT_EQ(replaced->model, "glm-5") << "an absent model keeps the stored one";
  EXPECT_EQ(replaced->saved_at, saved->saved_at + 5);
  EXPECT_EQ(*read_credential(store_->credentials(), saved->id), kZaiKey + "x");
}

TEST_F(StoreTest, AgentKeySaveRollsTheSecretBackWhenTheCommitFails) {
  open();
  auto saved = save_agent_key(*store_, "openrouter", std::nullopt, kOpenRouterKey, std::nullopt);
  ASSERT_TRUE(saved.ok());
  std::filesystem::rename(dir_ / "accounts.json", dir_ / "kept.json");
  std::filesystem::create_symlink(dir_ / "x", dir_ / "accounts.json");
  EXPECT_EQ(save_agent_key(*store_, "openrouter", std::nullopt, kOpenRouterKey + "2", std::nullopt).message(),
            "Account metadata could not be saved");
  EXPECT_EQ(vault_->read_secret(saved->id)->access_token, kOpenRouterKey);
}

// A removal commits first; a secret the storage then fails to delete is logged, and the removal,
// which took effect, still answers that it removed the key.
TEST_F(StoreTest, AgentKeyRemovalCommitsFirstAndLogsALeftoverSecret) {
  open();
  const std::initializer_list<std::string> leftover = {R"("event":"credential_delete_failed")",
                                                       R"("by":"agent_key_removed")"};
  const size_t logged_before = testing::logged_count(leftover);
  auto saved = save_agent_key(*store_, "openrouter", std::nullopt, kOpenRouterKey, std::nullopt);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*remove_agent_key(*store_, "openrouter", "team"), false);
  vault_->fail_deletes = true;
  auto removed = remove_agent_key(*store_, "openrouter", std::nullopt);
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(current().agent_keys.empty()) << "the record is not put back";
  EXPECT_EQ(testing::logged_count(leftover), logged_before + 1);
  vault_->fail_deletes = false;
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, kOpenRouterKey, std::nullopt).ok());
  EXPECT_EQ(*remove_agent_key(*store_, "openrouter", std::nullopt), true);
}

TEST_F(StoreTest, AgentKeyForAFolderPrefersItsGroup) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/work/team")}; }).ok());
  auto general = save_agent_key(*store_, "openrouter", std::nullopt, kOpenRouterKey, std::nullopt);
  auto team = save_agent_key(*store_, "openrouter", "team", kOpenRouterKey + "t", "vendor/model");
  ASSERT_TRUE(general.ok() && team.ok());
  EXPECT_EQ(*read_openrouter_key(*store_, "openrouter", "/work/team/sub"), kOpenRouterKey + "t");
  EXPECT_EQ(*read_openrouter_key(*store_, "openrouter", "/elsewhere"), kOpenRouterKey);
  EXPECT_EQ(read_openrouter_key(*store_, "zai", std::nullopt).message(),
            "No Z.ai key is saved. Run lanternwick agents zai set.");
  EXPECT_EQ(set_agent_key_model(*store_, "zai", std::nullopt, "glm-5").message(),
            "No Z.ai key is saved. Run lanternwick agents zai set.");
  EXPECT_EQ(set_agent_key_model(*store_, "openrouter", "team", "other/model")->model, "other/model");

  Snapshot s;
  s.accounts = {account(1, "default", Provider::claude, AccountKind::api_key), account(2)};
  s.kimi_accounts = {KimiAccount{id(3), "k", "global", 1, {}, {}, {}}};
  EXPECT_TRUE(executor_spends_tokens(s, Executor{"claude-code", id(1), {}}));
  EXPECT_FALSE(executor_spends_tokens(s, Executor{"claude-code", id(2), {}}));
  EXPECT_FALSE(executor_spends_tokens(s, Executor{"kimi-code", id(3), {}}));
  EXPECT_TRUE(executor_spends_tokens(s, Executor{"kimi-code", id(4), {}}));
  EXPECT_TRUE(executor_spends_tokens(s, Executor{"hermes", {}, {}}));
}

}  // namespace
}  // namespace lanternwick::testing
