#include "core/sessions/launch_script.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "core/files/private_storage.h"
#include "platform/files.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// A launch folder with its marker, a work folder, and a program that notes its pid, its folder
// and its arguments in the file RECORD names, then ends with the status its first argument gives.
class LaunchScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    fs::create_directories(work);
    program = dir.write("agent", "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$(pwd)\" \"$@\" > \"$RECORD\"\nexit \"$1\"\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(write_private_file((folder / ".launch-pending").string(), "{\"by\":\"terminal\",\"pid\":null}").ok());
  }

  LaunchScript script(std::vector<std::string> args) const {
    LaunchScript s;
    s.folder = folder;
    s.program = program.string();
    s.args = std::move(args);
    s.env.set("RECORD", (dir.path() / "record").string());
    s.work_folder = work;
    return s;
  }

  // Writes the script and runs it as a terminal would; its exit status.
  int run(const LaunchScript& s) {
    Result<fs::path> written = launch_command_path(s.folder, render_launch_script(s, testing::env_with({})));
    EXPECT_TRUE(written.ok()) << written.message();
    return testing::run_child({written->string()}, {}).exit_code;
  }

  std::string recorded() const { return testing::TempDir::read(dir.path() / "record"); }
  bool exists(const std::string& name) const { return fs::exists(folder / name); }

  testing::TempDir dir;
  fs::path folder = dir.path() / "it's a launch";
  fs::path work = dir.path() / "work";
  fs::path program;
};

TEST_F(LaunchScriptRun, AgentReplacesTheShellUnderTheRecordedPidInItsWorkFolder) {
  ASSERT_EQ(run(script({"0", "two words", "--", "it's"})), 0);
  const std::string pid = testing::TempDir::read(folder / ".session-pid");
  EXPECT_EQ(recorded(), pid + "\n" + work.string() + "\n0\ntwo words\n--\nit's\n");
  EXPECT_FALSE(exists(".launch-pending"));
  EXPECT_FALSE(exists(".completed"));
  EXPECT_EQ(platform::file_status((folder / ".session-pid").string())->permissions(), 0600u);
  EXPECT_EQ(platform::file_status((folder / "launch.command").string())->permissions(), 0700u);
}

TEST_F(LaunchScriptRun, SignInMarksOnlyASuccess) {
  LaunchScript ok = script({"0"});
  ok.sign_in = true;
  ASSERT_EQ(run(ok), 0);
  EXPECT_EQ(testing::TempDir::read(folder / ".completed"), "complete");
  // A sign-in runs in its launch folder and is not exec'd: the shell keeps its own pid.
  EXPECT_FALSE(recorded().starts_with(testing::TempDir::read(folder / ".session-pid") + "\n"));
  EXPECT_TRUE(recorded().ends_with("\n" + folder.string() + "\n0\n"));

  fs::remove(folder / ".completed");
  LaunchScript failed = script({"1"});
  failed.sign_in = true;
  EXPECT_EQ(run(failed), 1);
  EXPECT_FALSE(exists(".completed"));
}

TEST_F(LaunchScriptRun, KeyCommandThatPrintsNothingStopsBeforeTheMarkers) {
  LaunchScript s = script({"0"});
  s.key_command = KeyCommand{"OPENROUTER_API_KEY", "/bin/true", {"key", "it's"}};
  Result<fs::path> written = launch_command_path(folder, render_launch_script(s, testing::env_with({})));
  ASSERT_TRUE(written.ok());
  testing::ChildResult result = testing::run_child({written->string()}, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, std::string(launch_script_message::kKeyUnreadable) + "\n");
  EXPECT_FALSE(exists(".session-pid"));
  EXPECT_TRUE(exists(".launch-pending"));
  EXPECT_EQ(recorded(), "");

  // A key the program prints is exported to the agent, and never stands in the file.
  const fs::path key = dir.write("key", "#!/bin/sh\necho sk-or-secret\n");
  fs::permissions(key, fs::perms::owner_all);
  const fs::path shows = dir.write("shows", "#!/bin/sh\nprintf '%s' \"$OPENROUTER_API_KEY\" > \"$RECORD\"\n");
  fs::permissions(shows, fs::perms::owner_all);
  s.program = shows.string();
  s.key_command = KeyCommand{"OPENROUTER_API_KEY", key.string(), {}};
  EXPECT_EQ(run(s), 0);
  EXPECT_EQ(recorded(), "sk-or-secret");
  EXPECT_EQ(testing::TempDir::read(folder / "launch.command").find("sk-or-secret"), std::string::npos);
}

TEST(LaunchScriptText, EndsWithOneExecLineOrTheSignInTail) {
  LaunchScript s;
  s.folder = "/data/runtimes/claude-default";
  s.program = "/opt/bin/claude";
  s.args = {"--settings=/x"};
  s.work_folder = "/src";
  s.env.set("LANTERNWICK_LAUNCH_ID", "a-1");
  const std::string agent = render_launch_script(s, testing::env_with({}));
  EXPECT_TRUE(agent.starts_with(render_script_head()));
  EXPECT_TRUE(agent.ends_with("cd '/data/runtimes/claude-default' || exit 1\n"
                              "(umask 077; printf '%s' \"$$\" > .session-pid)\n"
                              "rm -f .launch-pending\n"
                              "cd '/src' || exit 1\n"
                              "exec '/opt/bin/claude' '--settings=/x'\n"))
      << agent;
  EXPECT_NE(agent.find("\nexport LANTERNWICK_LAUNCH_ID='a-1'\n"), std::string::npos);
  EXPECT_EQ(agent.find("\n\n"), std::string::npos);

  s.sign_in = true;
  const std::string sign_in = render_launch_script(s, testing::env_with({}));
  EXPECT_EQ(sign_in.find("exec "), std::string::npos);
  EXPECT_TRUE(sign_in.ends_with("rm -f .launch-pending\n'/opt/bin/claude' '--settings=/x'\nresult=$?\n"
                                "if [ \"$result\" -eq 0 ]; then\n  (umask 077; printf 'complete' > .completed)\n"
                                "fi\nexit \"$result\"\n"))
      << sign_in;
}

TEST(LaunchScriptWrite, ReplacesAnOldScriptAndReportsAnUnwritableFolder) {
  testing::TempDir dir;
  dir.write("launch.command", "old");
  Result<fs::path> written = launch_command_path(dir.path(), "#!/bin/sh\n");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, dir.path() / "launch.command");
  EXPECT_EQ(testing::TempDir::read(*written), "#!/bin/sh\n");

  // A link in the script's place is refused, not followed.
  fs::remove(*written);
  fs::create_symlink(dir.path() / "elsewhere", *written);
  EXPECT_FALSE(launch_command_path(dir.path(), "#!/bin/sh\n").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace lanternwick
