#include "core/sessions/session_scripts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path executable(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir.write(name, text);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A "shell" that prints the folder it starts in and its arguments, one a line.
constexpr char kNotingShell[] = "#!/bin/sh\npwd\nprintf '%s\\n' \"$@\"\n";

TEST(SessionScripts, AttachScriptIsTwoLinesOfQuotedWords) {
  EXPECT_EQ(session_attach_script("/usr/local/bin/lanternwick", "/tmp/d", "L1", "box"),
            "#!/bin/sh\nexec '/usr/local/bin/lanternwick' --data-dir '/tmp/d' attach 'L1' --target 'box'\n");
  EXPECT_EQ(session_attach_script("/t", "/d", "L1", std::nullopt), "#!/bin/sh\nexec '/t' --data-dir '/d' attach 'L1'\n");
  // An empty target is still a target.
  EXPECT_EQ(session_attach_script("/t", "/d", "L1", ""), "#!/bin/sh\nexec '/t' --data-dir '/d' attach 'L1' --target ''\n");
}

TEST(SessionScripts, AttachScriptHandsEachTextOnAsOneArgument) {
  TempDir dir;
  const fs::path tool = executable(dir, "it's tool", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  const fs::path script = executable(dir, "attach.command",
                                     session_attach_script(tool.string(), "/d/it's $HOME", "L-1", "a b'c"));
  const testing::ChildResult ran = testing::run_child({script.string()}, {});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "--data-dir\n/d/it's $HOME\nattach\nL-1\n--target\na b'c\n");
}

TEST(SessionScripts, TerminalScriptStartsTheLoginShellInTheFolder) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "don't $x";
  fs::create_directory(folder);
  const auto text = open_terminal_in_folder(folder.string(), std::nullopt);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "#!/bin/sh\ncd '" + (fs::canonical(dir.path()) / "don'\\''t $x").string() +
                       "' || exit 1\nexec \"${SHELL:-/bin/sh}\" -l\n");
  const fs::path script = executable(dir, "launch.command", *text);
  const fs::path shell = executable(dir, "shell", kNotingShell);
  const testing::ChildResult ran = testing::run_child({script.string()}, {{"SHELL", shell.string()}});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, folder.string() + "\n-l\n");

  // A folder that cannot be entered closes the window at once.
  fs::remove(folder);
  EXPECT_EQ(testing::run_child({script.string()}, {{"SHELL", shell.string()}}).exit_code, 1);
}

// Through ssh the remote command reaches the other machine's shell as one word, which that shell
// unquotes once more: a stand-in ssh runs it here with sh -c.
TEST(SessionScripts, TerminalScriptThroughSshKeepsTheRemoteQuoting) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "it's here";
  fs::create_directory(folder);
  fs::create_directory(dir.path() / "bin");
  executable(dir, "bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$1\" \"$2\" > \"$(dirname \"$0\")/args\"\nexec sh -c \"$3\"\n");
  const fs::path shell = executable(dir, "shell", kNotingShell);
  const auto text = open_terminal_in_folder(folder.string(), "me@box");
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("#!/bin/sh\nexec ssh -t 'me@box' 'cd '\\''")) << *text;
  const fs::path script = executable(dir, "launch.command", *text);
  const testing::ChildResult ran = testing::run_child(
      {script.string()}, {{"SHELL", shell.string()}, {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, folder.string() + "\n-l\n");
  EXPECT_EQ(TempDir::read(dir.path() / "bin/args"), "-t\nme@box\n");
  // The folder lives on the other machine: it need not exist here.
  EXPECT_TRUE(open_terminal_in_folder("/not/here", "box").ok());
}

TEST(SessionScripts, TerminalScriptRefusesAFolderItCannotName) {
  for (const std::string& folder : {std::string("rel"), std::string(""), std::string("/a\nb"), std::string("/a\0b", 4)}) {
    for (const std::optional<std::string>& target : {std::optional<std::string>(), std::optional<std::string>("box")}) {
      const auto text = open_terminal_in_folder(folder, target);
      ASSERT_FALSE(text.ok()) << folder;
      EXPECT_EQ(text.message(), session_script_message::kFolderUnknown);
    }
  }
}

}  // namespace
}  // namespace lanternwick
