#include "core/shell/hook_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(HookScripts, QuotesPathsForEachShell) {
  struct Case {
    HookShell shell;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {HookShell::bash, "/a b/c", "'/a b/c'"},
      {HookShell::zsh, "/it's", "'/it'\\''s'"},
      {HookShell::fish, "/it's\\x", "'/it\\'s\\\\x'"},
      {HookShell::pwsh, "/it's \u2018q\u2019 \u201A\u201B", "'/it''s \u2018\u2018q\u2019\u2019 \u201A\u201A\u201B\u201B'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_for_shell(c.shell, c.text), c.quoted) << c.text;
}

TEST(HookScripts, RendersOnlyUsablePathsAndFillsEveryPlaceholder) {
  for (HookShell shell : {HookShell::zsh, HookShell::bash, HookShell::fish, HookShell::pwsh}) {
    std::optional<std::string> script = render_hook_script(shell, "/usr/bin/lanternwick", "/home/p/data");
    ASSERT_TRUE(script.has_value()) << hook_shell_name(shell);
    for (std::string_view placeholder : {"@CLI@", "@DATA@", "@CORE@"}) {
      EXPECT_EQ(script->find(placeholder), std::string::npos) << hook_shell_name(shell);
    }
    EXPECT_NE(script->find(quote_for_shell(shell, "/home/p/data")), std::string::npos);
    EXPECT_EQ(script->starts_with("\xEF\xBB\xBF"), shell == HookShell::pwsh);
    for (std::string_view bad : {"relative/cli", "/bad\ncli", "/bad\x7f", "/bad\xc2\x85", "/bad\xff"}) {
      EXPECT_FALSE(render_hook_script(shell, bad, "/d").has_value()) << bad;
      EXPECT_FALSE(render_hook_script(shell, "/cli", bad).has_value()) << bad;
    }
  }
  // The POSIX core goes into zsh and bash only, its promise about the hook's variables on a line of
  // its own.
  for (HookShell shell : {HookShell::zsh, HookShell::bash}) {
    EXPECT_NE(render_hook_script(shell, "/c", "/d")
                  ->find("\n# Variables of the hook start with _lanternwick_ and are never exported.\n"),
              std::string::npos)
        << hook_shell_name(shell);
  }
  EXPECT_NE(render_hook_script(HookShell::zsh, "/c", "/d")->find("_lanternwick_parse()"), std::string::npos);
  EXPECT_EQ(render_hook_script(HookShell::fish, "/c", "/d")->find("_lanternwick_parse()"), std::string::npos);
}

TEST(HookScripts, PowerShellScriptCarriesItsQuotingAndArgumentRules) {
  std::string script = *render_hook_script(HookShell::pwsh, "/opt/it's/lanternwick", "/d");
  EXPECT_NE(script.find("$global:_lanternwick_cli = '/opt/it''s/lanternwick'"), std::string::npos);
  for (std::string_view piece :
       {"[NullString]::Value", "WaitForExit(10000)", "$out.Wait(2000)", "'noninteractive'.StartsWith($name)",
        "UTF8Encoding $false", "OrdinalIgnoreCase", "$ExecutionContext.SessionState.LanguageMode -eq 'FullLanguage'"}) {
    EXPECT_NE(script.find(piece), std::string::npos) << piece;
  }
}

TEST(HookScripts, PlacesAScriptOnlyWhenItsBytesDiffer) {
  TempDir dir;
  const std::string data = dir.path().string();
  ASSERT_TRUE(place_hook_script(data, HookShell::fish, "one"));
  fs::path file = dir / "shell/hook.fish";
  EXPECT_EQ(TempDir::read(file), "one");
  EXPECT_EQ(fs::status(dir / "shell").permissions(), fs::perms::owner_all);
  const auto marked = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, marked);
  ASSERT_TRUE(place_hook_script(data, HookShell::fish, "one"));
  EXPECT_EQ(fs::last_write_time(file), marked);
  ASSERT_TRUE(place_hook_script(data, HookShell::fish, "two"));
  EXPECT_EQ(TempDir::read(file), "two");
  EXPECT_EQ(hook_script_path(data, HookShell::pwsh), (dir / "shell/hook.ps1").string());
}

// A real shell loads a rendered hook and moves through folders. The stand-in tool answers with
// the content of the folder's "answer" file and fails where there is none.
class HookInRealShell : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = (dir_ / "data").string();
    home_ = (dir_ / "home").string();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work/sub");
    fs::create_directories(dir_ / "bad");
    cli_ = dir_.write("cli", "#!/bin/sh\n[ -f \"$8/answer\" ] && exec cat \"$8/answer\"\nexit 1\n").string();
    fs::permissions(cli_, fs::perms::owner_all);
    dir_.write("work/answer", "pool\torg:7\t" + claude_home() + "\t" + codex_home() + "\n");
    dir_.write("bad/answer", "pool\torg:7\t" + claude_home() + "\t" + codex_home() + "\textra\n");
  }

  std::string claude_home() const { return data_ + "/shell/claude-pool"; }
  std::string codex_home() const { return data_ + "/shell/codex-pool"; }
  std::string work() const { return (dir_ / "work").string(); }

  // Runs `body` in `shell` after loading the hook; gives what it printed.
  std::string run(HookShell shell, const std::string& prelude, const std::string& body) {
    testing::ChildResult result = run_shell(shell, prelude, body);
    // The hook prints nothing of its own.
    EXPECT_EQ(result.err, "") << hook_shell_name(shell);
    return result.out;
  }

  testing::ChildResult run_shell(HookShell shell, const std::string& prelude, const std::string& body) {
    std::optional<std::string> script = render_hook_script(shell, cli_, data_);
    EXPECT_TRUE(script.has_value());
    fs::path hook = dir_.write("hook", *script);
    std::string program = prelude + "\n. " + quote_for_posix_shell(hook.string()) + "\n" + body + "\n";
    fs::path file = dir_.write("program", program);
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb",
                                     "/bin/sh", "-c", "cd \"$HOME\" && exec \"$@\"", "sh"};
    switch (shell) {
      case HookShell::bash: argv.insert(argv.end(), {"bash", "--norc", "--noprofile"}); break;
      case HookShell::zsh: argv.insert(argv.end(), {"zsh", "-f"}); break;
      case HookShell::fish: argv.insert(argv.end(), {"fish", "--no-config", "-i"}); break;
      case HookShell::pwsh: break;
    }
    argv.push_back(file.string());
    return testing::run_child(argv, {});
  }

  TempDir dir_;
  std::string data_;
  std::string home_;
  std::string cli_;
};

// The show line and the folder step in each shell's words.
struct ShellWords {
  HookShell shell;
  std::string show;
  std::string step;  // followed by the folder
  std::string set_own;
};

// zsh and fish come with the project's packages (scripts/install-deps).
std::vector<ShellWords> shells_here() {
  std::vector<ShellWords> shells;
  const std::string posix_show =
      "echo \"C=${CLAUDE_CONFIG_DIR-unset} X=${CODEX_HOME-unset} K=${LANTERNWICK_CONTEXT-unset} "
      "S=${LANTERNWICK_CLAUDE_SOURCE_DIR-unset}\"";
  // bash acts before a prompt, which a script never shows: the step calls the prompt function.
  shells.push_back({HookShell::bash, posix_show,
                    "_lanternwick_step() { cd \"$1\"; if type _lanternwick_prompt >/dev/null 2>&1; then "
                    "_lanternwick_prompt; fi; }\n_lanternwick_step",
                    "export CLAUDE_CONFIG_DIR=/mine"});
  shells.push_back({HookShell::zsh, posix_show, "cd", "export CLAUDE_CONFIG_DIR=/mine"});
  shells.push_back({HookShell::fish,
                    "function show; for v in CLAUDE_CONFIG_DIR CODEX_HOME LANTERNWICK_CONTEXT "
                    "LANTERNWICK_CLAUDE_SOURCE_DIR; set -q $v; and set -a r $$v; or set -a r unset; end; "
                    "echo C=$r[1] X=$r[2] K=$r[3] S=$r[4]; end; show",
                    "cd", "set -gx CLAUDE_CONFIG_DIR /mine"});
  return shells;
}

TEST_F(HookInRealShell, EnteringAGroupFolderHoldsTheHomesAndLeavingGivesThemBack) {
  for (const ShellWords& s : shells_here()) {
    std::string body = s.step + " " + work() + "\n" + s.show + "\n" + s.step + " " + work() + "/sub\n" + s.show +
                       "\n" + s.step + " " + home_ + "\n" + s.show + "\n";
    std::string out = run(s.shell, "", body);
    const std::string held = "C=" + claude_home() + " X=" + codex_home() + " K=org:7 S=" + home_ + "/.claude\n";
    const std::string none = "C=unset X=unset K=unset S=unset\n";
    // The sub folder has no answer of its own here: the stand-in answers per folder.
    EXPECT_EQ(out, held + none + none) << hook_shell_name(s.shell);
  }
}

TEST_F(HookInRealShell, ThePersonsOwnValueComesBackAndBadAnswersGiveBackWhatIsHeld) {
  for (const ShellWords& s : shells_here()) {
    std::string body = s.step + " " + work() + "\n" + s.show + "\n" + s.step + " " + dir_.path().string() +
                       "/bad\n" + s.show + "\n";
    std::string out = run(s.shell, s.set_own, body);
    EXPECT_EQ(out, "C=" + claude_home() + " X=" + codex_home() + " K=org:7 S=/mine\n" +
                       "C=/mine X=unset K=unset S=unset\n")
        << hook_shell_name(s.shell);
  }
}

TEST_F(HookInRealShell, AValueThePersonChangedWhileHeldStaysTheirs) {
  for (const ShellWords& s : shells_here()) {
    std::string change = s.shell == HookShell::fish ? "set -gx CODEX_HOME /changed" : "export CODEX_HOME=/changed";
    std::string body = s.step + " " + work() + "\n" + change + "\n" + s.step + " " + home_ + "\n" + s.show + "\n";
    EXPECT_EQ(run(s.shell, "", body), "C=unset X=/changed K=unset S=unset\n") << hook_shell_name(s.shell);
  }
}

// A second line is no answer, even one that reads like an exit status after a tool that failed.
TEST_F(HookInRealShell, AnAnswerOfTwoLinesIsNone) {
  const struct {
    const char* second;
    int status;
  } cases[] = {{"more", 0}, {"0", 1}};
  fs::create_directories(dir_ / "two");
  for (const auto& c : cases) {
    dir_.write("two/answer", "pool\torg:7\t" + claude_home() + "\t-\n" + c.second + "\n");
    dir_.write("cli", "#!/bin/sh\ncat \"$8/answer\"\nexit " + std::to_string(c.status) + "\n");
    fs::permissions(cli_, fs::perms::owner_all);
    for (const ShellWords& s : shells_here()) {
      std::string body = s.step + " " + dir_.path().string() + "/two\n" + s.show + "\n";
      EXPECT_EQ(run(s.shell, "", body), "C=unset X=unset K=unset S=unset\n")
          << c.second << " in " << hook_shell_name(s.shell);
    }
  }
}

// The answer is one line whose final line end may be missing, taken field by field as written:
// a second, empty line is refused, and spaces at its ends and an empty last field stay.
TEST_F(HookInRealShell, TheAnswerLineIsTakenExactly) {
  const struct {
    const char* name;
    std::string answer;
    std::string shown;
  } cases[] = {
      {"no final line end", "pool\torg:7\t-\t/x/codex", "C=unset X=/x/codex K=org:7 S=unset\n"},
      {"an empty second line", "pool\torg:7\t-\t/x/codex\n\n", "C=unset X=unset K=unset S=unset\n"},
      {"a home ending in a space", "pool\torg:7\t-\t/x/codex \n", "C=unset X=/x/codex  K=org:7 S=unset\n"},
      {"an empty last field", "pool\torg:7\t/x/claude\t\n", "C=/x/claude X=unset K=org:7 S=" + home_ + "/.claude\n"},
  };
  fs::create_directories(dir_ / "case");
  for (const auto& c : cases) {
    dir_.write("case/answer", c.answer);
    for (const ShellWords& s : shells_here()) {
      std::string body = s.step + " " + dir_.path().string() + "/case\n" + s.show + "\n";
      EXPECT_EQ(run(s.shell, "", body), c.shown) << c.name << " in " << hook_shell_name(s.shell);
    }
  }
}

TEST_F(HookInRealShell, TheToolsErrorOutputIsDiscardedAndThePersonsStays) {
  dir_.write("cli", "#!/bin/sh\necho complaint >&2\n[ -f \"$8/answer\" ] && exec cat \"$8/answer\"\nexit 1\n");
  fs::permissions(cli_, fs::perms::owner_all);
  for (const ShellWords& s : shells_here()) {
    std::string body = s.step + " " + work() + "\n" + s.show + "\necho mine >&2\n";
    testing::ChildResult result = run_shell(s.shell, "", body);
    EXPECT_EQ(result.out, "C=" + claude_home() + " X=" + codex_home() + " K=org:7 S=" + home_ + "/.claude\n")
        << hook_shell_name(s.shell);
    EXPECT_EQ(result.err, "mine\n") << hook_shell_name(s.shell);
  }
}

TEST_F(HookInRealShell, ASessionShellIsLeftAlone) {
  for (const ShellWords& s : shells_here()) {
    std::string session = s.shell == HookShell::fish ? "set -gx LANTERNWICK_SESSION 1" : "export LANTERNWICK_SESSION=1";
    std::string body = s.step + " " + work() + "\n" + s.show + "\n";
    EXPECT_EQ(run(s.shell, session, body), "C=unset X=unset K=unset S=unset\n") << hook_shell_name(s.shell);
  }
}

TEST_F(HookInRealShell, BashKeepsThePromptStatusAndItsPromptCommandOnce) {
  // Loaded once by run(), then sourced again: the prompt command and the exports stay as they are.
  std::string body =
      ". " + quote_for_posix_shell((dir_ / "hook").string()) + "\n"
      "echo \"$PROMPT_COMMAND\"\n"
      "cd " + work() + "\nfalse\n_lanternwick_prompt\necho status=$?\n"
      "echo exported=$(env | grep -c '^_lanternwick')\n";
  std::string out = run(HookShell::bash, "PROMPT_COMMAND='echo mine'\nset -a", body);
  EXPECT_EQ(out, "_lanternwick_prompt;echo mine\nstatus=1\nexported=0\n");
}

TEST_F(HookInRealShell, AChildShellTakesOverInheritedHomes) {
  for (const ShellWords& s : shells_here()) {
    // The parent had a CLAUDE_CONFIG_DIR of its own; the child never saw it and unsets the home.
    std::string prelude = s.shell == HookShell::fish
                              ? "set -gx CLAUDE_CONFIG_DIR " + claude_home() + "; set -gx LANTERNWICK_CONTEXT org:7"
                              : "export CLAUDE_CONFIG_DIR=" + claude_home() + " LANTERNWICK_CONTEXT=org:7";
    std::string body = s.step + " " + home_ + "/..\n" + s.show + "\n";
    EXPECT_EQ(run(s.shell, prelude, body), "C=unset X=unset K=unset S=unset\n") << hook_shell_name(s.shell);
  }
}

}  // namespace
}  // namespace lanternwick
