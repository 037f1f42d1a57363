// `lanternwick handovers set on|off`: the switch of open hand-overs, here and through the service;
// and `continue --to-console`, the road that needs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/text.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

TEST_F(Tool, HandoversAreSwitchedOnAndOffHereAndThroughTheService) {
  EXPECT_EQ(json::write_value(answer(tool({"--json", "handovers", "set", "on"}))), R"({"enabled":true})");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(data()) / "orvane-handovers"));
  EXPECT_EQ(tool({"handovers", "set", "maybe"}).exit_code, 2);
  auto owner = serve();
  EXPECT_EQ(json::write_value(answer(tool({"--json", "handovers", "set", "off"}))), R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "orvane-handovers"));
  owner->signal(SIGTERM);
  owner->wait();
  EXPECT_NE(tool({"--help"}).out.find("handovers"), std::string::npos);
}

// With open hand-overs off, an offer to a console is refused, and each way out the refusal names
// works when pasted: the same words without --to-console continue the workflow (here refused for
// its unknown account, not for the switch), and the switch, which follows the sentence on a
// terminal as this tool runs it on this data folder, turns on in a shell that has no lanternwick
// on its PATH. Piped, the refusal is the sentence alone, the one line a script reads.
TEST_F(Tool, AConsoleOfferWhileHandOversAreOffNamesWhatWorks) {
  auto owner = serve();
  const std::vector<std::string> words = {"continue", "wf_0123456789abcdef", "--account", "nobody", "--dir",
                                          dir_.path().string()};
  std::vector<std::string> offered = words;
  offered.push_back("--to-console");
  const auto refused = tool(offered);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Open hand-overs in Orvane is off. Turn it on with lanternwick handovers set on, or continue without "
            "--to-console.\n");
  const auto without = tool(words);
  EXPECT_NE(without.exit_code, 2) << without.err;
  EXPECT_EQ(without.err.find("hand-overs"), std::string::npos) << without.err;

  std::string line;
  for (const std::string& word : args(offered)) line += shell_quote(word) + " ";
  const auto on_terminal = testing::run_child({"/usr/bin/script", "-qec", line, "/dev/null"}, env());
  const std::string switch_on = std::string(testing::kToolPath) + " --data-dir " + data() + " handovers set on";
  EXPECT_NE(on_terminal.out.find("--to-console.\r\n" + switch_on + "\r\n"), std::string::npos) << on_terminal.out;
  std::map<std::string, std::string> shell = env();
  shell["PATH"] = "/usr/bin:/bin";
  ASSERT_EQ(testing::run_child({"/bin/bash", "-c", switch_on}, shell).exit_code, 0) << switch_on;
  EXPECT_EQ(tool(offered).err.find("Open hand-overs in Orvane is off"), std::string::npos);
  owner->signal(SIGTERM);
  owner->wait();
}

}  // namespace
}  // namespace lanternwick
