// The hand-over launch of a Kimi Code account: the workflow's MCP server joins the account's
// "mcp.json" without losing what else it holds, the launch record continues the workflow, and the
// account's one launch folder refuses a second start while the first holds it.
#include "runtime/handlers/kimi_launch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/kimi_accounts.h"
#include "core/sessions/launch_records.h"
#include "tests/support/build_paths.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class KimiLaunchTest : public testing::StoreTest {
 protected:
  // A stored Kimi Code account whose home holds a sign-in; answers the home.
  fs::path add_signed_in_account() {
    EXPECT_TRUE(add_kimi_account(*store_, testing::id(1), "work", "global", std::nullopt, std::nullopt).ok());
    const fs::path home = dir_ / "kimi" / testing::id(1);
    fs::create_directories(home / "credentials");
    std::ofstream(home / "credentials" / "kimi-code-env-1.json") << R"({"access_token":"t","expires_at":1})";
    return home;
  }
};

// The script's PATH line.
std::string path_line(const std::string& script) {
  const size_t at = script.find("\nexport PATH=");
  if (at == std::string::npos) return {};
  return script.substr(at + 1, script.find('\n', at + 1) - at - 1);
}

std::optional<std::vector<std::string>> login_tools() { return std::vector<std::string>{"/login/tools"}; }

TEST_F(KimiLaunchTest, KimiHandOverSetsTheMcpServerAndContinuesTheWorkflow) {
  clock_.set_unix_secs(std::time(nullptr));  // launch markers are judged by their file times
  open();
  const fs::path home = add_signed_in_account();
  std::ofstream(home / "mcp.json") << R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})";
  testing::TempDir project;
  const std::string path = std::string(testing::kStandInsDir) + ":/usr/bin:/bin";
  KimiLaunchContext context{dir_.path(), store_.get(), {}, [&](const char* name) -> std::optional<std::string> {
                              if (std::string_view(name) == "PATH") return path;
                              return std::nullopt;
                            }};
  context.login_path = login_tools;
  LaunchScope scope;
  scope.launched_by.by = "ci-bot";
  context.scope = &scope;
  const KimiHandOver hand_over{"wf-1", "ho-1", "codex", "lanternwick", {"mcp"}};

  auto launched = kimi_launch_command(context, testing::id(1), project.path().string(), hand_over, true, true);
  ASSERT_TRUE(launched.ok()) << launched.message();
  EXPECT_EQ(launched->find("account")->as_string(), "work");

  auto mcp = json::read_strict(testing::TempDir::read(home / "mcp.json"));
  ASSERT_TRUE(mcp.ok());
  EXPECT_EQ(mcp->find("theme")->as_string(), "dark");
  const json::Value* servers = mcp->find("mcpServers");
  EXPECT_NE(servers->find("other"), nullptr);
  EXPECT_EQ(servers->find("brindlepost")->find("command")->as_string(), "lanternwick");

  const fs::path launch_folder = dir_ / "kimi" / "sessions" / testing::id(1);
  auto session = json::read_strict(testing::TempDir::read(launch_folder / ".session.json"));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->find("continues")->as_string(), "wf-1");
  EXPECT_EQ(session->find("provider")->as_string(), "kimi");
  auto record = read_launch_record(dir_.path(), session->find("launch_id")->as_string());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->find("continues")->as_string(), "wf-1");
  EXPECT_EQ(json::write_value(*record->find("launched_by")->find("by")), R"("ci-bot")");
  ASSERT_TRUE(scope.started.has_value()) << "the operation's scope learns the launch";
  EXPECT_EQ(scope.started->first, session->find("launch_id")->as_string());
  const std::string script = testing::TempDir::read(launched->find("script")->as_string());
  EXPECT_NE(script.find("'-p'"), std::string::npos);
  EXPECT_NE(script.find("exec '" + std::string(testing::kStandInsDir) + "/kimi' '-c' '--auto'"), std::string::npos)
      << script;
  EXPECT_NE(path_line(script).find(":/login/tools"), std::string::npos) << script;
  // A first turn that fails stops the session with the hand-over notice every agent's script gives.
  EXPECT_NE(script.find("if ! '" + std::string(testing::kStandInsDir) + "/kimi' '-p' "), std::string::npos) << script;
  EXPECT_NE(script.find("The first turn did not finish, so the handoff may not have been accepted. Nothing was "
                        "resumed; run lanternwick continue again or open the workflow by hand."),
            std::string::npos)
      << script;

  // The caller holds the handed-over folder: a second start is refused.
  auto again = kimi_launch_command(context, testing::id(1), project.path().string(), hand_over, true, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), kimi_message::kSessionRuns);
}

// A folder of a group in an organization runs its sessions in that organization's context; the
// script's PATH carries the person's login-shell folders; the operation's launch scope names who
// started it and learns the launch.
TEST_F(KimiLaunchTest, KimiLaunchInAnOrganizationsFolderCarriesItsContext) {
  clock_.set_unix_secs(std::time(nullptr));
  open();
  add_signed_in_account();
  testing::TempDir project;
  const std::string folder = fs::canonical(project.path()).string();
  Status changed = change([&](Snapshot& s) {
                Organization organization;
                organization.id = testing::id(900);
                organization.name = "Seven";
                organization.created_at = 1;
                s.organizations.push_back(organization);
                Project group = testing::group("team", folder);
                group.organizations = {testing::id(900)};
                s.projects.push_back(group);
              });
  ASSERT_TRUE(changed.ok()) << changed.message();
  const std::string path = std::string(testing::kStandInsDir) + ":/usr/bin:/bin";
  KimiLaunchContext context{dir_.path(), store_.get(), {}, [&](const char* name) -> std::optional<std::string> {
                              if (std::string_view(name) == "PATH") return path;
                              if (std::string_view(name) == "LANTERNWICK_TERMINAL") return std::string("/bin/true");
                              return std::nullopt;
                            }};
  context.login_path = login_tools;
  LaunchScope scope;
  scope.launched_by.by = "ci-bot";
  context.scope = &scope;
  auto launched = kimi_launch(context, testing::id(1), folder);
  ASSERT_TRUE(launched.ok()) << launched.message();
  const fs::path launch_folder = dir_ / "kimi" / "sessions" / testing::id(1);
  auto session = json::read_strict(testing::TempDir::read(launch_folder / ".session.json"));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(json::write_value(*session->find("launched_by")->find("by")), R"("ci-bot")");
  ASSERT_TRUE(scope.started.has_value()) << "the operation's scope learns the launch";
  EXPECT_EQ(scope.started->first, session->find("launch_id")->as_string());
  EXPECT_EQ(session->find("context")->as_string(), "org:" + testing::id(900));
  const std::string script = testing::TempDir::read(launch_folder / "launch.command");
  EXPECT_NE(script.find("export LANTERNWICK_CONTEXT='org:" + testing::id(900) + "'"), std::string::npos);
  EXPECT_NE(path_line(script).find(":/login/tools"), std::string::npos) << script;
}

// A project folder whose real path is no UTF-8 cannot stand in the launch's records as JSON text:
// the launch is refused before it writes any of them.
TEST_F(KimiLaunchTest, KimiLaunchRefusesAProjectFolderWhosePathIsNoUtf8) {
  clock_.set_unix_secs(std::time(nullptr));
  open();
  add_signed_in_account();
  testing::TempDir projects;
  const fs::path named = projects / "p\xff";
  fs::create_directories(named);
  fs::create_directory_symlink(named, projects / "wd");
  const std::string path = std::string(testing::kStandInsDir) + ":/usr/bin:/bin";
  KimiLaunchContext context{dir_.path(), store_.get(), {}, [&](const char* name) -> std::optional<std::string> {
                              if (std::string_view(name) == "PATH") return path;
                              if (std::string_view(name) == "LANTERNWICK_TERMINAL") return std::string("/bin/true");
                              return std::nullopt;
                            }};
  for (const fs::path& folder : {named, projects / "wd"}) {
    auto launched = kimi_launch(context, testing::id(1), folder.string());
    ASSERT_FALSE(launched.ok()) << folder;
    EXPECT_EQ(launched.message(), "Choose an existing project directory.") << folder;
  }
  const fs::path launch_folder = dir_ / "kimi" / "sessions" / testing::id(1);
  EXPECT_FALSE(fs::exists(launch_folder / ".session.json"));
  EXPECT_FALSE(fs::exists(dir_ / "launches") && !fs::is_empty(dir_ / "launches"));
}

}  // namespace
}  // namespace lanternwick
