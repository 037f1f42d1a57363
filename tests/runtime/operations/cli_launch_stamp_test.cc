// Session starts that come over the control channel are told as started by cli.
#include "runtime/operations/cli_launch_stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/operations/operation_json.h"

namespace lanternwick {
namespace {

std::string stamped(const std::string& text) {
  Result<Operation> parsed = parse_operation(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed.ok()) return "unparsed";
  Result<std::string> written = operation_to_json(stamp_cli_launch(std::move(*parsed)));
  return written.ok() ? *written : written.message();
}

TEST(CliLaunchStamp, MarksEverySessionStartAsCli) {
  const std::string launch = R"({"operation":"launch","id":"a","mode":"managed","working_directory":"/w"})";
  const std::string wrapped = stamped(launch);
  EXPECT_EQ(wrapped.find(R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"launch")"), 0u)
      << wrapped;
  // A claim of the window is not believed; another launcher is kept.
  const std::string window = stamped(R"({"operation":"launched","by":{"surface":"window"},"inner":)" + launch + "}");
  EXPECT_NE(window.find(R"("by":{"surface":"cli"})"), std::string::npos) << window;
  const std::string mcp = stamped(R"({"operation":"launched","by":{"surface":"mcp"},"inner":)" + launch + "}");
  EXPECT_NE(mcp.find(R"("by":{"surface":"mcp"})"), std::string::npos) << mcp;
  // Inside a revealed envelope the start is stamped; an operation that starts nothing passes.
  const std::string revealed = stamped(R"({"operation":"revealed","inner":)" + launch + "}");
  EXPECT_EQ(revealed.find(R"({"operation":"revealed","inner":{"operation":"launched","by":{"surface":"cli"})"), 0u)
      << revealed;
  EXPECT_EQ(stamped(R"({"operation":"select","provider":"claude","pool":"default","id":"a"})"),
            R"({"operation":"select","provider":"claude","pool":"default","id":"a"})");
  // A session continued in place but not hosted starts nothing of its own here.
  EXPECT_EQ(stamped(R"({"operation":"session_continue","session_id":"s"})"),
            R"({"operation":"session_continue","session_id":"s"})");
  EXPECT_EQ(stamped(R"({"operation":"session_continue","session_id":"s","in_place":true,"hosted":true})")
                .find(R"({"operation":"launched","by":{"surface":"cli"})"),
            0u);
}

}  // namespace
}  // namespace lanternwick
