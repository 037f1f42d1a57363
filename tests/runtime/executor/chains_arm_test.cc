// The `chains` arm with its real program probe: which executors are installed is read from the
// programs on PATH, where a stand-in "claude" and then a "codex" file, even one without execute
// bits, are found; and the chain that applies to a folder held by two groups.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json_writer.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

class ChainsArm : public testing::ProviderStoreTest {
 protected:
  ChainsArm() {
    const Status stored = change([](Snapshot& s) {
      s.accounts = {testing::account(1, "default"), testing::account(2, "default", Provider::codex)};
      s.chains = {Chain{.scope = ChainScope::machine(),
                        .executors = {Executor{.agent = "claude-code"}, Executor{.agent = "codex"},
                                      Executor{.agent = "cursor-cli"}},
                        .updated_at = 1}};
    });
    EXPECT_TRUE(stored.ok()) << stored.message();
    fs::create_directories(bin_.path() / "bin");
  }
  void program(const std::string& name, fs::perms perms) {
    const fs::path path = bin_.path() / "bin" / name;
    bin_.write("bin/" + name, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, perms);
  }
  // The state of each executor of this computer's chain, by agent.
  std::map<std::string, std::string> states() {
    testing::ScopedEnv path("PATH", (bin_.path() / "bin").string());
    Result<json::Value> answer = runtime_->block_on(
        execute_operation(parse_operation(R"({"operation":"chains"})").value(), store_, dir_.path(), nullptr));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.message());
    std::map<std::string, std::string> out;
    if (!answer.ok()) return out;
    const json::Value* rows = answer->find("readiness")->find("machine");
    EXPECT_TRUE(rows != nullptr && rows->is_array()) << json::write_value(*answer);
    if (rows == nullptr || !rows->is_array()) return out;
    for (const json::Value& row : rows->items()) out[row.find("agent")->as_string()] = row.find("state")->as_string();
    return out;
  }
  testing::TempDir bin_;
};

// A program counts as installed once the lookup finds its file, whatever its permission bits.
TEST_F(ChainsArm, AProgramTheLookupFindsCountsAsInstalled) {
  program("claude", fs::perms::owner_all);
  EXPECT_EQ(states()["codex"], "not_installed");
  program("codex", fs::perms::owner_read | fs::perms::owner_write);
  const std::map<std::string, std::string> seen = states();
  EXPECT_NE(seen.at("codex"), "not_installed");
  EXPECT_EQ(seen.at("cursor-cli"), "not_automatic");
  EXPECT_NE(seen.at("claude-code"), "not_installed");
}

// The chain that applies to a folder is that of the group a start there takes: the asked group
// when the folder is in it, else the one the folder rules choose; a folder in no group keeps it.
TEST_F(ChainsArm, TheEffectiveChainOfAFolderPrefersTheAskedGroupThatHoldsIt) {
  const std::string shared = fs::canonical(bin_.path()).string() + "/shared";
  const std::string loose = fs::canonical(bin_.path()).string() + "/loose";
  fs::create_directories(shared);
  fs::create_directories(loose);
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("a", shared), testing::group("b", shared), testing::group("c", "/elsewhere")};
                s.accounts.push_back(testing::account(3, "a"));
                for (const char* pool : {"a", "b", "c"}) {
                  s.chains.push_back(Chain{.scope = ChainScope::project(pool),
                                           .executors = {Executor{.agent = "codex"}},
                                           .updated_at = 2});
                }
              }).ok());
  auto effective = [&](const std::string& fields) {
    auto answer = runtime_->block_on(execute_operation(
        parse_operation(R"({"operation":"chains")" + fields + "}").value(), store_, dir_.path(), nullptr));
    if (!answer.ok()) return "error: " + answer.message();
    return json::write_value(*answer->find("effective")->find("scope"));
  };
  EXPECT_EQ(effective(R"(,"pool":"b","folder":")" + shared + R"(")"), R"({"kind":"project","pool":"b"})");
  EXPECT_EQ(effective(R"(,"folder":")" + shared + R"(")"), R"({"kind":"project","pool":"a"})");
  EXPECT_EQ(effective(R"(,"pool":"c","folder":")" + loose + R"(")"), R"({"kind":"project","pool":"c"})");
}

}  // namespace
}  // namespace lanternwick
