// Restart waves through the tool's commands: without a running service, the plan of a computer
// with no session, the apply that needs the service, and the status and cancel that run here;
// with it, the apply of the digest the plan shows over a stand-in agent, a second apply refused
// and the cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

class RestartTool : public Tool {
 protected:
  RestartTool() { extra_env_["CLAUDE_CONFIG_DIR"] = (dir_ / "home" / ".claude").string(); }
};

TEST_F(RestartTool, PlanRunsHereAndApplyNeedsTheService) {
  const json::Value plan = answer(tool({"--json", "sessions", "restart", "plan"}));
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(json::write_value(*plan.find("digest")), "\"" + sha256_hex("caller|") + "\"");
  EXPECT_EQ(json::write_value(*plan.find("restart")), "[]");
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_apply","digest":")" + sha256_hex("caller|") +
                    R"(","reason":"new skills"})"),
            "Start the desktop app or 'lanternwick serve' first: the restart wave runs in it.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "restarts" / "waves.lock"));
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_status"})"), "No restart wave has run on this computer.\n");
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_cancel","wave":"w1"})"),
            "No restart wave has run on this computer.\n");
  // The commands of a wave reach their operations here too.
  const auto applied = tool({"sessions", "restart", "apply", sha256_hex("caller|"), "--reason", "new skills"});
  EXPECT_EQ(applied.exit_code, 1);
  EXPECT_EQ(applied.err, "Start the desktop app or 'lanternwick serve' first: the restart wave runs in it.\n");
  EXPECT_EQ(tool({"sessions", "restart", "status"}).err, "No restart wave has run on this computer.\n");
  EXPECT_EQ(tool({"sessions", "restart", "cancel", "w1"}).err, "No restart wave has run on this computer.\n");
}

// A stand-in agent outside any session host, in an agent home of the data folder that can resume
// it: the plan restarts it through a terminal, the service applies that plan once, and the cancel
// ends the wave while its session still waits for a quiet moment.
TEST_F(RestartTool, TheServiceAppliesAPlanOnceAndACancelEndsItsWave) {
  namespace fs = std::filesystem;
  const std::string session = "S-" + dir_.path().filename().string();
  const fs::path home = dir_ / "data" / "homes" / "h";
  fs::create_directories(home);
  dir_.write("data/homes/h/stand-in-session", session + "\n");
  dir_.write("data/homes/h/launch.command", "#!/bin/sh\n");
  fs::create_directories(dir_ / "bin");
  fs::copy_file(testing::kAgentStandInPath, dir_ / "bin" / "claude");
  testing::ChildProcess agent({(dir_ / "bin" / "claude").string()}, {{"CLAUDE_CONFIG_DIR", home.string()}});
  const fs::path status = home / "sessions" / (std::to_string(agent.pid()) + ".json");
  while (!fs::exists(status)) {
    ASSERT_FALSE(agent.wait(std::chrono::milliseconds(0))) << agent.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The service finds "claude" to resume it with.
  const char* path = std::getenv("PATH");
  extra_env_["PATH"] = (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  auto owner = serve();

  const json::Value plan = answer(tool({"--json", "sessions", "restart", "plan"}));
  ASSERT_TRUE(plan.is_object() && plan.find("restart") != nullptr) << json::write_value(plan);
  const json::Value::Items& restart = plan.find("restart")->items();
  ASSERT_EQ(restart.size(), 1u) << json::write_value(plan);
  EXPECT_EQ(json::write_value(*restart[0].find("session_id")), "\"" + session + "\"");
  EXPECT_EQ(json::write_value(*restart[0].find("how")), R"("terminal")");
  // The person copies the digest from the plan as the tool shows it, and applies it.
  const std::string digest = plan.find("digest")->as_string();
  const std::string shown_plan = tool({"sessions", "restart", "plan"}).out;
  const size_t line = shown_plan.find("digest: ");
  ASSERT_NE(line, std::string::npos) << shown_plan;
  const std::string copied = shown_plan.substr(line + 8, shown_plan.find('\n', line) - line - 8);
  EXPECT_EQ(copied, digest);
  auto apply = [&](const std::string& with) {
    return tool({"--json", "sessions", "restart", "apply", with, "--reason", "new skills"});
  };
  EXPECT_EQ(apply(std::string(64, '0')).out,
            R"({"ok":false,"error":"The sessions changed since that plan was made. Make a new plan, check it, then apply it."})"
            "\n");
  const json::Value applied = answer(apply(copied));
  ASSERT_TRUE(applied.is_object() && applied.find("wave") != nullptr) << json::write_value(applied);
  EXPECT_EQ(json::write_value(*applied.find("restart")), "1");
  const std::string wave = applied.find("wave")->as_string();
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_apply","digest":")" + digest + R"(","reason":"new skills"})"),
            "A restart wave is already running. Wait for it to finish, or cancel it first.\n");

  const json::Value cancelled = answer(tool({"--json", "sessions", "restart", "cancel", wave}));
  EXPECT_EQ(json::write_value(cancelled), R"({"cancelled":1,"wave":")" + wave + R"("})");
  const json::Value shown = answer(tool({"--json", "sessions", "restart", "status", wave}));
  ASSERT_TRUE(shown.is_object()) << json::write_value(shown);
  EXPECT_NE(json::write_value(shown).find(R"("state":"cancelled")"), std::string::npos) << json::write_value(shown);
  const json::Value* done = shown.find("done_at");
  ASSERT_NE(done, nullptr) << json::write_value(shown);
  EXPECT_TRUE(done->is_integer()) << json::write_value(shown);
  owner->signal(SIGTERM);
  owner->wait();
}

}  // namespace
}  // namespace lanternwick
