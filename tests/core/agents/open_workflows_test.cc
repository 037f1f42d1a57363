// The key vault's open workflows, read from the stand-in vault in the mode the test writes.
#include "core/agents/open_workflows.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_writer.h"
#include "core/agents/brindlepost_tool.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::BrindlepostStandIn;
using testing::TempDir;

TEST(OpenWorkflows, GivesTheListedElementsInOrder) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  vault.set("workflows.json", R"( {"workflows":[{"workflowId":"wf_1"},7,null],"more":1} )");
  auto listed = list_open_workflows(vault.program());
  ASSERT_TRUE(listed.ok()) << listed.message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(json::write_value((*listed)[0]), R"({"workflowId":"wf_1"})");
  EXPECT_TRUE((*listed)[2].is_null());
  EXPECT_EQ(TempDir::read(vault.home() / "argv-log"), "full workflow list --status open --json\n");

  vault.set("workflows.json", R"({"workflows":[]})");
  ASSERT_TRUE(list_open_workflows(vault.program()).ok());
  EXPECT_TRUE(list_open_workflows(vault.program())->empty());
}

TEST(OpenWorkflows, RefusesWhatItCannotRead) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  const struct {
    std::string answer;
    std::string mode;
    std::string message;
  } cases[] = {
      {R"({"items":[]})", "", workflow_message::kUnreadable},
      {R"([{"workflowId":"wf_1"}])", "", workflow_message::kUnreadable},
      {R"({"workflows":{}})", "", workflow_message::kUnreadable},
      {"{\"workflows\":[]}\nlog text\n", "", workflow_message::kUnreadable},
      {"", "nonjson", workflow_message::kUnreadable},
      {"", "exit1", std::string(workflow_message::kReadRefused) + " store locked"},
  };
  for (const auto& c : cases) {
    vault.set("workflows.json", c.answer);
    vault.set("list-mode", c.mode);
    EXPECT_EQ(list_open_workflows(vault.program()).message(), c.message) << c.answer << c.mode;
  }
  vault.set("list-mode", "hang");
  EXPECT_EQ(list_open_workflows(vault.program(), 1s, 100ms).message(), workflow_message::kNoAnswer);
  EXPECT_EQ(list_open_workflows((dir / "absent").string()).message(), kBrindlepostBinaryMissing);
}

}  // namespace
}  // namespace lanternwick
