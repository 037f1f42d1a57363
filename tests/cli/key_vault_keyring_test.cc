// A key taken from the Brindlepost vault into a real Secret Service: the plan, each step run under
// the stand-in vault by the built tool, and the record, as the window's command runs them. The key
// reaches the native store and no file, log line or argument list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/json/json_writer.h"
#include "core/agents/brindlepost_tool.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/brindlepost_stand_in.h"

namespace lanternwick {
namespace {

using testing::all_files;
using testing::BrindlepostStandIn;
using testing::Tool;

// Whether every object in `value` has its members in ascending byte order, as answers do.
bool in_key_order(const json::Value& value) {
  if (value.is_array()) return std::all_of(value.items().begin(), value.items().end(), in_key_order);
  if (!value.is_object()) return true;
  const json::Value::Members& members = value.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if ((i > 0 && !(members[i - 1].key < members[i].key)) || !in_key_order(members[i].value)) return false;
  }
  return true;
}

TEST_F(Tool, VaultKeyGoesIntoTheNativeStore) {
  BrindlepostStandIn vault(dir_.path());
  extra_env_["LANTERNWICK_BRINDLEPOST_BIN"] = vault.program();
  ASSERT_EQ(tool({"vault", "use", "native"}).exit_code, 0);
  // The tool the vault starts, with this test's home and log folder.
  const std::filesystem::path saver = dir_.write(
      "lanternwick", "#!/bin/sh\nHOME='" + (dir_ / "home").string() + "' LANTERNWICK_LOG_DIR='" +
                         (dir_ / "log").string() + "' exec '" + testing::kToolPath + "' \"$@\"\n");
  std::filesystem::permissions(saver, std::filesystem::perms::owner_all);

  const json::Value plan =
      answer(tool({"op", R"({"operation":"brindlepost_key_plan","request":{"slot":"team-a/prod/ANTHROPIC_API_KEY",)"
                         R"("to":"both"}})"}));
  ASSERT_TRUE(plan.is_object());
  EXPECT_TRUE(in_key_order(plan)) << json::write_value(plan);
  std::string targets;
  for (const json::Value& step : plan.find("steps")->items()) {
    std::vector<std::string> args;
    for (const json::Value& arg : step.find("args")->items()) args.push_back(arg.as_string());
    auto saved = run_brindlepost_secret({{plan.find("engine")->as_string(), plan.find("python")->as_string()},
                                         {"team-a", "prod", "ANTHROPIC_API_KEY"},
                                         saver.string(),
                                         data(),
                                         args});
    ASSERT_TRUE(saved.ok()) << saved.message();
    if (step.find("target")->as_string() == "account") {
      targets += R"({"kind":"account","account_id":")" + saved->find("id")->as_string() + R"("},)";
    }
  }
  targets += R"({"kind":"anthropic","name":"team-a"})";
  const json::Value recorded = answer(tool(
      {"op", R"({"operation":"brindlepost_key_record","slot":"team-a/prod/ANTHROPIC_API_KEY","targets":[)" + targets + "]}"}));
  EXPECT_EQ(recorded.find("targets")->items().size(), 2u);
  EXPECT_TRUE(in_key_order(recorded)) << json::write_value(recorded);
  const json::Value listed = answer(tool({"op", R"(["brindlepost_keys"])"}));
  EXPECT_EQ(listed.find("keys")->items().at(0).find("added")->items().size(), 2u) << json::write_value(listed);
  EXPECT_TRUE(in_key_order(listed)) << json::write_value(listed);

  const auto piped = tool({"agents", "anthropic", "key", "team-a", "--to-pipe"});
  EXPECT_EQ(piped.out, "sk-ant-api03-standin-team-a-prod\n") << piped.err;
  EXPECT_EQ(all_files(data()).find("sk-ant"), std::string::npos);
  EXPECT_EQ(log().find("sk-ant"), std::string::npos);
  EXPECT_EQ(vault.recorded_argv().find("sk-ant"), std::string::npos);
  EXPECT_NE(log().find("brindlepost_key"), std::string::npos) << log();
}

}  // namespace
}  // namespace lanternwick
