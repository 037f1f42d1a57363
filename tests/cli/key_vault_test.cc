// Keys taken from the Brindlepost vault end to end: the window's command carried by the page host
// to a real account service, the stand-in vault, and the built `lanternwick` tool saving each key
// from its standard input. Also the tool's own account command that the vault runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/page_host_client.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/brindlepost_stand_in.h"

namespace lanternwick {
namespace {

using testing::BrindlepostStandIn;
using testing::ChildResult;

const std::string kVaultKey = "sk-ant-api03-standin-team-a-prod";

class KeyVaultTool : public testing::Tool {
 protected:
  std::vector<std::string> add_account(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--json",  "accounts", "add",   "--provider", "claude", "--kind", "api-key",
                                  "--label=team-a (prod)", "--pool", "default"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(KeyVaultTool, AccountsAddTakesTheSecretFromStandardInputOnly) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const ChildResult added = tool(add_account({"--secret-stdin"}), "sk-ant-api03-typed\n");
  const json::Value account = answer(added);
  ASSERT_TRUE(account.is_object()) << added.out;
  EXPECT_EQ(account.find("label")->as_string(), "team-a (prod)");
  EXPECT_TRUE(account.find("id")->is_string());

  // Without --secret-stdin nothing is added: the --json refusal is the sentence alone, on standard
  // output; the person's names what is missing.
  const ChildResult refused = tool(add_account(), "sk-ant-api03-typed\n");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n");
  std::vector<std::string> plain = add_account();
  plain.erase(plain.begin());
  const ChildResult told = tool(plain, "sk-ant-api03-typed\n");
  EXPECT_EQ(told.exit_code, 2);
  EXPECT_NE(told.err.find("--secret-stdin is required"), std::string::npos) << told.err;
  EXPECT_NE(told.err.find("See lanternwick accounts add --help."), std::string::npos) << told.err;
  EXPECT_NE(tool({"accounts", "add", "--help"}).out.find("--secret-stdin"), std::string::npos);
}

// The page host on the test's data folder, with the stand-in vault and the built tool found.
class PageHostRoad : public testing::Tool {
 protected:
  void SetUp() override {
    extra_env_["LANTERNWICK_BRINDLEPOST_BIN"] = vault_.program();
    extra_env_["PATH"] = std::filesystem::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin";
    host_ = std::make_unique<testing::PageHostClient>(data(), env());
  }
  void TearDown() override { host_->close(); }
  // The page's call: {"ok", "value"} or {"ok": false, "error"}.
  json::Value call(const std::string& command, const std::string& args) { return host_->call(command, args); }

  BrindlepostStandIn vault_{dir_.path()};
  std::unique_ptr<testing::PageHostClient> host_;
};

TEST_F(PageHostRoad, AddsAVaultKeyAsAnAccountAndANamedKey) {
  const json::Value added = call("brindlepost_key_add", R"({"slot": "team-a/prod/ANTHROPIC_API_KEY", "to": "both"})");
  ASSERT_TRUE(added.find("ok")->as_bool()) << json::write_value(added);
  const json::Value& value = *added.find("value");
  EXPECT_TRUE(value.find("failed")->is_null());
  ASSERT_EQ(value.find("saved")->items().size(), 2u);
  EXPECT_EQ(value.find("next")->items().size(), 2u);
  const std::string account_id = value.find("saved")->items()[0].find("answer")->find("id")->as_string();

  const json::Value snapshot = call("snapshot", "{}");
  bool found = false;
  for (const json::Value& account : snapshot.find("value")->find("accounts")->items()) {
    if (account.find("id")->as_string() != account_id) continue;
    found = true;
    EXPECT_EQ(account.find("label")->as_string(), "team-a (prod)");
    EXPECT_EQ(account.find("kind")->as_string(), "api_key");
    EXPECT_EQ(account.find("pool")->as_string(), "tokens");  // the pay-per-token group
  }
  EXPECT_TRUE(found) << json::write_value(snapshot);

  const ChildResult key = tool({"agents", "anthropic", "key", "team-a", "--to-pipe"});
  EXPECT_EQ(key.out, kVaultKey + "\n") << key.err;
  const std::string records = testing::TempDir::read(std::filesystem::path(data()) / "brindlepost-keys.json");
  EXPECT_NE(records.find(account_id), std::string::npos) << records;
  EXPECT_NE(records.find("\"name\": \"team-a\""), std::string::npos) << records;
  EXPECT_NE(log().find("brindlepost_key"), std::string::npos);
  EXPECT_NE(log().find("added"), std::string::npos);
  EXPECT_EQ(log().find(kVaultKey), std::string::npos);
  EXPECT_EQ(vault_.recorded_argv().find("sk-ant"), std::string::npos);
  EXPECT_EQ(testing::all_files(data()).find(kVaultKey), std::string::npos);

  const json::Value listed = call("brindlepost_key_add", R"({"slot": "team-a/prod/ANTHROPIC_API_KEY", "to": "both"})");
  EXPECT_EQ(listed.find("error")->as_string(),
            "This key is already an account in the pay-per-token group. Remove that account first to add it again.");
}

// The named key's sentence is given whole, and the launch it names follows on a line of its own
// that runs when pasted into a shell in a project's folder: the tool found, on this data folder,
// the named key (with its model) and the folder given; the launch goes as far as the agent.
TEST_F(PageHostRoad, TheNamedKeysLaunchLineWorksWhenPasted) {
  const json::Value added = call("brindlepost_key_add", R"({"slot": "team-a/prod/ANTHROPIC_API_KEY", "to": "agent", "model": "claude-sonnet-4-5"})");
  ASSERT_TRUE(added.find("ok")->as_bool()) << json::write_value(added);
  const json::Value* next = added.find("value")->find("next");
  ASSERT_TRUE(next != nullptr && next->items().size() == 1u) << json::write_value(added);
  const std::string hint = next->items()[0].as_string();
  const std::string sentence = "Hermes starts on it with lanternwick agents launch hermes --anthropic team-a; no ceiling "
                               "counts that launch.\n";
  ASSERT_TRUE(hint.starts_with(sentence)) << hint;
  const std::string line = hint.substr(sentence.size());
  EXPECT_EQ(line, std::string(testing::kToolPath) + " --data-dir " + data() +
                      " agents launch hermes --anthropic team-a --dir \"$PWD\"");
  const std::filesystem::path work = dir_ / "a project";
  std::filesystem::create_directories(work);
  const ChildResult pasted = testing::run_child({"/bin/bash", "-c", "cd \"$1\" && " + line, "bash", work.string()}, env());
  EXPECT_NE(pasted.exit_code, 2) << line << ": " << pasted.err;
  EXPECT_EQ(pasted.err.find("team-a"), std::string::npos) << line << ": " << pasted.err;
  EXPECT_EQ(pasted.err.find("Invalid arguments"), std::string::npos) << line << ": " << pasted.err;
  EXPECT_TRUE(pasted.exit_code == 0 || pasted.err == "Hermes Agent is not installed. Install it first, then launch it again.\n")
      << line << ": " << pasted.err;
}

TEST_F(PageHostRoad, TellsTheVaultsRefusal) {
  vault_.set("use-secret-mode", "locked");
  const json::Value refused = call("brindlepost_key_add", R"({"slot": "team-a/prod/ANTHROPIC_API_KEY", "to": "agent", "model": "claude-sonnet-4-5"})");
  EXPECT_EQ(refused.find("error")->as_string(), "Project Brindlepost refused the key: slot is locked");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "brindlepost-keys.json"));
}

}  // namespace
}  // namespace lanternwick
