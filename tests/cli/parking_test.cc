// Parking and continuing ended sessions through the tool: the report, a refused change, a real
// pass over one idle stand-in session with its events, and the continue refusals.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Tool;

class ParkingTool : public Tool {
 protected:
  ParkingTool() {
    // Only the test's own sessions are seen: the person's Claude folder and the registry are its.
    extra_env_["CLAUDE_CONFIG_DIR"] = (dir_ / "home" / ".claude").string();
    extra_env_["LANTERNWICK_PROTECTED_REGISTRY"] = (dir_ / "registry" / "registry.json").string();
  }
};

TEST_F(ParkingTool, ReportSettingsAndRefusals) {
  json::Value report = answer(tool({"--json", "parking"}));
  ASSERT_TRUE(report.is_object());
  json::put_member(report, "disk", json::Value::object());
  EXPECT_EQ(json::write_value(report), R"({"disk":{},"idle_minutes":30,"on":false,"parked":[],"protect_folders":[]})");
  const std::string keep = (dir_ / "keep").string();
  answer(tool({"--json", "parking", "--on", "true", "--idle-minutes", "15", "--protect-folder", keep}));
  const std::string saved = R"({"on":true,"idle_minutes":15,"protect_folders":[")" + keep + R"("]})";
  EXPECT_EQ(testing::TempDir::read(dir_ / "data" / "parking.json"), saved);
  EXPECT_EQ(refusal(R"({"operation":"parking","idle_minutes":10})"),
            "Give the idle time from 15 to 1440 minutes, and protected folders as absolute paths.\n");
  EXPECT_EQ(testing::TempDir::read(dir_ / "data" / "parking.json"), saved);
  EXPECT_EQ(refusal(R"({"operation":"parking","wake":"nope"})"),
            "No parked session matches. `lanternwick parking` lists them.\n");
  EXPECT_EQ(refusal(R"({"operation":"session_continue","session_id":"a_b"})"),
            "Lanternwick has no record of that session. Refresh the list, then retry.\n");
  const auto help = tool({"--help"});
  EXPECT_NE(help.out.find("parking"), std::string::npos);
  EXPECT_NE(tool({"sessions", "--help"}).out.find("continue"), std::string::npos);
}

TEST_F(ParkingTool, ARealPassParksAnIdleSessionAndLogsNoSessionId) {
  const fs::path claude = dir_ / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  fs::copy_file(testing::kAgentStandInPath, claude);
  const fs::path home = dir_ / "data" / "homes" / "A";
  const fs::path folder = dir_ / "a";
  fs::create_directories(home);
  fs::create_directories(folder);
  dir_.write("data/homes/A/stand-in-session", "A\n");
  testing::ChildProcess shell({"/bin/sh", "-c",
                               "cd '" + folder.string() + "' && CLAUDE_CONFIG_DIR='" + home.string() + "' '" +
                                   claude.string() + "' </dev/null >/dev/null 2>&1 &"},
                              {});
  shell.wait();
  fs::path status;
  while (status.empty()) {
    std::error_code ec;
    for (fs::directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) status = it->path();
    if (status.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(status.empty());
  const int pid = std::stoi(status.stem().string());
  const uint64_t started = testing::process_started(pid);
  std::string project = folder.string();
  for (char& c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const fs::path transcript = home / "projects" / project / "A.jsonl";
  while (!fs::exists(transcript)) std::this_thread::sleep_for(10ms);
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 16 * 60;
  std::ofstream(status, std::ios::trunc) << R"({"pid":)" << pid << R"(,"sessionId":"A","cwd":")" << folder.string()
                                         << R"(","kind":"interactive","status":"idle","statusUpdatedAt":)"
                                         << since * 1000 << "}";
  fs::last_write_time(transcript, fs::file_time_type::clock::now() - 16min);

  answer(tool({"--json", "parking", "--idle-minutes", "15"}));
  const json::Value parked = answer(tool({"--json", "parking", "--run"}));
  EXPECT_EQ(json::write_value(*parked.find("pass")->find("parked")),
            R"([{"folder":")" + folder.string() + R"(","outcome":"parked","session":"A"}])");
  testing::wait_until_ended(pid, started);
  const std::string logged = log();
  const size_t at = logged.find(R"("event":"session_parked")");
  ASSERT_NE(at, std::string::npos) << logged;
  const std::string line = logged.substr(logged.rfind('\n', at) + 1, logged.find('\n', at) - logged.rfind('\n', at) - 1);
  EXPECT_NE(line.find(R"("outcome":"parked")"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"A\""), std::string::npos) << line;
  EXPECT_EQ(json::write_value(*answer(tool({"--json", "parking"})).find("parked")->items().at(0).find("session")), R"("A")");
}

}  // namespace
}  // namespace lanternwick
