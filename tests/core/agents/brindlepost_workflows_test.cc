// Reading workflows from the key vault: the stand-in vault in a test folder of its own answers
// "full workflow show" and "full-path" in the mode the test writes, and the runner, the record
// reader and the MCP server command are judged on what came back.
#include "core/agents/brindlepost_workflows.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json_writer.h"
#include "core/agents/brindlepost_tool.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::BrindlepostStandIn;
using testing::env_with;
using testing::TempDir;

constexpr char kWorkflow[] = "wf_0123456789abcdef";

// The pid a stand-in wrote to `file`, waiting for it.
int written_pid(const std::filesystem::path& file) {
  std::string text;
  while (text.empty()) {
    text = TempDir::read(file);
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  return std::stoi(text);
}

// Until process `pid` is gone.
void wait_gone(int pid) {
  while (::kill(pid, 0) == 0) std::this_thread::sleep_for(10ms);
}

TEST(BrindlepostRunner, TellsNotInstalledFromANoAnswer) {
  TempDir dir;
  auto missing = run_brindlepost_tool((dir / "absent").string(), {"full-path"}, 0s);
  EXPECT_EQ(missing.message(), kBrindlepostBinaryMissing);

  auto done = run_brindlepost_tool("/bin/true", {}, 60s);
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_TRUE(done->success);
  EXPECT_EQ(done->standard_output, "");
  EXPECT_EQ(done->standard_error, "");

  auto failed = run_brindlepost_tool("/bin/sh", {"-c", "printf 'bad \\377'; echo why >&2; exit 4"}, 60s);
  ASSERT_TRUE(failed.ok()) << failed.message();
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->standard_output, "bad \xEF\xBF\xBD");
  EXPECT_EQ(failed->standard_error, "why\n");
}

// One table over the stand-in's answers to "full workflow show": the runner's limits, the
// refusal sentence and the record reader's own failures.
TEST(ShowWorkflow, AnswersEachModeOfTheVault) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  vault.set("workflow.json", R"({"workflowId":"wf_0123456789abcdef","status":"open"})" "\n");
  const std::string refused =
      std::string(workflow_message::kReadRefused) + " " + kWorkflow + " is closed";
  const struct {
    const char* mode;
    std::string error;  // empty: the record comes back
  } cases[] = {
      {"", ""},
      {"chatty", ""},  // 100 KiB on standard error does not stall the run
      {"exit1", refused},
      {"killed", std::string(workflow_message::kReadRefused) + " no reason given"},
      {"nonjson", workflow_message::kUnreadable},
      {"trailing", workflow_message::kUnreadable},
      {"exact", ""},
      {"over", workflow_message::kUnreadable},
      {"hang", workflow_message::kNoAnswer},
  };
  for (const auto& c : cases) {
    vault.set("workflow-mode", c.mode);
    auto record = show_workflow(vault.program(), kWorkflow, 1s);
    if (c.error.empty()) {
      ASSERT_TRUE(record.ok()) << c.mode << ": " << record.message();
      EXPECT_TRUE(record->is_object()) << c.mode;
    } else {
      EXPECT_EQ(record.ok() ? std::string("a record") : record.message(), c.error) << c.mode;
    }
  }
  // The hanging vault's child shared its group and died with it.
  const int child = written_pid(vault.home() / "hang-child");
  ASSERT_GT(child, 1);
  wait_gone(child);

  vault.set("workflow-mode", "");
  auto record = show_workflow(vault.program(), kWorkflow, 1s);
  EXPECT_EQ(json::write_value(*record), R"({"workflowId":"wf_0123456789abcdef","status":"open"})");
}

TEST(ShowWorkflow, ReturnsAnyValueAndNeverRunsForABadId) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  vault.set("workflow.json", R"([1,2])");
  auto array = show_workflow(vault.program(), kWorkflow, 60s);
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_TRUE(array->is_array());

  for (const char* id : {"wf_0123456789ABCDEF", "wf_0123456789abcde", "xf_0123456789abcdef", "wf_0123456789abcdef0"}) {
    EXPECT_EQ(show_workflow(vault.program(), id, 60s).message(), workflow_message::kNotWorkflowId) << id;
  }
  EXPECT_EQ(TempDir::read(vault.home() / "workflow-shows"), std::string(kWorkflow) + "\n");
}

// A descendant in a session of its own keeps the output pipe after the kill: the readers let go
// after their release, so the read still ends with the no-answer text.
TEST(ShowWorkflow, EndsWhenADetachedChildHoldsTheOutput) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  vault.set("workflow-mode", "detached");
  EXPECT_EQ(show_workflow(vault.program(), kWorkflow, 1s, 200ms).message(), workflow_message::kNoAnswer);
  const int holder = written_pid(vault.home() / "detached-child");
  ASSERT_GT(holder, 1);
  EXPECT_EQ(::kill(holder, SIGKILL), 0);  // it outlived the run
}

TEST(HandoffRefusal, KeepsTheFirstLineCleaned) {
  const std::string prefix = workflow_message::kHandoffRefused;
  // The first `n` characters of "word word word ...": long, and no token in it looks like a key.
  const auto words = [](size_t n) {
    std::string text;
    while (text.size() < n) text += "word ";
    return text.substr(0, n);
  };
  const struct {
    std::string reason;
    std::string expected;
  } cases[] = {
      {" \r\nworkflow: wf_0123456789abcdef is closed\r\nthird\n", "wf_0123456789abcdef is closed"},
      {"", "no reason given"},
      {"\n \t\n", "no reason given"},
      {"a\tb", "ab"},
      {words(500), words(300)},
      {words(299) + "\xC3\xA9" + "tail", words(299) + "\xC3\xA9"},  // characters, not bytes
      {"Workflow: kept", "Workflow: kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_handoff_refusal(prefix, c.reason), prefix + " " + c.expected) << c.reason;
  }
}

// The vault's error text can quote a key it was handed: such a reason is never shown, also where
// only leaving out a control character makes the token.
TEST(HandoffRefusal, ShowsNoReasonThatLooksLikeASecret) {
  const std::string prefix = workflow_message::kHandoffRefused;
  const std::string token = "aB3" + std::string(21, 'x');
  const std::string reasons[] = {"workflow: key sk-ant-api03-abc was refused", "refused " + token + "\n",
                                 "refused " + token.substr(0, 12) + "\t" + token.substr(12)};
  for (const std::string& reason : reasons) {
    EXPECT_EQ(format_handoff_refusal(prefix, reason), prefix + " no reason given") << reason;
  }
}

class McpServerCommandTest : public ::testing::Test {
 protected:
  McpServerCommandTest() : vault_(dir_.path()) {
    std::filesystem::create_directories(vault_.home() / "mcp");
    dir_.write("brindlepost/mcp/server.py", "");
    std::filesystem::create_directories(dir_ / "home");
  }
  std::string script() const { return (vault_.home() / "mcp" / "server.py").string(); }
  void bind(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home / "config" / "agent-bindings");
    FILE* token = std::fopen((home / "config" / "agent-bindings" / "orvane-console.token").c_str(), "w");
    std::fclose(token);
  }
  Result<McpServerCommand> command(std::map<std::string, std::string> vars) const {
    vars.emplace("HOME", (dir_ / "home").string());
    return brindlepost_mcp_command(vault_.program(), env_with(std::move(vars)), 60s);
  }

  TempDir dir_;
  BrindlepostStandIn vault_;
};

TEST_F(McpServerCommandTest, BuildsTheServerCommandFromTheHome) {
  const std::filesystem::path full = dir_ / "full";
  std::filesystem::create_directories(full);
  const std::filesystem::path default_home = dir_ / "home" / ".local" / "share" / "project-brindlepost-full";

  auto plain = command({});
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, (McpServerCommand{"/bin/sh", {script()}}));

  EXPECT_EQ(*command({{"BRINDLEPOST_FULL_HOME", full.string()}}),
            (McpServerCommand{"/bin/sh", {script(), "--home", full.string()}}));
  bind(full);
  EXPECT_EQ(*command({{"BRINDLEPOST_HOME", "/elsewhere"}, {"BRINDLEPOST_FULL_HOME", full.string()}}),
            (McpServerCommand{"/bin/sh", {script(), "--home", full.string(), "--agent", "orvane-console"}}));

  // A relative value counts as unset: the default home, which holds a binding, without "--home".
  bind(default_home);
  EXPECT_EQ(*command({{"BRINDLEPOST_FULL_HOME", "relative/home"}}),
            (McpServerCommand{"/bin/sh", {script(), "--agent", "orvane-console"}}));

  // A binding that is a link does not count.
  const std::filesystem::path token = default_home / "config" / "agent-bindings" / "orvane-console.token";
  std::filesystem::rename(token, dir_ / "real.token");
  std::filesystem::create_symlink(dir_ / "real.token", token);
  EXPECT_EQ(*command({}), (McpServerCommand{"/bin/sh", {script()}}));

  // The folder is used trimmed, and joined with the script's path parts as a path: a folder
  // printed with a closing slash names the same script text.
  vault_.set("full-path-answer", vault_.home().string() + "\n   ");
  EXPECT_EQ(*command({}), (McpServerCommand{"/bin/sh", {script()}}));
  vault_.set("full-path-answer", vault_.home().string() + "/\n");
  EXPECT_EQ(*command({}), (McpServerCommand{"/bin/sh", {script()}}));
}

TEST_F(McpServerCommandTest, RefusesWhatItCannotRun) {
  const std::string unreadable = workflow_message::kUnreadable;
  vault_.set("full-path-answer", "relative/folder\n");
  EXPECT_EQ(command({}).message(), unreadable);
  vault_.set("full-path-answer", (dir_ / "home").string());  // no mcp/server.py there
  EXPECT_EQ(command({}).message(), unreadable);
  std::filesystem::remove(vault_.home() / "full-path-answer");

  // The program's first line decides the interpreter (each form here still runs the program).
  const std::string body = TempDir::read(vault_.program());
  const struct {
    std::string first_line;
    std::string error;  // empty: "/bin/sh" runs the server
  } cases[] = {
      {"#!/bin/sh", ""},
      {"#!  /bin/sh  ", ""},
      {"#!/usr/bin/env sh", unreadable},
  };
  for (const auto& c : cases) {
    vault_.set("project-brindlepost", c.first_line + "\n" + body.substr(body.find('\n') + 1));
    auto got = command({});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.first_line << ": " << got.message();
      EXPECT_EQ(got->program, "/bin/sh");
    } else {
      EXPECT_EQ(got.ok() ? std::string("a command") : got.message(), c.error) << c.first_line;
    }
  }
  EXPECT_EQ(brindlepost_mcp_command((dir_ / "absent").string(), env_with({})).message(), kBrindlepostBinaryMissing);
}

}  // namespace
}  // namespace lanternwick
