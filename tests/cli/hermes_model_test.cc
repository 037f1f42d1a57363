// Hermes's model operations through the real tool and its executor, with only the stand-in
// `hermes` to be found (a program folder of the test's own) and a home of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class HermesModelTool : public testing::Tool {
 protected:
  HermesModelTool() {
    use_only_stand_ins({"hermes"});
    fs::create_directories(dir_ / "home");
  }
  // The stand-in keeps its files in the folder above its own.
  std::string recorded_argv() const { return testing::TempDir::read(dir_ / "hermes-argv"); }
};

TEST_F(HermesModelTool, ReadsThenSetsTheProvider) {
  dir_.write("hermes-answer", R"({"provider":"openrouter","default":"default","base_url":"https://openrouter.ai/api/v1/"})");
  const json::Value report = op(R"({"operation":"hermes_model"})");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(json::write_value(*report.find("model")), R"("default")");
  EXPECT_EQ(json::write_value(*report.find("base_url")), R"("https://openrouter.ai/api/v1")");
  EXPECT_EQ(json::write_value(*report.find("installed")), "true");

  const json::Value changed = op(R"({"operation":"hermes_set_model","provider":" nous "})");
  ASSERT_TRUE(changed.is_object());
  EXPECT_EQ(recorded_argv(), "config\nget\nmodel\n--json\n--\n"
                             "config\nset\nmodel.provider\nnous\n--\n"
                             "config\nget\nmodel\n--json\n--\n");

  EXPECT_EQ(refusal(R"({"operation":"hermes_set_model","provider":"Nous"})"),
            "A Hermes provider is an id such as openrouter, anthropic or nous (lowercase letters, digits and - . _ :).\n");
}

}  // namespace
}  // namespace lanternwick
