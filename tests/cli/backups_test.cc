// The backup operations of the tool where backups cannot be: without the running service, and on
// a data folder named by hand.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Tool, BackupsNeedTheServiceAndTheDefaultDataFolder) {
  const std::string add = R"({"operation":"add","label":"One","provider":"claude","kind":"oauth","pool":"default",)"
                          R"("secret":)" + json::write_value(json::Value::string(testing::kClaudeSignIn)) + "}";
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto added = tool({"op", "-"}, add);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string before = file_bytes(data() + "/accounts.json");

  auto now = tool({"op", R"(["backup_now"])"});
  EXPECT_NE(now.exit_code, 0);
  EXPECT_NE(now.err.find("Backups are written by the desktop app or lanternwick serve."), std::string::npos) << now.err;

  auto restore = tool({"op", R"({"operation":"restore_backup","file":"lanternwick-backup-1.json"})"});
  EXPECT_NE(restore.exit_code, 0);
  EXPECT_NE(restore.err.find("Backups belong to the default data folder; this data folder has none."), std::string::npos)
      << restore.err;

  const json::Value listed = answer(tool({"op", R"(["backups"])"}));
  EXPECT_TRUE(listed.find("directory")->is_null());
  EXPECT_FALSE(listed.find("enabled")->as_bool());
  EXPECT_TRUE(listed.find("backups")->items().empty());
  EXPECT_EQ(file_bytes(data() + "/accounts.json"), before);
}

}  // namespace
}  // namespace lanternwick
