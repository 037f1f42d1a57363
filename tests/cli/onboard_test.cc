// `lanternwick onboard --status`: the steps for a folder and a coding agent, from the store, the
// folder's group and the agent's own configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/cli/tool_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class OnboardTool : public Tool {
 protected:
  std::string state_of(const json::Value& answer, const std::string& id) {
    const json::Value* steps = answer.is_object() ? answer.find("steps") : nullptr;
    if (steps == nullptr) return "(no steps)";
    for (const json::Value& s : steps->items()) {
      if (s.find("id")->as_string() == id) return s.find("state")->as_string();
    }
    return "(missing)";
  }
};

TEST_F(OnboardTool, StatusOfAFolderInAGroupWithTheServerRegistered) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "work" / "app");
  const std::string folder = fs::canonical(dir_ / "work" / "app").string();
  op(R"({"operation":"save_project","name":"g","folders":[")" + folder + R"("],"account_ids":[]})");
  const fs::path claude_json = dir_ / "home" / ".claude.json";
  std::ofstream(claude_json) << R"({"mcpServers":{"lanternwick":{"command":"lanternwick","args":["--data-dir",")"
                              << data() << R"(","mcp"]}}})";

  const json::Value answer = this->answer(tool({"--json", "onboard", "--status", "--folder", folder, "--host", "claude"}));
  EXPECT_EQ(state_of(answer, "project"), "done");
  EXPECT_EQ(state_of(answer, "mcp"), "done");
  EXPECT_EQ(state_of(answer, "proving_call"), "todo");
  EXPECT_EQ(state_of(answer, "owner"), "needs_person");  // no service runs
  EXPECT_EQ(answer.find("host")->as_string(), "claude");
  EXPECT_EQ(answer.find("folder")->as_string(), folder);

  {
    const std::string entry = R"({"mcpServers":{"lanternwick":{}},"pad":")";
    std::ofstream out(claude_json, std::ios::trunc);
    out << entry << std::string((size_t{32} << 20) + 1 - entry.size() - 2, 'x') << "\"}";
  }
  const json::Value oversized = this->answer(tool({"--json", "onboard", "--status", "--folder", folder, "--host", "claude"}));
  EXPECT_EQ(state_of(oversized, "mcp"), "todo");
  EXPECT_EQ(state_of(oversized, "project"), "done");
}

// A server of that name counts only when it runs on this data folder; else the step gives the
// line that puts this folder's server in its place.
TEST_F(OnboardTool, OnlyAServerRegisteredForThisDataFolderCounts) {
  const fs::path codex_home = dir_ / "home" / "codex";
  fs::create_directories(codex_home);
  extra_env_["CODEX_HOME"] = codex_home.string();
  const auto words = [](const std::vector<std::string>& args) {
    json::Value::Items items;
    for (const std::string& arg : args) items.push_back(json::Value::string(arg));
    return json::write_value(json::Value::array(std::move(items)));
  };
  const std::string program = std::string(kToolPath) + " --data-dir " + data();
  const struct {
    std::string host;
    std::vector<std::string> args;
    std::string state;
    std::string command;
  } cases[] = {
      {"claude", {"mcp"}, "todo",
       "claude mcp remove --scope user lanternwick && claude mcp add --scope user lanternwick -- " + program + " mcp"},
      {"claude", {"--data-dir", "/elsewhere", "mcp"}, "todo",
       "claude mcp remove --scope user lanternwick && claude mcp add --scope user lanternwick -- " + program + " mcp"},
      {"claude", {"--data-dir", data(), "mcp"}, "done", ""},
      {"claude", {"--data-dir=" + data(), "mcp"}, "done", ""},
      {"codex", {"mcp"}, "todo", "codex mcp add lanternwick -- " + program + " mcp"},
      {"codex", {"--data-dir", data(), "mcp"}, "done", ""},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "home" / ".claude.json");
    fs::remove(codex_home / "config.toml");
    if (c.host == "claude") {
      std::ofstream(dir_ / "home" / ".claude.json")
          << R"({"mcpServers":{"lanternwick":{"type":"stdio","command":"lanternwick","args":)" << words(c.args) << "}}}";
    } else {
      std::ofstream(codex_home / "config.toml")
          << "[mcp_servers.lanternwick]\ncommand = \"lanternwick\"\nargs = " << words(c.args) << "\n";
    }
    const json::Value answer = this->answer(tool({"--json", "onboard", "--status", "--host", c.host}));
    EXPECT_EQ(state_of(answer, "mcp"), c.state) << c.host << " " << words(c.args);
    for (const json::Value& step : answer.find("steps")->items()) {
      if (step.find("id")->as_string() != "mcp") continue;
      const json::Value* next = step.find("next");
      const json::Value* command = next->is_object() ? next->find("command") : nullptr;
      EXPECT_EQ(command != nullptr ? command->as_string() : "", c.command) << c.host << " " << words(c.args);
    }
  }
}

// With no service running, the owner step names the Linux tray and the command that starts the
// service: pasted into bash where the tool is not on PATH, it starts the service on this folder.
TEST_F(OnboardTool, TheOwnerStepsCommandStartsTheService) {
  const json::Value answer = this->answer(tool({"--json", "onboard", "--status"}));
  const json::Value* owner = nullptr;
  for (const json::Value& s : answer.find("steps")->items()) {
    if (s.find("id")->as_string() == "owner") owner = &s;
  }
  ASSERT_NE(owner, nullptr);
  const std::string person = owner->find("next")->find("person")->as_string();
  const std::string command = std::string(testing::kToolPath) + " --data-dir " + data() + " serve";
  EXPECT_EQ(person, "Open Orvane Lanternwick (it stays in the system tray), or allow running `" + command +
                        "` in a separate terminal.");
  std::map<std::string, std::string> vars = env();
  vars["PATH"] = "/usr/bin:/bin";
  ChildProcess pasted({"/bin/bash", "-c", "cd / && exec " + command}, vars);
  while (find_control_owner(data()).kind != OwnerLookup::Kind::found && !pasted.wait(std::chrono::milliseconds(0))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(find_control_owner(data()).kind, OwnerLookup::Kind::found) << pasted.err_so_far();
  EXPECT_EQ(state_of(this->answer(tool({"--json", "onboard", "--status"})), "owner"), "done");
  pasted.signal(SIGTERM);
  pasted.wait();
}

TEST_F(OnboardTool, AnswersWhileTheServiceRunsAndRefusesAnUnknownHost) {
  auto owner = serve();
  const json::Value answer = this->answer(tool({"--json", "onboard", "--status"}));
  EXPECT_EQ(state_of(answer, "owner"), "done");
  EXPECT_EQ(state_of(answer, "project"), "optional");
  EXPECT_FALSE(answer.find("complete")->as_bool());
  auto refused = tool({"--json", "onboard", "--status", "--host", "kimi"});
  EXPECT_NE(refused.exit_code, 0);
  auto help = tool({"--help"});
  EXPECT_NE(help.out.find("onboard"), std::string::npos);
  owner->signal(SIGTERM);
  owner->wait();
}

}  // namespace
}  // namespace lanternwick::testing
