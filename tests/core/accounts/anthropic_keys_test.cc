// Named Anthropic keys on a real data folder, a real store with the in-memory credential storage,
// and an event log of the test's own.
#include "core/accounts/anthropic_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <set>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "sk-ant-api03-" + std::string(40, 'A');

// The in-memory storage that also tells which items hold a secret now.
class LiveItems : public testing::SwitchableStorage {
 public:
  Status write_secret(const std::string& item, const Credential& credential) override {
    Status written = SwitchableStorage::write_secret(item, credential);
    if (written.ok()) live.insert(item);
    return written;
  }
  Status delete_secret(const std::string& item) override {
    Status deleted = SwitchableStorage::delete_secret(item);
    if (deleted.ok()) live.erase(item);
    return deleted;
  }
  std::set<std::string> live;
};

int refuse_keys_file(const char* from, const char* to) {
  if (std::string_view(to).ends_with(kAnthropicKeysFileName)) return -1;
  return ::rename(from, to);
}

class AnthropicKeys : public testing::StoreTest {
 protected:
  AnthropicKeys() : items_(std::make_shared<LiveItems>()) {
    vault_ = items_;
    open();
    log_.install({dir_.path() / "logs"});
  }
  std::string data() const { return dir_.path().string(); }
  fs::path file() const { return dir_.path() / kAnthropicKeysFileName; }

  Result<json::Value> set(const std::string& name, std::string_view key = kKey,
                          const std::optional<std::string>& model = std::nullopt) {
    return anthropic_key_set_answer(*store_, data(), name, key, model, clock_.unix_now_secs(), log_);
  }
  std::string value(const std::string& name) {
    Result<json::Value> answer = anthropic_key_value_answer(*store_, data(), name);
    return answer.ok() ? answer->find("key")->as_string() : "error: " + answer.message();
  }
  std::string listing() {
    Result<json::Value> answer = anthropic_keys_answer(data());
    return answer.ok() ? json::write_value(*answer) : "error: " + answer.message();
  }
  std::string log_text() const { return testing::TempDir::read(dir_.path() / "logs/lanternwick.log"); }

  std::shared_ptr<LiveItems> items_;
  EventLog log_{clock_};
};

std::string text(const Result<json::Value>& answer) {
  return answer.ok() ? json::write_value(*answer) : "error: " + answer.message();
}

TEST_F(AnthropicKeys, SavedKeyLivesOnlyInTheCredentialStorage) {
  EXPECT_EQ(listing(), R"({"keys":[]})");
  EXPECT_EQ(text(set("team-a", "  " + kKey + "\n")), R"({"model":null,"name":"team-a"})");

  Result<std::vector<AnthropicKey>> keys = read_anthropic_keys(data());
  ASSERT_TRUE(keys.ok()) << keys.message();
  ASSERT_EQ(keys->size(), 1u);
  const AnthropicKey& saved = (*keys)[0];
  EXPECT_EQ(testing::TempDir::read(file()), "{\n  \"keys\": [\n    {\n      \"name\": \"team-a\",\n      \"item\": \"" +
                                                saved.item + "\",\n      \"saved_at\": 1700000000\n    }\n  ]\n}");
  EXPECT_EQ(saved.item.size(), 36u);
  EXPECT_EQ(saved.item[14], '4');
  EXPECT_EQ(vault_->read_secret(saved.item)->access_token, kKey);

  EXPECT_EQ(listing(), R"({"keys":[{"model":null,"name":"team-a","saved_at":1700000000}]})");
  EXPECT_EQ(value("team-a"), kKey);
  EXPECT_NE(log_text().find(R"("outcome":"saved")"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::TempDir::read(entry.path()).find("sk-ant"), std::string::npos) << entry.path();
  }
}

TEST_F(AnthropicKeys, ReplacingKeepsPlaceItemAndModelUnlessANewOneIsGiven) {
  ASSERT_TRUE(set("a", kKey, "claude-opus-4").ok());
  ASSERT_TRUE(set("b").ok());
  const std::string item = find_anthropic_key(data(), "a")->item;
  clock_.advance(std::chrono::seconds(60));
  const std::string replacement = "sk-ant-api03-replacement";

  EXPECT_EQ(text(set("a", replacement)), R"({"model":"claude-opus-4","name":"a"})");
  EXPECT_EQ(value("a"), replacement);
  AnthropicKey a = *find_anthropic_key(data(), "a");
  EXPECT_EQ(a.item, item);
  EXPECT_EQ(a.saved_at, 1'700'000'060);
  EXPECT_EQ(listing().find(R"("name":"a")") < listing().find(R"("name":"b")"), true);

  EXPECT_EQ(text(set("a", replacement, "claude-haiku-4")), R"({"model":"claude-haiku-4","name":"a"})");
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(text(anthropic_key_model_answer(data(), "a", "claude-sonnet-4")), R"({"model":"claude-sonnet-4","name":"a"})");
  EXPECT_EQ(find_anthropic_key(data(), "a")->saved_at, 1'700'000'060);
  EXPECT_EQ(text(anthropic_key_model_answer(data(), "nobody", "claude-sonnet-4")), std::string("error: ") + kNoAnthropicKey);
}

TEST_F(AnthropicKeys, RefusalsComeInOrderAndChangeNothing) {
  const std::string admin = "That is an Anthropic Admin key: it manages an organization and cannot run a model. "
                            "Create an API key in Claude Console (console.anthropic.com, Settings, API keys) and "
                            "save that one.";
  const std::string not_api = "That is not an Anthropic API key: it starts with sk-ant-api.";
  const std::string bad_name =
      "A key's name is 1 to 32 lowercase letters, digits and hyphens, such as team-a or personal.";
  const std::string bad_model = "A model is an Anthropic id such as claude-sonnet-5-5 (letters, digits and . _ : -).";
  struct Case {
    std::string name, key;
    std::optional<std::string> model;
    std::string message;  // empty: saved
  };
  const Case cases[] = {
      {"a", kKey, std::nullopt, ""},
      {"7", kKey, std::nullopt, ""},
      {std::string(32, 'x'), kKey, std::nullopt, ""},
      {"ends-", kKey, std::string(120, 'm'), ""},
      {"m", kKey, "X", ""},
      {"n", kKey, "c-1.2:3_4", ""},
      {"", kKey, std::nullopt, bad_name},
      {std::string(33, 'x'), "bad", std::nullopt, bad_name},
      {"-a", kKey, std::nullopt, bad_name},
      {"Team", kKey, std::nullopt, bad_name},
      {"team_a", kKey, std::nullopt, bad_name},
      {"k", "sk-ant-admin01-abc", "-bad", admin},
      {"k", "sk-ant-admi", std::nullopt, not_api},
      {"k", "sk-ant-ap", std::nullopt, not_api},
      {"k", "sk-ant-api" + std::string(503, 'x'), std::nullopt, not_api},
      {"k", "sk-ant-api03 inside", std::nullopt, not_api},
      {"k", "sk-or-v1-abcdefghij", std::nullopt, not_api},
      {"k", "bad key", "-bad", not_api},
      {"k", kKey, "", bad_model},
      {"k", kKey, std::string(121, 'm'), bad_model},
      {"k", kKey, ".x", bad_model},
      {"k", kKey, "claude sonnet", bad_model},
  };
  for (const Case& c : cases) {
    Result<json::Value> answer = set(c.name, c.key, c.model);
    EXPECT_EQ(answer.ok() ? "" : answer.message(), c.message) << c.name << " " << c.key;
  }
  EXPECT_EQ(text(set("k", "sk-ant-api" + std::string(502, 'x'))), R"({"model":null,"name":"k"})");
  EXPECT_EQ(read_anthropic_keys(data())->size(), 7u);
  EXPECT_EQ(items_->live.size(), 7u);
}

TEST_F(AnthropicKeys, AtMostSixteenNames) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(set("k" + std::to_string(i)).ok());
  const std::string before = testing::TempDir::read(file());
  EXPECT_EQ(text(set("k16")), "error: At most 16 Anthropic keys can be saved.");
  EXPECT_EQ(testing::TempDir::read(file()), before);
  EXPECT_EQ(items_->live.size(), 16u);
  EXPECT_TRUE(set("k3", "sk-ant-api03-other").ok());
}

TEST_F(AnthropicKeys, RemovalDropsTheEntryThenTheSecret) {
  EXPECT_EQ(text(anthropic_key_remove_answer(*store_, data(), "a", log_)), R"({"removed":false})");
  EXPECT_FALSE(fs::exists(file()));
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(set(name).ok());
  const std::string item = find_anthropic_key(data(), "b")->item;
  vault_->fail_deletes = true;
  EXPECT_EQ(text(anthropic_key_remove_answer(*store_, data(), "b", log_)), R"({"removed":true})");
  EXPECT_EQ(find_anthropic_key(data(), "b").message(), kNoAnthropicKey);
  EXPECT_EQ(value("b"), std::string("error: ") + kNoAnthropicKey);
  Result<std::vector<AnthropicKey>> left = read_anthropic_keys(data());
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].name, "a");
  EXPECT_EQ((*left)[1].name, "c");
  EXPECT_TRUE(vault_->read_secret(item).ok());  // the deletion failed; the removal stands
  vault_->fail_deletes = false;
  ASSERT_TRUE(anthropic_key_remove_answer(*store_, data(), "c", log_).ok());
  EXPECT_NE(log_text().find(R"("outcome":"removed")"), std::string::npos);
  EXPECT_EQ(items_->live, (std::set<std::string>{find_anthropic_key(data(), "a")->item, item}));
}

TEST_F(AnthropicKeys, StorageFailuresLeaveTheFileAndVaultConsistent) {
  vault_->fail_writes = true;
  EXPECT_EQ(text(set("a")), "error: Credential storage unavailable");
  EXPECT_FALSE(fs::exists(file()));
  vault_->fail_writes = false;
  ASSERT_TRUE(set("a").ok());
  vault_->fail_reads = true;
  EXPECT_EQ(value("a"), "error: Credential storage unavailable");
  vault_->fail_reads = false;

  // The file cannot be replaced: the new name's secret is taken back, the existing name keeps its new one.
  const RenameHook previous = set_rename_hook_for_testing(refuse_keys_file);
  EXPECT_EQ(text(set("b")), std::string("error: ") + kAnthropicKeysUnsaved);
  EXPECT_EQ(text(set("a", "sk-ant-api03-newer")), std::string("error: ") + kAnthropicKeysUnsaved);
  EXPECT_EQ(text(anthropic_key_remove_answer(*store_, data(), "a", log_)), std::string("error: ") + kAnthropicKeysUnsaved);
  set_rename_hook_for_testing(previous);
  EXPECT_EQ(items_->live.size(), 1u);
  EXPECT_EQ(value("a"), "sk-ant-api03-newer");
  EXPECT_EQ(read_anthropic_keys(data())->size(), 1u);
}

TEST_F(AnthropicKeys, UnreadableFilesRefuseEveryOperation) {
  const std::string item = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string good = R"({"keys": [{"name": "a", "item": ")" + item + R"(", "saved_at": 1, "model": null}]} )";
  ASSERT_TRUE(read_anthropic_keys(data()).ok());
  dir_.write(kAnthropicKeysFileName, good);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(read_anthropic_keys(data()).ok()) << read_anthropic_keys(data()).message();
  const std::string bad[] = {
      "",
      R"({"keys": [)",
      R"({"keys": [], "extra": 1})",
      R"({"keys": [{"name": "a", "item": ")" + item + R"(", "saved_at": 1, "colour": "red"}]})",
      R"({"keys": [{"name": "a", "name": "a", "item": ")" + item + R"(", "saved_at": 1}]})",
      R"({"keys": [{"name": "a", "saved_at": 1}]})",
      R"({"keys": [{"name": "a", "item": ")" + item + R"(", "saved_at": 9223372036854775808}]})",
      R"({"keys": [{"name": "a", "item": "not-a-uuid", "saved_at": 1}]})",
      R"({"keys": [{"name": "A", "item": ")" + item + R"(", "saved_at": 1}]})",
      R"({"keys": [{"name": "a", "item": ")" + item + R"(", "saved_at": "1"}]})",
      R"({"keys": []} x)",
  };
  for (const std::string& contents : bad) {
    dir_.write(kAnthropicKeysFileName, contents);
    const std::string refused = std::string("error: ") + kAnthropicKeysUnreadable;
    EXPECT_EQ(listing(), refused) << contents;
    EXPECT_EQ(text(set("b")), refused) << contents;
    EXPECT_EQ(text(anthropic_key_model_answer(data(), "a", "m")), refused) << contents;
    EXPECT_EQ(text(anthropic_key_remove_answer(*store_, data(), "a", log_)), refused) << contents;
    EXPECT_EQ(value("a"), refused) << contents;
  }
  EXPECT_EQ(items_->live.size(), 0u);
}

}  // namespace
}  // namespace lanternwick
