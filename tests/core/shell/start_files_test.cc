#include "core/shell/start_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kBegin(kHookBeginMarker);
const std::string kEnd(kHookEndMarker);

std::vector<std::string> target_paths(const ShellHookContext& context) {
  std::vector<std::string> paths;
  for (const HookTarget& t : find_hook_targets(context)) paths.push_back(t.path);
  return paths;
}

TEST(StartFiles, TargetsFollowTheLoginShellAndTheFilesPresent) {
  TempDir dir;
  const std::string home = dir.path().string();
  ShellHookContext context{.home = home, .shell = "zsh"};
  std::vector<HookTarget> targets = find_hook_targets(context);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].path, home + "/.zshrc");
  EXPECT_TRUE(targets[0].may_create);
  EXPECT_FALSE(targets[0].zdotdir_unknown);

  context.shell = "bash";
  EXPECT_EQ(target_paths(context), std::vector<std::string>{home + "/.bashrc"});

  // With login bash only ".profile" present it is the target; a fish folder reached through a
  // link counts; PowerShell editions each give their profile with their flags.
  dir.write(".profile", "");
  fs::create_directories(dir / "real-fish");
  fs::create_directories(dir / ".config");
  fs::create_directory_symlink(dir / "real-fish", dir / ".config/fish");
  context.bash_login = true;
  context.powershell = PowerShellProfiles{
      .documents = "/docs",
      .editions = {{PowerShellKind::powershell_7, true, false}, {PowerShellKind::windows_powershell_5, false, true}}};
  targets = find_hook_targets(context);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].path, home + "/.profile");
  EXPECT_EQ(targets[1].path, home + "/.config/fish/conf.d/orvane-lanternwick.fish");
  EXPECT_TRUE(targets[1].own_file);
  EXPECT_EQ(targets[2].path, "/docs/WindowsPowerShell/Microsoft.PowerShell_profile.ps1");
  EXPECT_TRUE(targets[2].constrained);
  EXPECT_EQ(targets[3].path, "/docs/PowerShell/Microsoft.PowerShell_profile.ps1");
  EXPECT_TRUE(targets[3].policy_blocked);

  // A linked ".zshrc" exists, so it is a target whatever the login shell.
  fs::create_symlink(dir / "elsewhere", dir / ".zshrc");
  context.powershell.reset();
  EXPECT_EQ(target_paths(context)[0], home + "/.zshrc");
}

TEST(StartFiles, ZshFolderIsUnknownWhenItsEarlierFilesMaySetIt) {
  struct Case {
    std::string file;
    std::string text;
    bool unknown;
  };
  const Case cases[] = {
      {"", "", false},
      {".zshenv", "", true},
      {".zprofile", "# ZDOTDIR only in a comment\n", true},
      {".zprofile", "export PATH=/bin\n", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.file.empty()) dir.write(c.file, c.text);
    std::vector<HookTarget> targets = find_hook_targets({.home = dir.path().string(), .shell = "zsh"});
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].zdotdir_unknown, c.unknown) << c.file << c.text;
    // A known ZDOTDIR decides by itself.
    EXPECT_FALSE(find_hook_targets({.home = dir.path().string(), .zdotdir = "/z", .shell = "zsh"})[0].zdotdir_unknown);
  }
}

TEST(StartFiles, BlockReadsTheScriptInEachShellsWords) {
  EXPECT_EQ(*hook_block(HookShell::bash, "/d/it's/hook.bash"),
            kBegin + "\nif [ -r '/d/it'\\''s/hook.bash' ]; then . '/d/it'\\''s/hook.bash'; fi\n" + kEnd + "\n");
  EXPECT_EQ(*hook_block(HookShell::fish, "/d/hook.fish"),
            kBegin + "\nif test -r '/d/hook.fish'; source '/d/hook.fish'; end\n" + kEnd + "\n");
  EXPECT_EQ(*hook_block(HookShell::pwsh, "/d/hook.ps1"),
            kBegin + "\nif (Test-Path -LiteralPath '/d/hook.ps1') { . '/d/hook.ps1' }\n" + kEnd + "\n");
  EXPECT_EQ(*hook_block(HookShell::pwsh, "/d\xC3\xA9/h"),
            kBegin + "\n& { $f = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('L2TDqS9o')); "
                     "if (Test-Path -LiteralPath $f) { . $f } }\n" + kEnd + "\n");
  EXPECT_FALSE(hook_block(HookShell::zsh, "/d\xFF/h").has_value());
}

TEST(StartFiles, FindsOneWholeBlockAndCallsEveryOtherArrangementBroken) {
  using Kind = BlockSearch::Kind;
  const std::string block = kBegin + "\nsource\n" + kEnd + "\n";
  struct Case {
    std::string text;
    Kind kind;
    size_t start = 0;
    size_t end = 0;
  };
  const Case cases[] = {
      {"", Kind::none},
      {"a\n" + kBegin + " \n" + kEnd + "x\n", Kind::none},
      {"a\n" + block + "b\n", Kind::found, 2, 2 + block.size()},
      {kBegin + "\r\nx\r\n" + kEnd + "\r\n", Kind::found, 0, kBegin.size() + kEnd.size() + 7},
      {"a\n" + kBegin + "\n" + kEnd, Kind::found, 2, 2 + kBegin.size() + 1 + kEnd.size()},
      {block + block, Kind::broken},
      {kEnd + "\n" + kBegin + "\n", Kind::broken},
      {kBegin + "\n" + kBegin + "\n" + kEnd + "\n", Kind::broken},
      {"a\n" + kBegin + "\n", Kind::broken},
  };
  for (const Case& c : cases) {
    BlockSearch found = find_hook_block(c.text);
    EXPECT_EQ(found.kind, c.kind) << c.text;
    if (c.kind == Kind::found) {
      EXPECT_EQ(found.start, c.start) << c.text;
      EXPECT_EQ(found.end, c.end) << c.text;
    }
  }
}

HookOutcome refusal_of(const fs::path& path, std::optional<uint32_t> uid = std::nullopt, bool utf16 = false) {
  StartFileRead read = read_start_file(path.string(), uid, utf16);
  EXPECT_EQ(read.kind, StartFileRead::Kind::refused) << path;
  return read.refusal;
}

TEST(StartFiles, ReadingRefusesWhatItMustNotTouch) {
  TempDir dir;
  EXPECT_EQ(read_start_file((dir / "missing").string(), std::nullopt, false).kind, StartFileRead::Kind::absent);
  dir.write("real", "text\n");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(refusal_of(dir / "link"), HookOutcome::skipped_symlink);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(refusal_of(dir / "pipe"), HookOutcome::unreadable);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(refusal_of(dir / "folder"), HookOutcome::unreadable);
  EXPECT_EQ(refusal_of(dir / "real", ::getuid() + 1), HookOutcome::skipped_owner);
  dir.write("nul", std::string("a\0b", 3));
  EXPECT_EQ(refusal_of(dir / "nul"), HookOutcome::unreadable);
  dir.write("latin1", "caf\xE9\n");
  EXPECT_EQ(refusal_of(dir / "latin1"), HookOutcome::unreadable);
  dir.write("big", std::string(1'048'577, 'x'));
  EXPECT_EQ(refusal_of(dir / "big"), HookOutcome::unreadable);
  dir.write("limit", std::string(1'048'576, 'x'));
  EXPECT_EQ(read_start_file((dir / "limit").string(), ::getuid(), false).file.size, 1'048'576u);
}

// A file of another user that this user may not open belongs to that user: "skipped_owner", not
// "unreadable". Run as root, the check happens in a child that has become the "nobody" user.
TEST(StartFiles, AnotherUsersFileThisUserCannotOpenIsThatUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  constexpr uid_t kNobody = 65534;
  constexpr int kFolderHidden = 99;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write(".bashrc", "root's\n");
  ::chmod((dir / ".bashrc").c_str(), 0600);
  const std::string path = (dir / ".bashrc").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kFolderHidden);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) ::_exit(kFolderHidden);  // a temporary folder inside a private one
    const StartFileRead read = read_start_file(path, kNobody, false);
    ::_exit(read.kind == StartFileRead::Kind::refused ? static_cast<int>(read.refusal) : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kFolderHidden) GTEST_SKIP() << "the temporary folder is not reachable for nobody";
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(HookOutcome::skipped_owner));
}

TEST(StartFiles, ReadsUtf16ProfilesOnlyWithTheirMarkAndWhereAllowed) {
  TempDir dir;
  // "é\n" after the mark, as UTF-16LE.
  const std::string utf16("\xFF\xFE\xE9\x00\n\x00", 6);
  dir.write("profile", utf16);
  StartFileRead read = read_start_file((dir / "profile").string(), std::nullopt, true);
  ASSERT_EQ(read.kind, StartFileRead::Kind::file);
  EXPECT_TRUE(read.file.utf16);
  EXPECT_EQ(read.file.text, "\xEF\xBB\xBF\xC3\xA9\n");
  EXPECT_EQ(refusal_of(dir / "profile"), HookOutcome::unreadable);
  dir.write("odd", std::string("\xFF\xFE\x41", 3));
  EXPECT_EQ(refusal_of(dir / "odd", std::nullopt, true), HookOutcome::unreadable);
  dir.write("lone", std::string("\xFF\xFE\x00\xDC", 4));
  EXPECT_EQ(refusal_of(dir / "lone", std::nullopt, true), HookOutcome::unreadable);

  // Rewritten, the profile keeps its encoding and its mark.
  ASSERT_EQ(write_start_file((dir / "profile").string(), read.file.text + "x\n", read.file), StartFileChange::done);
  EXPECT_EQ(TempDir::read(dir / "profile"), utf16 + std::string("x\x00\n\x00", 4));
}

TEST(StartFiles, WritingKeepsThePersonsBitsAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path file = dir / ".bashrc";
  dir.write(".bashrc", "mine\n");
  ::chmod(file.c_str(), 0664);
  const mode_t old_mask = ::umask(077);
  StartFileRead read = read_start_file(file.string(), ::getuid(), false);
  ASSERT_EQ(write_start_file(file.string(), "new\n", read.file), StartFileChange::done);
  // A new file in a new folder gets 0644 less the mask.
  ASSERT_EQ(write_start_file((dir / "a/b/new").string(), "x", std::nullopt), StartFileChange::done);
  ::umask(old_mask);
  EXPECT_EQ(TempDir::read(file), "new\n");
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0664));
  EXPECT_EQ(fs::status(dir / "a/b/new").permissions(), static_cast<fs::perms>(0600));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".lanternwick-"), std::string::npos) << entry.path();
  }
}

TEST(StartFiles, AChangeMadeAfterReadingWins) {
  TempDir dir;
  fs::path file = dir / ".zshrc";
  dir.write(".zshrc", "mine\n");
  StartFileRead read = read_start_file(file.string(), std::nullopt, false);
  dir.write(".zshrc", "mine, edited\n");
  EXPECT_EQ(write_start_file(file.string(), "hook\n", read.file), StartFileChange::changed);
  EXPECT_EQ(TempDir::read(file), "mine, edited\n");
  EXPECT_EQ(delete_start_file(file.string(), read.file), StartFileChange::changed);
  EXPECT_TRUE(fs::exists(file));

  // Absent when read, made meanwhile: the person's file stays.
  EXPECT_EQ(write_start_file((dir / "later").string(), "hook\n", std::nullopt), StartFileChange::done);
  StartFileRead gone = read_start_file((dir / "nothing").string(), std::nullopt, false);
  ASSERT_EQ(gone.kind, StartFileRead::Kind::absent);
  dir.write("nothing", "made by the person\n");
  EXPECT_EQ(write_start_file((dir / "nothing").string(), "hook\n", std::nullopt), StartFileChange::changed);
  EXPECT_EQ(TempDir::read(dir / "nothing"), "made by the person\n");

  // Unchanged: deleted.
  StartFileRead again = read_start_file(file.string(), std::nullopt, false);
  EXPECT_EQ(delete_start_file(file.string(), again.file), StartFileChange::done);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(delete_start_file(file.string(), again.file), StartFileChange::changed);
}

// Times past 2262 are told apart too: an edit of the same size made later in such a year wins.
TEST(StartFiles, AnEditOfTheSameSizeFarInTheFutureWins) {
  TempDir dir;
  const fs::path file = dir / ".zshrc";
  auto date = [&](int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
  };
  dir.write(".zshrc", "mine\n");
  ASSERT_TRUE(date(10'413'792'000));  // 2300-01-01
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != 10'413'792'000) GTEST_SKIP() << "this file system cannot date a file in 2300";
  StartFileRead read = read_start_file(file.string(), std::nullopt, false);
  ASSERT_EQ(read.kind, StartFileRead::Kind::file);
  dir.write(".zshrc", "ours\n");
  ASSERT_TRUE(date(10'426'838'400));  // 2300-06-01
  EXPECT_EQ(write_start_file(file.string(), "hook\n", read.file), StartFileChange::changed);
  EXPECT_EQ(TempDir::read(file), "ours\n");
  EXPECT_EQ(delete_start_file(file.string(), read.file), StartFileChange::changed);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace lanternwick
