// The page's message as the shell reads it: the command's name and its arguments, or the one
// refusal for a message that names no command.
#include "app/commands/page_call.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

TEST(PageCall, ReadsTheCommandAndItsArguments) {
  struct Case {
    const char* message;
    const char* command;  // null: refused
    const char* args = "";
  } cases[] = {
      {R"({"command":"snapshot","args":{"live":true}})", "snapshot", R"({"live":true})"},
      {R"({"command":"snapshot"})", "snapshot", "{}"},
      {R"({"args":[1],"command":"listen"})", "listen", "[1]"},
      {R"({"command":"snapshot","args":null})", "snapshot", "null"},
      {R"({"command":7})", nullptr},
      {R"({"name":"snapshot"})", nullptr},
      {R"(["snapshot",{}])", nullptr},
      {"null", nullptr},
      {R"({"command":"snapshot")", nullptr},
  };
  for (const Case& c : cases) {
    Result<PageCall> call = read_page_call(c.message);
    if (c.command == nullptr) {
      ASSERT_FALSE(call.ok()) << c.message;
      EXPECT_EQ(call.message(), kPageCallUnnamed) << c.message;
      continue;
    }
    ASSERT_TRUE(call.ok()) << c.message;
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(json::write_value(call->args), c.args) << c.message;
  }
}

}  // namespace
}  // namespace lanternwick
