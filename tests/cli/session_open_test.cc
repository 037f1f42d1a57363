// `lanternwick session-open`, as a launch's attach script runs it: real child processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/session_open.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

// The program records its own process id and arguments, then prints to the streams it was given.
constexpr char kRecordingProgram[] =
    "#!/bin/sh\n"
    "echo \"$$ $#\" > \"$(dirname \"$0\")/ran\"\n"
    "echo session output\n";

class SessionOpen : public Tool {
 protected:
  std::filesystem::path program(const std::string& text, std::filesystem::perms perms) {
    std::filesystem::path file = dir_.write("program", text);
    std::filesystem::permissions(file, perms);
    return file;
  }
};

TEST_F(SessionOpen, RunsTheProgramInPlaceOfTheTool) {
  const std::filesystem::path file = program(kRecordingProgram, std::filesystem::perms::owner_all);
  testing::ChildProcess tool(args({"session-open", "--launch-id", "L-1a", "--program", file.string()}), env());
  auto ended = tool.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(ended->out, "session output\n");
  // The same process: the tool was replaced, not a child of it started; no argument is passed on.
  EXPECT_EQ(testing::TempDir::read(dir_ / "ran"), std::to_string(tool.pid()) + " 0\n");
}

TEST_F(SessionOpen, RefusesWhatItCannotRun) {
  const std::string runnable = program(kRecordingProgram, std::filesystem::perms::owner_all).string();
  const std::string not_executable = dir_.write("plain", kRecordingProgram).string();
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    std::string launch_id;
    std::string program;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", runnable, session_open_message::kBadLaunchId},
      {"a b", runnable, session_open_message::kBadLaunchId},
      {"../x", runnable, session_open_message::kBadLaunchId},
      {std::string(65, 'a'), runnable, session_open_message::kBadLaunchId},
      {"L1", "program", session_open_message::kProgramNotAbsolute},
      {"L1", (dir_ / "missing").string(), session_open_message::kProgramNotFile},
      {"L1", (dir_ / "folder").string(), session_open_message::kProgramNotFile},
      {"L1", not_executable, session_open_message::kProgramDidNotStart},
  };
  for (const Case& c : cases) {
    auto r = tool({"session-open", "--launch-id", c.launch_id, "--program", c.program});
    EXPECT_EQ(r.exit_code, 1) << c.launch_id << " " << c.program;
    EXPECT_EQ(r.err, std::string(c.message) + "\n") << c.launch_id << " " << c.program;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

}  // namespace
}  // namespace lanternwick
