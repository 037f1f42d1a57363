#include "runtime/handlers/continue_checks.h"

#include <gtest/gtest.h>

#include "core/accounts/account_selection.h"
#include "core/agents/agent_settings.h"
#include "core/agents/agent_settings_changes.h"
#include "core/agents/brindlepost_workflows.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kWorkflow[] = "wf_0123456789abcdef";

class ContinueWithAgent : public StoreTest {
 protected:
  void SetUp() override {
    open();
    root_ = fs::canonical(work_.path());
    fs::create_directories(root_ / "project");
    fs::create_directory_symlink(root_ / "project", root_ / "link");
    const Status changed = change([](Snapshot& s) {
      s.accounts = {account(1), account(2, "default", Provider::codex)};
      s.kimi_accounts.push_back(KimiAccount{id(3), "Moon", "global", 5, std::nullopt, std::nullopt, std::nullopt});
    });
    ASSERT_TRUE(changed.ok()) << changed.message();
  }
  // The folder's canonical path, or the message of the first check that refused.
  std::string check(const std::string& target, const std::string& workflow, const std::string& folder) {
    Result<fs::path> answer = continue_with_agent(*store_, dir_.path(), workflow, target, folder);
    return answer.ok() ? answer->string() : answer.message();
  }
  TempDir work_;
  fs::path root_;
};

TEST_F(ContinueWithAgent, SwitchedOffAgentsComeFirstThenTheWorkflowIdThenTheFolder) {
  const AgentSettings settings{std::nullopt, {"codex", "hermes", "kimi-code"}};
  ASSERT_TRUE(write_agent_settings(dir_.path().string(), settings).ok());
  const std::string project = (root_ / "project").string(), link = (root_ / "link").string();
  const std::string disabled = agent_settings_message::kDisabled;
  const struct {
    std::string target, workflow, folder, expected;
  } cases[] = {
      {id(2), kWorkflow, project, disabled},
      {id(2), "wf_0123456789ABCDEF", project, disabled},  // the agent is named before the id's form
      {"hermes", kWorkflow, project, disabled},
      {id(3), kWorkflow, project, disabled},
      {id(1), kWorkflow, link, project},  // Claude Code stays on; the canonical folder
      {"opencode", kWorkflow, project, project},
      {id(1), "wf_0123456789ABCDEF", project, workflow_message::kNotWorkflowId},
      {id(1), "wf_0123456789abcde", project, workflow_message::kNotWorkflowId},
      {"nobody", "wf_0123456789ABCDEF", project, workflow_message::kNotWorkflowId},
      {"nobody", kWorkflow, (root_ / "gone").string(), continue_message::kChooseFolder},
      {"nobody", kWorkflow, link, project},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.target, c.workflow, c.folder), c.expected) << c.target << " " << c.workflow << " " << c.folder;
  }
}

// Settings that cannot be read refuse every target with an agent; one without an agent does not
// need them.
TEST_F(ContinueWithAgent, UnreadableSettingsRefuseOnlyTargetsWithAnAgent) {
  fs::permissions(dir_.write(kAgentSettingsFileName, "{not json"), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const std::string project = (root_ / "project").string();
  EXPECT_EQ(check(id(1), kWorkflow, project), kAgentSettingsUnreadable);
  EXPECT_EQ(check("opencode", kWorkflow, project), kAgentSettingsUnreadable);
  EXPECT_EQ(check("nobody", kWorkflow, project), project);
}

// Only a target that spends tokens is refused, and only for a folder in a subscriptions-only
// group.
TEST_F(ContinueWithAgent, TokenSpendingTargetsAreRefusedInSubscriptionsOnlyGroups) {
  const Status changed = change([&](Snapshot& s) {
    s.accounts.push_back(account(4, "default", Provider::codex, AccountKind::api_key));
    s.projects = {group("calm", (root_ / "project").string())};
    s.subscriptions_only = {"calm"};
  });
  ASSERT_TRUE(changed.ok()) << changed.message();
  const std::string inside = (root_ / "project" / "src").string(), outside = (root_ / "elsewhere").string();
  const struct {
    std::string target, folder;
    bool refused;
  } cases[] = {
      {"hermes", inside, true},   {"opencode", inside, true}, {id(4), inside, true},
      {"hermes", outside, false}, {id(4), outside, false},    {"codex", inside, false},
      {"claude-code", inside, false}, {id(1), inside, false}, {"kimi-code", inside, false},
  };
  for (const auto& c : cases) {
    const Status checked = continue_route_check(*store_, c.target, c.folder);
    EXPECT_EQ(checked.ok() ? std::string() : checked.message(), c.refused ? kSubscriptionsOnlyRefusal : "")
        << c.target << " " << c.folder;
  }
}

}  // namespace
}  // namespace lanternwick::testing
