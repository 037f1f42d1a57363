// The terminal hook panel's window commands in a copy that is not installed.
#include <gtest/gtest.h>

#include "core/shell/hook_state.h"
#include "tests/app/app_fixture.h"

namespace lanternwick {
namespace {

using ShellHookCommands = testing::AppFixture;

TEST_F(ShellHookCommands, ACopyThatIsNotInstalledOnlyShowsTheStatus) {
  auto status = call("shell_hook_status");
  ASSERT_TRUE(status.answer.ok()) << status.text();
  EXPECT_EQ(json::write_value(*status.answer->find("can_change")), "false");
  EXPECT_EQ(status.answer->find("map")->as_string(), "missing");
  EXPECT_EQ(status.answer->find("hook")->as_string(), "default_off");

  auto refused = call("set_shell_hook", R"({"on":true})");
  EXPECT_EQ(refused.text(), "Only the installed app changes terminal settings.");
  EXPECT_FALSE(std::filesystem::exists(data_ / "shell-hook"));
  EXPECT_EQ(call("set_shell_hook").code(), kInvalidArgsCode);

  // A pending notice is neither shown nor taken away here.
  write_shell_hook_state(data_.string(), ShellHookState{{}, ShellHookNotice{"org", "g"}});
  EXPECT_EQ(call("shell_hook_notice").text(), "null");
  EXPECT_EQ(call("acknowledge_shell_hook_notice").text(), "null");
  EXPECT_TRUE(read_shell_hook_state(data_.string()).notice_pending.has_value());
}

}  // namespace
}  // namespace lanternwick
