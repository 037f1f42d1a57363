// The recorded Claude model and the model a Claude Code configuration folder names for itself.
#include "core/agents/claude_model.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/temp_dir.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string model_file(const std::string& model) {
  return R"({"schema":"claude-model/1","model":")" + model + R"("})";
}

TEST(ClaudeModel, NameRule) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"opus", true},
      {"claude-sonnet-4.5_20250929", true},
      {"opus[1m]", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"claude opus", false},
      {"anthropic/opus", false},
      {"opüs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_claude_model_name(c.name), c.valid) << c.name;
}

TEST(ClaudeModel, RecordedModelFile) {
  const struct {
    const char* text;
    std::optional<std::string> model;
  } cases[] = {
      {R"({"schema":"claude-model/1","model":"opus"})", "opus"},
      {R"({"model":"opus","schema":"claude-model/1","note":1})", "opus"},
      {R"({"schema":"claude-model/2","model":"opus"})", std::nullopt},
      {R"({"model":"opus"})", std::nullopt},
      {R"({"schema":"claude-model/1","model":"claude opus"})", std::nullopt},
      {R"({"schema":"claude-model/1","model":7})", std::nullopt},
      {R"(["claude-model/1","opus"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("claude-model.json", c.text);
    EXPECT_EQ(read_claude_model_file(dir.path().string()), c.model) << c.text;
  }

  TempDir none;
  EXPECT_EQ(read_claude_model_file(none.path().string()), std::nullopt);

  TempDir large;
  large.write("claude-model.json", model_file("opus") + std::string(4097, ' '));
  EXPECT_EQ(read_claude_model_file(large.path().string()), std::nullopt);

  TempDir linked;
  const fs::path target = linked.write("elsewhere.json", model_file("opus"));
  fs::create_symlink(target, linked / "claude-model.json");
  EXPECT_EQ(read_claude_model_file(linked.path().string()), std::nullopt);
}

TEST(ClaudeModel, ConfigurationFolderWinsWithAValidModel) {
  TempDir data;
  data.write("claude-model.json", model_file("opus"));
  const std::string data_dir = data.path().string();

  const struct {
    const char* settings;  // null: no settings.json
    const char* effective;
  } cases[] = {
      {R"({"model":"sonnet","theme":"dark"})", "sonnet"},
      {R"({"model":5})", "opus"},
      {R"({"model":"bad model"})", "opus"},
      {"{", "opus"},
      {nullptr, "opus"},
  };
  for (const auto& c : cases) {
    TempDir config;
    if (c.settings) config.write("settings.json", c.settings);
    EXPECT_EQ(effective_claude_model(data_dir, config.path().string()), c.effective)
        << (c.settings ? c.settings : "no file");
  }
  EXPECT_EQ(effective_claude_model(data_dir, std::nullopt), "opus");

  TempDir nothing;
  TempDir empty_config;
  EXPECT_EQ(effective_claude_model(nothing.path().string(), empty_config.path().string()), std::nullopt);
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

TEST(ClaudeModel, SetKeepsARecordedModelUnderIfUnsetAndCarryAsksTheOtherComputerSo) {
  testing::TempDir dir;
  const std::string data = dir.path().string();
  std::vector<std::string> asked;
  Result<std::string> there = std::string(R"({"ok":true})");
  const SshRunner runner = [&](const std::vector<std::string>& args, const std::optional<std::string>&) {
    asked.push_back(args.back());
    return there;
  };
  const RemoteTool tool{"/opt/lw", std::nullopt};
  // Nothing recorded: nothing is run.
  EXPECT_TRUE(carry_claude_model(data, std::nullopt, "peer", tool, runner).is_null());
  EXPECT_TRUE(asked.empty());

  ASSERT_TRUE(set_claude_model(data, "opus", false).ok());
  EXPECT_EQ(json::write_value(*set_claude_model(data, "sonnet", true)), R"({"model":"opus","set":false})");
  EXPECT_EQ(read_claude_model_file(data), "opus");
  EXPECT_EQ(set_claude_model(data, "a b", false).message(), kNotAClaudeModel);

  EXPECT_EQ(json::write_value(carry_claude_model(data, std::nullopt, "peer", tool, runner)),
            R"({"carried":true,"model":"opus","there":null})");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "'/opt/lw' '--json' 'claude-model' 'set' 'opus' '--if-unset'");
  there = Error{"ssh failed"};
  EXPECT_EQ(json::write_value(*carry_claude_model(data, std::nullopt, "peer", tool, runner).find("carried")), "false");
}

}  // namespace
}  // namespace lanternwick
