// The duty officer and the closing of a session copy through the tool: the report of a fresh
// folder, a refused change, the saved settings, and the copy refusal of a session that does not
// run twice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json/json_writer.h"
#include "tests/support/build_paths.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

class DutyTool : public Tool {
 protected:
  DutyTool() {
    extra_env_["CLAUDE_CONFIG_DIR"] = (dir_ / "home" / ".claude").string();
    extra_env_["LANTERNWICK_PROTECTED_REGISTRY"] = (dir_ / "registry" / "registry.json").string();
  }
};

TEST_F(DutyTool, ReportChangesAndCopyRefusal) {
  const json::Value report = answer(tool({"--json", "duty"}));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(json::write_value(*report.find("settings")),
            R"({"idle_minutes":60,"max_age_hours":4,"on":true,"stuck_minutes":45,"waiting_minutes":60})");
  EXPECT_EQ(json::write_value(*report.find("due")), "[]");
  EXPECT_EQ(json::write_value(*report.find("supported")), "true");
  EXPECT_EQ(refusal(R"({"operation":"duty","stuck_minutes":9})"),
            "Give the duty officer's limits in range: stuck, waiting and idle minutes from 10 to 1440, maximum age "
            "hours from 1 to 72.\n");
  answer(tool({"--json", "duty", "--on", "false"}));
  EXPECT_EQ(testing::TempDir::read(dir_ / "data" / "duty.json"),
            R"({"on":false,"stuck_minutes":45,"waiting_minutes":60,"idle_minutes":60,"max_age_hours":4})");
  EXPECT_EQ(refusal(R"({"operation":"session_close_copy","session_id":"S"})"),
            "That session no longer runs in two processes. Refresh to see it now.\n");
  const std::string help = tool({"--help"}).out;
  EXPECT_NE(help.find("duty"), std::string::npos);
  EXPECT_NE(help.find("session-close-copy"), std::string::npos);
}

// The window's command, carried by the page host to the command table: the same refusal.
TEST_F(DutyTool, TheWindowsCloseCopyCommandAnswersAlike) {
  extra_env_["PATH"] = std::filesystem::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin";
  testing::ChildProcess host({testing::kPageHostPath, data()}, env());
  while (host.out_so_far().find("/\n") == std::string::npos) {
    ASSERT_FALSE(host.wait(std::chrono::milliseconds(10))) << host.err_so_far();
  }
  const std::string out = host.out_so_far();
  std::string url = out.substr(out.find("page host ") + 10);
  url = url.substr(0, url.find('\n'));
  const testing::ChildResult posted = testing::run_child(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.request\n"
       "request = urllib.request.Request(sys.argv[1] + 'call', data=sys.argv[2].encode(),\n"
       "                                 headers={'content-type': 'application/json'})\n"
       "print(urllib.request.urlopen(request).read().decode())\n",
       url, R"({"command":"session_close_copy","args":{"sessionId":"S","pid":null}})"},
      {});
  EXPECT_EQ(posted.out,
            "{\"ok\":false,\"error\":\"That session no longer runs in two processes. Refresh to see it now.\"}\n")
      << posted.err;
  host.close_stdin();
  EXPECT_TRUE(host.wait(testing::kServeEndWait));
}

}  // namespace
}  // namespace lanternwick
