// `lanternwick inbox` and `lanternwick feed set` run by the tool itself (no service): the inbox's
// secret comes from standard input only and stays out of the arguments, the file and the log.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Tool, InboxSecretComesFromStandardInputOnly) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto saved = tool({"--json", "inbox", "set", "--origin", "HTTP://127.0.0.1:9/", "--client-id", "c"}, "s3cret-value\n");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(json::write_value(answer(saved)),
            R"({"origin":"http://127.0.0.1:9","saved":true,"saved_at":)" +
                json::write_value(*answer(saved).find("saved_at")) + "}");
  EXPECT_EQ(read_file(std::filesystem::path(data()) / "inbox.json").find("s3cret-value"), std::string::npos);

  auto in_argv = tool({"op", R"({"operation":"inbox_set","origin":"http://127.0.0.1:9","client_id":"c","secret":"x"})"});
  EXPECT_EQ(in_argv.exit_code, 1);

  auto status = tool({"--json", "op", R"({"operation":"inbox_status"})"});
  EXPECT_EQ(json::write_value(*answer(status).find("saved")), "true");
  EXPECT_EQ(json::write_value(answer(tool({"--json", "inbox", "remove"}))), R"({"removed":true})");
  EXPECT_EQ(json::write_value(answer(tool({"--json", "inbox", "remove"}))), R"({"removed":false})");
  EXPECT_EQ(log().find("s3cret-value"), std::string::npos);
}

TEST_F(Tool, FeedSetKeepsABorrowerKeyAndRefusesAShortOne) {
  const std::string key = std::string(42, 'B') + "E=";
  auto kept = tool({"--json", "feed", "set", "--borrower-add", key});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(json::write_value(*answer(kept).find("changed")), "true");
  const std::string file = read_file(std::filesystem::path(data()) / "balancing.json");
  EXPECT_NE(file.find(R"("machine_feed":{)"), std::string::npos);
  EXPECT_NE(file.find(key), std::string::npos);

  auto refused = tool({"feed", "set", "--borrower-add", std::string(43, 'B')});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "That is not a machine's key. Give the key lanternwick settings signer printed on the machine that "
            "delegates.\n");
  auto help = tool({"--help"});
  EXPECT_NE(help.out.find("feed"), std::string::npos);
  EXPECT_NE(help.out.find("inbox"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
