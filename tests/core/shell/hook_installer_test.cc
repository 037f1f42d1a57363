#include "core/shell/hook_installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/shell/hook_choice.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ShellHookInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data");
    context_ = {.home = home(), .shell = "zsh", .cli = "/opt/lanternwick/bin/lanternwick", .uid = ::getuid()};
  }

  std::string home() const { return (dir_ / "home").string(); }
  std::string data() const { return (dir_ / "data").string(); }
  fs::path file(const std::string& name) const { return dir_ / "home" / name; }
  std::string read(const std::string& name) const { return TempDir::read(file(name)); }
  void write(const std::string& name, const std::string& text) const { dir_.write("home/" + name, text); }

  std::string block(HookShell shell) const { return *hook_block(shell, hook_script_path(data(), shell)); }

  ShellHookRun run(bool default_wanted = true, bool explicit_on = false) {
    clock_.advance(std::chrono::seconds(1));
    return install_shell_hooks(data(), context_, default_wanted, explicit_on, clock_);
  }
  ShellHookRun switch_off() {
    EXPECT_TRUE(write_shell_hook_flag(data(), false).ok());
    return run();
  }

  std::vector<ShellHookEntry> entries() const { return read_shell_hook_state(data()).files; }
  ShellHookEntry only_entry() const {
    std::vector<ShellHookEntry> all = entries();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ShellHookEntry{} : all[0];
  }

  TempDir dir_;
  ShellHookContext context_;
  ManualClock clock_;
};

TEST_F(ShellHookInstaller, SwitchingOffWithNoEntriesTouchesNothing) {
  write(".bashrc", "mine\n");
  context_.shell = "bash";
  EXPECT_EQ(switch_off(), ShellHookRun{});
  EXPECT_FALSE(fs::exists(dir_ / "data/shell-hook.json"));
  EXPECT_FALSE(fs::exists(dir_ / "data/shell"));
  EXPECT_EQ(read(".bashrc"), "mine\n");
}

TEST_F(ShellHookInstaller, CreatesZshrcForLoginZshAndDeletesItWhenSwitchedOff) {
  ShellHookRun first = run();
  EXPECT_EQ(first.written, 1u);
  EXPECT_TRUE(first.newly_installed);
  EXPECT_EQ(read(".zshrc"), block(HookShell::zsh));
  EXPECT_EQ(only_entry(), (ShellHookEntry{"zsh", file(".zshrc").string(), HookOutcome::written, false, true,
                                          clock_.unix_now_secs()}));
  EXPECT_NE(TempDir::read(dir_ / "data/shell/hook.zsh").find("_lanternwick_shell=zsh"), std::string::npos);

  // Nothing new: no start-up file or script is written; only the entry's time moves.
  const auto marked = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file(".zshrc"), marked);
  fs::last_write_time(dir_ / "data/shell/hook.zsh", marked);
  ShellHookRun second = run();
  EXPECT_EQ(second.written, 1u);
  EXPECT_FALSE(second.newly_installed);
  EXPECT_EQ(fs::last_write_time(file(".zshrc")), marked);
  EXPECT_EQ(fs::last_write_time(dir_ / "data/shell/hook.zsh"), marked);
  EXPECT_EQ(only_entry().at, clock_.unix_now_secs());

  ShellHookRun off = switch_off();
  EXPECT_EQ(off.removed, 1u);
  EXPECT_FALSE(off.wanted);
  EXPECT_EQ(TempDir::read(dir_ / "data/shell-hook"), "off\n");
  EXPECT_FALSE(fs::exists(file(".zshrc")));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::exists(dir_ / "data/shell/hook.zsh"));  // hook scripts are never deleted
}

TEST_F(ShellHookInstaller, ZshFilesElsewhereKeepANewZshrcFromBeingMade) {
  write(".zshenv", "export ZDOTDIR=$HOME/z\n");
  ShellHookRun result = run();
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_FALSE(fs::exists(file(".zshrc")));
  EXPECT_EQ(only_entry().state, HookOutcome::skipped_zdotdir_unknown);
}

TEST_F(ShellHookInstaller, ABashrcWithoutFinalLineBreakComesBackByteForByte) {
  context_.shell = "bash";
  const std::string mine = "alias ll='ls -l'\nexport X=1";
  write(".bashrc", mine);
  EXPECT_EQ(run().written, 1u);
  EXPECT_EQ(read(".bashrc"), mine + "\n" + block(HookShell::bash));
  EXPECT_TRUE(only_entry().newline_added);
  EXPECT_FALSE(only_entry().created);

  ShellHookRun off = switch_off();
  EXPECT_EQ(off.removed, 1u);
  EXPECT_EQ(read(".bashrc"), mine);
  EXPECT_TRUE(entries().empty());
}

TEST_F(ShellHookInstaller, ASharedFileHoldingOnlyTheBlockStaysEmptyWhenNotCreated) {
  context_.shell = "bash";
  write(".bashrc", "");
  EXPECT_EQ(run().written, 1u);
  EXPECT_EQ(switch_off().removed, 1u);
  EXPECT_TRUE(fs::exists(file(".bashrc")));
  EXPECT_EQ(read(".bashrc"), "");
}

TEST_F(ShellHookInstaller, ABlockThePersonTookOutStaysOutUntilTheySwitchOn) {
  context_.shell = "bash";
  write(".bashrc", "mine\n");
  run();
  write(".bashrc", "mine\nmore\n");
  ShellHookRun automatic = run();
  EXPECT_EQ(automatic.written, 0u);
  EXPECT_EQ(automatic.skipped, 1u);
  EXPECT_EQ(only_entry().state, HookOutcome::removed_by_person);
  EXPECT_EQ(read(".bashrc"), "mine\nmore\n");
  EXPECT_EQ(run().skipped, 1u);  // not read again
  EXPECT_EQ(read(".bashrc"), "mine\nmore\n");

  EXPECT_EQ(run(true, /*explicit_on=*/true).written, 1u);
  EXPECT_EQ(read(".bashrc"), "mine\nmore\n" + block(HookShell::bash));
  EXPECT_EQ(only_entry().state, HookOutcome::written);
}

TEST_F(ShellHookInstaller, ADeletedCreatedZshrcIsNotMadeAgain) {
  run();
  fs::remove(file(".zshrc"));
  EXPECT_EQ(run().skipped, 1u);
  EXPECT_FALSE(fs::exists(file(".zshrc")));
  EXPECT_EQ(only_entry().state, HookOutcome::removed_by_person);
}

TEST_F(ShellHookInstaller, FishOwnFile) {
  context_.shell = "fish";
  fs::create_directories(file(".config/fish"));
  EXPECT_EQ(run().written, 1u);
  const std::string fish_file = ".config/fish/conf.d/orvane-lanternwick.fish";
  EXPECT_EQ(read(fish_file), block(HookShell::fish));
  EXPECT_EQ(switch_off().removed, 1u);
  EXPECT_FALSE(fs::exists(file(fish_file)));

  // Text of the person's own in the hook's file: theirs, even when they switch on.
  write(fish_file, "set -x EDITOR vim\n");
  ASSERT_TRUE(write_shell_hook_flag(data(), true).ok());
  EXPECT_EQ(run(true, true).skipped, 1u);
  EXPECT_EQ(only_entry().state, HookOutcome::removed_by_person);
  EXPECT_EQ(read(fish_file), "set -x EDITOR vim\n");
}

TEST_F(ShellHookInstaller, ALinkedBashrcIsNeverFollowed) {
  context_.shell = "bash";
  write("dotfiles-bashrc", "mine\n");
  fs::create_symlink(file("dotfiles-bashrc"), file(".bashrc"));
  EXPECT_EQ(run().skipped, 1u);
  EXPECT_EQ(only_entry().state, HookOutcome::skipped_symlink);
  EXPECT_TRUE(fs::is_symlink(file(".bashrc")));
  EXPECT_EQ(read("dotfiles-bashrc"), "mine\n");
}

TEST_F(ShellHookInstaller, ABrokenBlockIsUnreadableAndLeftAloneBothWays) {
  context_.shell = "bash";
  const std::string broken =
      "mine\n" + std::string(kHookBeginMarker) + "\n" + block(HookShell::bash);
  write(".bashrc", broken);
  EXPECT_EQ(run().skipped, 1u);
  EXPECT_EQ(only_entry().state, HookOutcome::unreadable);
  EXPECT_EQ(read(".bashrc"), broken);
  EXPECT_FALSE(switch_off().removed);
  EXPECT_EQ(only_entry().state, HookOutcome::unreadable);
  EXPECT_EQ(read(".bashrc"), broken);
}

TEST_F(ShellHookInstaller, WithoutAKnownToolNoFileIsTouchedAndEntriesStay) {
  context_.shell = "bash";
  write(".bashrc", "mine\n");
  run();
  const ShellHookEntry before = only_entry();
  write(".zshrc", "zsh of mine\n");
  context_.cli.reset();
  ShellHookRun result = run();
  EXPECT_TRUE(result.no_hook);
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(read(".zshrc"), "zsh of mine\n");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].path, before.path);
  EXPECT_EQ(entries()[0].state, HookOutcome::written);
}

TEST_F(ShellHookInstaller, NoticeStaysWhileInstallingAndOtherFilesEntriesStay) {
  context_.shell = "bash";
  write(".bashrc", "mine\n");
  ShellHookState state;
  state.files.push_back({"zsh", "/elsewhere/.zshrc", HookOutcome::skipped_owner, false, false, 5});
  state.notice_pending = ShellHookNotice{"acme", "backend"};
  write_shell_hook_state(data(), state);

  run();
  ShellHookState after = read_shell_hook_state(data());
  ASSERT_EQ(after.files.size(), 2u);
  EXPECT_EQ(after.files[0].path, file(".bashrc").string());
  EXPECT_EQ(after.files[1], state.files[0]);
  EXPECT_EQ(after.notice_pending, state.notice_pending);

  // Taking the hook out drops the notice and the entry of the file whose block it took out; the
  // entry of a file that was no target stays.
  EXPECT_EQ(switch_off().removed, 1u);
  after = read_shell_hook_state(data());
  EXPECT_FALSE(after.notice_pending.has_value());
  EXPECT_EQ(after.files, state.files);
  EXPECT_EQ(read(".bashrc"), "mine\n");
}

TEST_F(ShellHookInstaller, TakingTheHookOutOfAFileNoLongerATargetDropsItsEntry) {
  context_.shell = "bash";
  write(".bashrc", "mine\n");
  run();
  // The bash hook now belongs in the login files: ".bashrc" is no target any more.
  context_.bash_login = true;
  write(".bash_profile", "login\n");
  ShellHookRun off = switch_off();
  EXPECT_EQ(off.removed, 1u);
  EXPECT_EQ(read(".bashrc"), "mine\n");
  EXPECT_TRUE(entries().empty());
}

// A home whose name is no UTF-8 still loses its blocks when the hook is switched off, and the
// state file, which cannot carry such a path, records nothing of it and stays readable.
TEST_F(ShellHookInstaller, SwitchingOffTakesTheBlockOutOfAFileWhosePathIsNoUtf8) {
  const fs::path odd = dir_.path() / std::string("h\xFF");
  fs::create_directories(odd);
  context_.home = odd.string();
  context_.shell = "bash";
  std::ofstream(odd / ".bashrc") << "mine\n" << block(HookShell::bash);
  const std::string broken = "zsh of mine\n" + std::string(kHookBeginMarker) + "\n";
  std::ofstream(odd / ".zshrc") << broken;
  ShellHookState state;
  state.files.push_back({"zsh", "/elsewhere/.zshrc", HookOutcome::skipped_owner, false, false, 5});
  write_shell_hook_state(data(), state);

  ShellHookRun off = switch_off();
  EXPECT_EQ(off.removed, 1u);
  EXPECT_EQ(off.skipped, 1u);
  EXPECT_EQ(TempDir::read(odd / ".bashrc"), "mine\n");
  EXPECT_EQ(TempDir::read(odd / ".zshrc"), broken);
  EXPECT_EQ(entries(), state.files);
}

}  // namespace
}  // namespace lanternwick
