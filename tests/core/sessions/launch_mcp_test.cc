#include "core/sessions/launch_mcp.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

LaunchMcpRequest request_in(const TempDir& home, bool codex, bool read_only) {
  LaunchMcpRequest request;
  request.tool_path = "/usr/bin/lanternwick";
  request.data_dir = "/data";
  request.home = home.path();
  request.codex = codex;
  request.session = "s'1";
  request.read_only = read_only;
  request.extra = {{"brindlepost", "/opt/bp", {"serve"}}, {"orvane", "/opt/orvane", {}}};
  return request;
}

TEST(LaunchMcp, ClaudeFileAndCodexTextListTheLaunchsServers) {
  TempDir home;
  Result<LaunchMcp> claude = build_launch_mcp(request_in(home, false, false));
  ASSERT_TRUE(claude.ok()) << claude.message();
  ASSERT_EQ(std::get<fs::path>(*claude), home / kLaunchMcpFileName);
  EXPECT_EQ(TempDir::read(home / kLaunchMcpFileName),
            R"({"mcpServers":{"brindlepost":{"args":["serve"],"command":"/opt/bp","type":"stdio"},)"
            R"("lanternwick":{"args":["--data-dir","/data","mcp"],"command":"/usr/bin/lanternwick",)"
            R"("env":{"LANTERNWICK_SESSION":"s'1"},"type":"stdio"},)"
            R"("orvane":{"args":[],"command":"/opt/orvane","type":"stdio"}}})");

  TempDir codex_home;
  Result<LaunchMcp> codex = build_launch_mcp(request_in(codex_home, true, true));
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(std::get<CodexMcpText>(*codex).text,
            "\n[mcp_servers.lanternwick]\ncommand = \"/usr/bin/lanternwick\"\n"
            "args = [\"--data-dir\", \"/data\", \"mcp\", \"--read-only\"]\n"
            "env = { LANTERNWICK_SESSION = \"s'1\" }\n"
            "\n[mcp_servers.brindlepost]\ncommand = \"/opt/bp\"\nargs = [\"serve\"]\n"
            "\n[mcp_servers.orvane]\ncommand = \"/opt/orvane\"\nargs = []\n");
  EXPECT_FALSE(fs::exists(codex_home / kLaunchMcpFileName));

  LaunchMcpRequest none = request_in(home, false, true);
  none.tool_path.reset();
  none.extra.clear();
  fs::remove(home / kLaunchMcpFileName);
  Result<LaunchMcp> nothing = build_launch_mcp(none);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*nothing));
  EXPECT_FALSE(fs::exists(home / kLaunchMcpFileName));
}

TEST(LaunchMcp, ProfileNarrowsTheClaudeFile) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path work = dir / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  dir.write(".claude.json", R"({"mcpServers":{"context7":{"command":"npx","env":{"K":"secret"}}}})");
  dir.write("work/.mcp.json", R"({"mcpServers":{"local-lifecycle":{"command":"/opt/ll"}}})");
  const auto env = testing::env_with({{"HOME", dir.path().string()}});
  LaunchMcpRequest request;
  request.tool_path = "/usr/bin/lanternwick";
  request.data_dir = (dir / "data").string();
  request.home = home;
  request.extra = {{"orvane", "/opt/orvane", {}}};
  Result<LaunchMcp> built = build_launch_mcp(request);
  ASSERT_TRUE(built.ok());
  const std::string before = TempDir::read(home / kLaunchMcpFileName);

  for (const auto& [codex, profile, message] :
       {std::tuple{true, "coder", launch_mcp_message::kCodexProfile},
        std::tuple{false, "Coder", "Unknown MCP profile. Use one of: judge, writer, coder, pm, support, lead."}}) {
    Result<NarrowedMcp> refused = apply_mcp_profile(request.data_dir, *built, profile, home, codex, work, env);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), message);
    EXPECT_EQ(TempDir::read(home / kLaunchMcpFileName), before);
  }

  Result<NarrowedMcp> coder = apply_mcp_profile(request.data_dir, *built, "coder", home, false, work, env);
  ASSERT_TRUE(coder.ok()) << coder.message();
  EXPECT_EQ(coder->file, home / kLaunchMcpFileName);
  EXPECT_EQ(TempDir::read(home / kLaunchMcpFileName),
            R"({"mcpServers":{"context7":{"args":[],"command":"npx","type":"stdio"},)"
            R"("orvane":{"args":[],"command":"/opt/orvane","type":"stdio"}}})");
  EXPECT_EQ(json::write_value(*coder->report.find("missing")), R"(["brindlepost"])");

  Result<NarrowedMcp> lead = apply_mcp_profile(request.data_dir, *built, "lead", home, false, work, env);
  ASSERT_TRUE(lead.ok()) << lead.message();
  EXPECT_NE(TempDir::read(home / kLaunchMcpFileName).find("local-lifecycle"), std::string::npos);
}

TEST(LaunchMcp, PersonConfigurationsAreReadOnlyWhenTheyCanMatter) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  LaunchMcpRequest request;
  request.data_dir = (dir / "data").string();
  request.home = home;
  request.extra = {{"orvane", "/opt/orvane", {}}};
  Result<LaunchMcp> built = build_launch_mcp(request);
  ASSERT_TRUE(built.ok());
  const LaunchMcp* with_run = &*built;
  const LaunchMcp without_run;

  // Whether the person's folders were looked up stands for whether their configurations were read.
  for (const auto& [outcome, profile, reads] : {std::tuple{with_run, "writer", false},
                                                std::tuple{with_run, "coder", true},
                                                std::tuple{&without_run, "judge", false},
                                                std::tuple{&without_run, "writer", true}}) {
    bool looked_up = false;
    const platform::EnvLookup env = [&](const char*) -> std::optional<std::string> {
      looked_up = true;
      return std::nullopt;
    };
    Result<NarrowedMcp> narrowed = apply_mcp_profile(request.data_dir, *outcome, profile, home, false, dir.path(), env);
    ASSERT_TRUE(narrowed.ok()) << narrowed.message();
    EXPECT_EQ(looked_up, reads) << profile;
  }
}

}  // namespace
}  // namespace lanternwick
