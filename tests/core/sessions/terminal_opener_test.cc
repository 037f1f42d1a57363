#include "core/sessions/terminal_opener.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "core/sessions/launch_script.h"
#include "platform/files.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

fs::path executable(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir.write(name, text);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A data folder holding a launch folder two levels down, a `lanternwick` tool that notes its
// arguments and runs the --program it is given, and an agent that notes that it ran.
class TerminalOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    fs::create_directories(dir.path() / "bin");
    dir.write("it's data/accounts.json", "{}");
    executable(dir, "bin/lanternwick",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/tool-args\"\nexec \"$7\"\n");
    agent = executable(dir, "agent", "#!/bin/sh\necho ran > \"$RECORD.new\" && mv \"$RECORD.new\" \"$RECORD\"\n");
  }

  std::string script_text(const std::string& launch_id) const {
    LaunchScript s;
    s.folder = folder;
    s.program = agent.string();
    s.env.set("LANTERNWICK_LAUNCH_ID", launch_id);
    s.env.set("RECORD", (dir.path() / "ran").string());
    s.work_folder = dir.path();
    return render_launch_script(s, testing::env_with({}));
  }

  platform::EnvLookup env(const std::string& terminal, bool with_tool = true) const {
    return testing::env_with({{"PATH", with_tool ? (dir.path() / "bin").string() : "/usr/bin"},
                              {"LANTERNWICK_TERMINAL", terminal}});
  }

  // A terminal that notes the arguments it was given, then ends.
  std::string noting_terminal() const {
    executable(dir, "terminal",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0-args.new\" && mv \"$0-args.new\" \"$0-args\"\n");
    return (dir.path() / "terminal").string() + "  -e";
  }
  std::string terminal_args() const {
    testing::wait_for_pid_file(dir.path() / "terminal-args");
    return testing::TempDir::read(dir.path() / "terminal-args");
  }

  testing::TempDir dir;
  fs::path folder = dir.path() / "it's data" / "runtimes" / "claude-default";
  fs::path script = folder / "launch.command";
  fs::path attach = folder / "attach.command";
  fs::path agent;
};

TEST_F(TerminalOpener, AttachableLaunchRunsThroughTheToolsSessionOpen) {
  ASSERT_TRUE(open_launch_script(folder, script_text("a-1"), env(noting_terminal())).ok());
  EXPECT_EQ(terminal_args(), "-e\n" + attach.string() + "\n");
  EXPECT_EQ(testing::TempDir::read(attach),
            "#!/bin/sh\nexec '" + (dir.path() / "bin" / "lanternwick").string() + "' --data-dir '" +
                dir.path().string() + "/it'\\''s data' session-open --launch-id 'a-1' --program '" +
                dir.path().string() + "/it'\\''s data/runtimes/claude-default/launch.command'\n");
  EXPECT_EQ(platform::file_status(attach.string())->permissions(), 0700u);

  // What the window runs: the tool, handed the launch, runs the launch script.
  ASSERT_EQ(testing::run_child({attach.string()}, {}).exit_code, 0);
  EXPECT_EQ(testing::TempDir::read(dir.path() / "bin" / "tool-args"),
            "--data-dir\n" + (dir.path() / "it's data").string() + "\nsession-open\n--launch-id\na-1\n--program\n" +
                script.string() + "\n");
  EXPECT_EQ(testing::TempDir::read(dir.path() / "ran"), "ran\n");
}

TEST_F(TerminalOpener, WithoutATraceableLaunchTheWindowRunsTheScriptItself) {
  // No tool installed, then a launch id the rule refuses.
  ASSERT_TRUE(open_launch_script(folder, script_text("a-1"), env(noting_terminal(), false)).ok());
  EXPECT_EQ(terminal_args(), "-e\n" + script.string() + "\n");
  EXPECT_FALSE(fs::exists(attach));

  fs::remove(dir.path() / "terminal-args");
  ASSERT_TRUE(open_launch_script(folder, script_text("a.1"), env(noting_terminal())).ok());
  EXPECT_EQ(terminal_args(), "-e\n" + script.string() + "\n");
  EXPECT_FALSE(fs::exists(attach));
}

TEST_F(TerminalOpener, ATerminalThatCannotStartIsAnError) {
  Status missing = open_launch_script(folder, script_text("a-1"), env((dir.path() / "no-terminal").string() + " -e"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), terminal_message::kCouldNotOpen);
  EXPECT_TRUE(fs::exists(attach));  // nothing is rolled back
}

TEST_F(TerminalOpener, ATerminalThatFailsBeforeALaunchStartsIsAnError) {
  // Without a launch being started, as for a resume, a terminal that fails at once fails the open.
  Status resumed = open_launch_script(folder, script_text("a-1"), env("/bin/false"));
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.message(), "Terminal could not open: /bin/false exited at once with status 1. Check LANTERNWICK_TERMINAL.");

  dir.write("it's data/runtimes/claude-default/.launch-pending", R"({"by":"terminal","pid":null})");
  Status failed = open_launch_script(folder, script_text("a-1"), env("/bin/false -e"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "Terminal could not open: /bin/false exited at once with status 1. Check LANTERNWICK_TERMINAL.");

  // A terminal that runs the launch and fails afterwards did open it.
  const fs::path late = executable(dir, "late-failing-terminal", "#!/bin/sh\n\"$1\"\nexit 3\n");
  EXPECT_TRUE(open_launch_script(folder, script_text("a-1"), env(late.string())).ok());
  testing::wait_for_pid_file(dir.path() / "ran");
  EXPECT_FALSE(fs::exists(folder / ".launch-pending"));
}

// A terminal that fails says why where this process would: it has this process's streams.
TEST_F(TerminalOpener, TheTerminalHasThisProcesssStandardStreams) {
  const fs::path terminal =
      executable(dir, "stream-terminal",
                 "#!/bin/sh\nl=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done)\n"
                 "printf '%s\\n' \"$l\" > \"$0.new\" && mv \"$0.new\" \"$0.out\"\n");
  ASSERT_TRUE(open_launch_script(folder, script_text("a-1"), env(terminal.string())).ok());
  std::string own;
  for (int n = 0; n < 3; ++n) {
    std::error_code closed;
    const fs::path stream = fs::read_symlink("/proc/self/fd/" + std::to_string(n), closed);
    own += (closed ? "/dev/null" : stream.string()) + "\n";
  }
  testing::wait_for_pid_file(dir.path() / "stream-terminal.out");
  EXPECT_EQ(testing::TempDir::read(dir.path() / "stream-terminal.out"), own);
}

TEST_F(TerminalOpener, ThePlaceholderTakesTheQuotedScriptInPlaceOfTheLastArgument) {
  ASSERT_TRUE(open_launch_script(folder, script_text("a-1"), env(noting_terminal() + " --run={script}")).ok());
  EXPECT_EQ(terminal_args(), "-e\n--run=" + shell_quote(attach.string()) + "\n");
}

TEST_F(TerminalOpener, AShellCommandTerminalRunsALaunchWhosePathHasSpacesAndQuotes) {
  const std::string server = "lw-" + dir.path().filename().string();
  ASSERT_EQ(testing::run_child({"/usr/bin/tmux", "-L", server, "new-session", "-d"}, {}).exit_code, 0);
  ASSERT_TRUE(open_launch_script(folder, script_text("a-1"), env("tmux -L " + server + " new-window {script}")).ok());
  testing::wait_for_pid_file(dir.path() / "ran");
  EXPECT_EQ(testing::TempDir::read(dir.path() / "ran"), "ran\n");
  testing::run_child({"/usr/bin/tmux", "-L", server, "kill-server"}, {});
}

TEST_F(TerminalOpener, TmuxWindowRunsTheLaunch) {
  // tmux hands its command to a shell, so this launch lives where the path needs no quoting.
  testing::TempDir plain;
  fs::create_directories(plain.path() / "runtimes" / "claude-default");
  plain.write("accounts.json", "{}");
  folder = plain.path() / "runtimes" / "claude-default";
  const std::string server = "lw-" + plain.path().filename().string();
  ASSERT_TRUE(open_launch_script(folder, script_text("a-1"), env("tmux -L " + server + " new-session -d")).ok());
  testing::wait_for_pid_file(dir.path() / "ran");
  ASSERT_TRUE(fs::exists(dir.path() / "ran"));
  EXPECT_EQ(testing::TempDir::read(dir.path() / "bin" / "tool-args"),
            "--data-dir\n" + plain.path().string() + "\nsession-open\n--launch-id\na-1\n--program\n" +
                (folder / "launch.command").string() + "\n");
  testing::run_child({"/usr/bin/tmux", "-L", server, "kill-server"}, {});
}

TEST(LaunchIdentity, FirstWellFormedExportLineDecides) {
  const std::string long_id(65, 'a');
  const struct {
    std::string lines;
    std::optional<std::string> id;
  } cases[] = {
      {"export LANTERNWICK_LAUNCH_ID='a-1'\n", "a-1"},
      {"export LANTERNWICK_LAUNCH_ID='A-b-9'\r\n", "A-b-9"},
      {"export LANTERNWICK_LAUNCH_ID='" + std::string(64, 'a') + "'\n", std::string(64, 'a')},
      {"export LANTERNWICK_LAUNCH_ID='a.1'\n", std::nullopt},
      {"export LANTERNWICK_LAUNCH_ID='a_1'\n", std::nullopt},
      {"export LANTERNWICK_LAUNCH_ID='" + long_id + "'\n", std::nullopt},
      {"export LANTERNWICK_LAUNCH_ID=''\n", std::nullopt},
      {"export LANTERNWICK_LAUNCH_ID='open\nexport LANTERNWICK_LAUNCH_ID='b-2'\n", "b-2"},
      {"export LANTERNWICK_LAUNCH_ID='a.1'\nexport LANTERNWICK_LAUNCH_ID='b-2'\n", std::nullopt},
      {"export OTHER='a-1'\n", std::nullopt},
      {"export LANTERNWICK_LAUNCH_ID='a-1'\n\xff\n", std::nullopt},
  };
  testing::TempDir dir;
  dir.write("accounts.json", "{}");
  fs::create_directories(dir.path() / "a");
  for (const auto& c : cases) {
    const fs::path script = dir.write("a/launch.command", "#!/bin/sh\n" + c.lines);
    std::optional<LaunchIdentity> identity = read_launch_identity(script);
    ASSERT_EQ(identity.has_value(), c.id.has_value()) << c.lines;
    if (identity) {
      EXPECT_EQ(identity->launch_id, *c.id);
      EXPECT_EQ(identity->data_folder, dir.path());
    }
  }
}

TEST(LaunchIdentity, DataFolderIsAtMostThreeFoldersUp) {
  testing::TempDir dir;
  const std::string text = "export LANTERNWICK_LAUNCH_ID='a-1'\n";
  fs::create_directories(dir.path() / "1/2/3/4/5");
  dir.write("1/2/3/4/launch.command", text);
  dir.write("1/2/3/4/5/launch.command", text);
  dir.write("1/accounts.json", "{}");
  fs::create_directories(dir.path() / "1/2/3/4/accounts.json");  // a folder by that name is no data folder
  std::optional<LaunchIdentity> found = read_launch_identity(dir.path() / "1/2/3/4/launch.command");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data_folder, dir.path() / "1");
  EXPECT_FALSE(read_launch_identity(dir.path() / "1/2/3/4/5/launch.command"));
}

TEST(TerminalAppNames, EarlierLabelWinsWhereverItsPathStands) {
  const struct {
    std::vector<std::string> paths;
    std::string label;
  } cases[] = {
      {{"/bin/zsh", "/Applications/iTerm.app/Contents/MacOS/iTerm2", "/System/Applications/Utilities/Terminal.app/x"},
       "terminal"},
      {{"/bin/zsh", "/System/Applications/Utilities/Terminal.app/x", "/Applications/Orvane Dashboards.app/x"},
       "dashboards"},
      {{"/opt/orca/bin/orca"}, "orca"},
      {{"/Applications/iTerm.app/x"}, "iterm"},
      {{}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_app_names(c.paths), c.label);
}

}  // namespace
}  // namespace lanternwick
