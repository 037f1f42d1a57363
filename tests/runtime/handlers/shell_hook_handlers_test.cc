// The terminal hook in the running service: applying it, the person's switch, the panel's status
// and the notice of a first install, on real start-up files in a temporary home.
#include "runtime/handlers/shell_hook_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_state.h"
#include "platform/process_facts.h"
#include "tests/support/build_paths.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class ShellHookService : public StoreTest {
 protected:
  void SetUp() override {
    folder_ = dir_ / "data";
    open();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "project");
    project_ = fs::canonical(dir_ / "project").string();
    const Status changed = change([&](Snapshot& s) {
                  Organization acme;
                  acme.id = id(1);
                  acme.created_at = 1;
                  acme.name = "Acme";
                  s.organizations.push_back(acme);
                  Project team = group("team", project_);
                  team.name = "Backend";
                  team.organizations = {id(1)};
                  s.projects.push_back(team);
                });
    ASSERT_TRUE(changed.ok()) << changed.message();
    ASSERT_TRUE(ensure_private_dir((folder_ / "shell").string()).ok());
    ASSERT_TRUE(write_private_file((folder_ / "shell" / "map.json").string(),
                                   R"({"version":1,"rows":[{"folder":")" + project_ +
                                       R"(","pool":"team","context":"org:o1","claude":true,"codex":true}]})")
                    .ok());
    runtime_ = std::make_shared<RuntimeState>(store_, folder_);
  }

  ShellHookContext context() const {
    ShellHookContext c;
    c.home = (dir_ / "home").string();
    c.shell = "zsh";
    c.cli = kToolPath;
    c.uid = platform::real_user_id();
    return c;
  }
  fs::path zshrc() const { return dir_ / "home" / ".zshrc"; }
  std::string status_text() { return json::write_value(run_shell_hook_ipc(*runtime_)); }
  std::string member(const json::Value& value, const char* key) { return json::write_value(*value.find(key)); }

  std::string project_;
  std::shared_ptr<RuntimeState> runtime_;
};

TEST_F(ShellHookService, ACopyThatIsNotInstalledChangesNoTerminalSettings) {
  apply_shell_hooks(*runtime_, true);
  EXPECT_EQ(runtime_->shell_hook_wanted(), true);
  EXPECT_FALSE(fs::exists(zshrc()));
  EXPECT_FALSE(fs::exists(folder_ / kShellHookStateFile));

  auto refused = set_shell_hook(*runtime_, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Only the installed app changes terminal settings.");
  EXPECT_FALSE(fs::exists(folder_ / kShellHookChoiceFile));

  const json::Value status = run_shell_hook_ipc(*runtime_);
  EXPECT_EQ(member(status, "can_change"), "false");
  EXPECT_EQ(member(status, "map"), R"("ok")");
  EXPECT_EQ(member(status, "hook"), R"("default_on")");
  EXPECT_EQ(member(status, "organizations"), R"(["Acme"])");
  EXPECT_EQ(member(status, "unmapped"), "[]");
  std::vector<std::string> keys;
  for (const json::Member& m : status.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"can_change", "choice", "codex_organizations", "files", "home", "hook",
                                            "map", "organizations", "unmapped"}));

  // A notice in the state file is not shown without a context.
  ShellHookState state;
  state.notice_pending = ShellHookNotice{"Acme", "Backend"};
  write_shell_hook_state(folder_.string(), state);
  EXPECT_EQ(shell_hook_notice_state(*runtime_), std::nullopt);
  // Acknowledging removes it all the same: the context plays no part there.
  acknowledge_shell_hook_notice(*runtime_);
  EXPECT_EQ(read_shell_hook_state(folder_.string()).notice_pending, std::nullopt);
}

TEST_F(ShellHookService, AFirstInstallNamesTheGroupAndTheSwitchTakesTheHookOut) {
  runtime_->set_shell_hook_context(context());
  apply_shell_hooks(*runtime_, true);
  const std::string block = TempDir::read(zshrc());
  EXPECT_EQ(block.rfind("# >>> Orvane Lanternwick", 0), 0u) << block;
  EXPECT_EQ(block.substr(block.size() - 29), "# <<< Orvane Lanternwick <<<\n");
  const ShellHookState state = read_shell_hook_state(folder_.string());
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].state, HookOutcome::written);
  EXPECT_TRUE(state.files[0].created);
  auto notice = shell_hook_notice_state(*runtime_);
  ASSERT_TRUE(notice);
  EXPECT_EQ(json::write_value(*notice), R"({"organization":"Acme","group":"Backend"})");

  acknowledge_shell_hook_notice(*runtime_);
  EXPECT_EQ(shell_hook_notice_state(*runtime_), std::nullopt);
  // The hook is already current: no first install, no new notice.
  apply_shell_hooks(*runtime_, true);
  EXPECT_EQ(shell_hook_notice_state(*runtime_), std::nullopt);

  auto off = set_shell_hook(*runtime_, false);
  ASSERT_TRUE(off.ok()) << off.message();
  EXPECT_EQ(TempDir::read(folder_ / kShellHookChoiceFile), "off\n");
  EXPECT_FALSE(fs::exists(zshrc()));
  EXPECT_EQ(member(*off, "hook"), R"("off")");
  EXPECT_EQ(member(*off, "choice"), R"("off")");
  EXPECT_EQ(member(*off, "can_change"), "true");

  // With the choice off the service's own apply keeps the hook out.
  apply_shell_hooks(*runtime_, true);
  EXPECT_FALSE(fs::exists(zshrc()));

  auto on = set_shell_hook(*runtime_, true);
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_EQ(TempDir::read(zshrc()), block);
  EXPECT_EQ(member(*on, "hook"), R"("on")");
  // Switching on by hand never leaves a notice.
  EXPECT_EQ(shell_hook_notice_state(*runtime_), std::nullopt);
}

TEST_F(ShellHookService, AStoredChoiceOnLeavesNoNotice) {
  ASSERT_TRUE(write_shell_hook_flag(folder_.string(), true).ok());
  runtime_->set_shell_hook_context(context());
  apply_shell_hooks(*runtime_, true);
  EXPECT_TRUE(fs::exists(zshrc()));
  EXPECT_EQ(shell_hook_notice_state(*runtime_), std::nullopt);
}

}  // namespace
}  // namespace lanternwick::testing
