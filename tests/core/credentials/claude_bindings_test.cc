// Claude Code's bound folders, the taken mark of a capability rotation and the sessions a rotation
// restarts, over files of a temporary data folder.
#include "core/credentials/claude_bindings.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

std::string bindings_text(size_t count, const std::string& extra = "") {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    text += std::string(i ? "," : "") + R"({"folder":"/work/p)" + std::to_string(i) +
            R"(","pool":"default","base_url":"http://127.0.0.1:9/claude/default","token_sha256":"ab","created":false)" +
            extra + "}";
  }
  return text + "]";
}

class ClaudeBindings : public ::testing::Test {
 protected:
  void put(const std::string& text) {
    ASSERT_TRUE(write_private_file((dir_.path() / kClaudeBindingsFile).string(), text).ok());
  }
  std::string refusal() {
    auto loaded = load_claude_bindings(dir_.path());
    return loaded.ok() ? "" : loaded.message();
  }
  TempDir dir_;
};

TEST_F(ClaudeBindings, WrittenBindingsReadBackAndAMissingFileIsEmpty) {
  EXPECT_TRUE(load_claude_bindings(dir_.path()).value().empty());
  const std::vector<ClaudeBinding> written = {{"/work/a", "team", "http://127.0.0.1:7/claude/team", "00ff", true}};
  ASSERT_TRUE(write_claude_bindings(dir_.path(), written).ok());
  EXPECT_EQ(TempDir::read(dir_.path() / kClaudeBindingsFile),
            R"([{"folder":"/work/a","pool":"team","base_url":"http://127.0.0.1:7/claude/team","token_sha256":"00ff","created":true}])");
  auto loaded = load_claude_bindings(dir_.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().pool, "team");
  EXPECT_TRUE(loaded->front().created);

  put(R"([["/work/b","default","http://127.0.0.1:7/claude/default","11",false]])");
  EXPECT_EQ(load_claude_bindings(dir_.path()).value().front().folder, "/work/b");
}

TEST_F(ClaudeBindings, AnyFaultMakesTheWholeFileUnreadable) {
  put(bindings_text(2048));
  EXPECT_EQ(load_claude_bindings(dir_.path()).value().size(), 2048u);
  for (const std::string& bad : {bindings_text(2049), bindings_text(1, R"(,"extra":1)"),
                                 std::string(R"([{"folder":"/a","pool":"p","base_url":"u","token_sha256":"t","created":"yes"}])"),
                                 std::string(R"([{"folder":"/a","pool":"p","base_url":"u","token_sha256":"t"}])"),
                                 std::string(R"([] [])"), std::string(R"({})")}) {
    put(bad);
    EXPECT_EQ(refusal(), kBindingsUnreadable) << bad.substr(0, 80);
  }
}

TEST(ProxyRotation, TakenMarkOnlyForTheRotationThatWasRead) {
  TempDir dir;
  ASSERT_TRUE(write_proxy_rotated(dir.path(), 1700000100).ok());
  mark_proxy_rotation_taken(dir.path(), 1700000000, "wave-1");
  EXPECT_EQ(TempDir::read(dir.path() / kProxyRotatedFile), R"({"at":1700000100})");
  mark_proxy_rotation_taken(dir.path(), 1700000100, std::nullopt);
  EXPECT_EQ(TempDir::read(dir.path() / kProxyRotatedFile), R"({"at":1700000100,"taken":true,"wave":null})");
  EXPECT_TRUE(read_proxy_rotated(dir.path())->taken);
  for (const char* bad : {R"({"at":1.5})", R"({"at":"1700000100"})", R"({"at":18446744073709551615})"}) {
    ASSERT_TRUE(write_private_file((dir.path() / kProxyRotatedFile).string(), bad).ok());
    EXPECT_FALSE(read_proxy_rotated(dir.path())) << bad;
  }
}

TEST(RotatedTokenSessions, PicksSessionsThatStartedBeforeAndReachTheProxy) {
  const auto row = [](const char* text) { return json::read_strict(text).value(); };
  const std::vector<json::Value> rows = {
      row(R"({"pid":1,"agent":"claude-code","folder":"/work/bound/sub","started_at":10})"),
      row(R"({"pid":2,"agent":"claude-code","folder":"/work/boundary","started_at":10})"),
      row(R"({"pid":3,"agent":"claude-code","folder":"/elsewhere","launch_id":"iso","started_at":10})"),
      row(R"({"pid":4,"agent":"codex","folder":"/work/bound","launch_id":"iso","started_at":10})"),
      row(R"({"pid":5,"agent":"claude-code","folder":"/work/bound","started_at":100})"),
      row(R"({"pid":6,"agent":"codex","folder":"/elsewhere","launch_id":"man","started_at":10})"),
      row(R"({"pid":7,"agent":"opencode","folder":"/work/bound","started_at":10})"),
  };
  const std::map<std::string, std::string> modes = {{"iso", "isolated"}, {"man", "managed"}};
  std::string picked;
  for (const json::Value& r : rotated_token_sessions(rows, 100, {"/work/bound"}, {}, modes)) {
    picked += json::write_value(r) + "\n";
  }
  EXPECT_EQ(picked,
            "{\"pid\":1,\"agent\":\"claude-code\",\"folder\":\"/work/bound/sub\",\"launch_id\":null}\n"
            "{\"pid\":3,\"agent\":\"claude-code\",\"folder\":\"/elsewhere\",\"launch_id\":\"iso\"}\n");
  // With Codex folders given, a managed Codex launch counts (pid 6); an isolated one only by its
  // folder (pid 4 is outside them); the isolated Claude Code launch still counts (pid 3).
  std::vector<std::string> pids;
  for (const json::Value& r : rotated_token_sessions(rows, 100, {}, {"/codex"}, modes)) pids.push_back(json::write_value(*r.find("pid")));
  EXPECT_EQ(pids, (std::vector<std::string>{"3", "6"}));
}

}  // namespace
}  // namespace lanternwick
