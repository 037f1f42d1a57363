#include "core/shell/hook_state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

ShellHookState sample_state() {
  ShellHookState state;
  state.files.push_back({"zsh", "/h/.zshrc", HookOutcome::written, false, true, 1700000000});
  state.files.push_back({"bash", "/h/.bashrc", HookOutcome::removed_by_person, true, false, 1700000001});
  state.notice_pending = ShellHookNotice{"acme", "backend"};
  return state;
}

TEST(ShellHookState, WritesCompactTextInFixedKeyOrderAndReadsItBack) {
  TempDir dir;
  write_shell_hook_state(dir.path().string(), sample_state());
  EXPECT_EQ(TempDir::read(dir / "shell-hook.json"),
            R"({"files":[{"shell":"zsh","path":"/h/.zshrc","state":"written","newline_added":false,)"
            R"("created":true,"at":1700000000},{"shell":"bash","path":"/h/.bashrc","state":"removed_by_person",)"
            R"("newline_added":true,"at":1700000001}],"notice_pending":{"organization":"acme","group":"backend"}})");
  EXPECT_EQ(read_shell_hook_state(dir.path().string()), sample_state());
}

TEST(ShellHookState, ReadsDefaultsAndSkipsUnknownKeys) {
  TempDir dir;
  dir.write("shell-hook.json",
            R"( {"extra":1,"files":[{"shell":"fish","path":"/p","state":"unreadable","more":[]}],)"
            R"("notice_pending":null} )");
  ShellHookState state = read_shell_hook_state(dir.path().string());
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0], (ShellHookEntry{"fish", "/p", HookOutcome::unreadable, false, false, 0}));
  EXPECT_FALSE(state.notice_pending.has_value());
}

TEST(ShellHookState, AnyFaultReadsAsTheEmptyState) {
  const std::string cases[] = {
      "",
      "[]",
      "{\"files\":[]} x",
      R"({"files":[{"shell":"zsh","path":"/a","state":"written"},{"shell":"zsh","path":"/b","state":"gone"}]})",
      R"({"files":[{"shell":"zsh","path":"/a","state":"written","state":"written"}]})",
      R"({"files":[],"files":[]})",
      R"({"files":[{"shell":"zsh","state":"written"}]})",
      R"({"files":[{"shell":"zsh","path":"/a","state":"written","created":"yes"}]})",
      R"({"files":[{"shell":"zsh","path":"/a","state":"written","at":1.5}]})",
      R"({"files":{}})",
      R"({"notice_pending":{"organization":"acme"}})",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    dir.write("shell-hook.json", text);
    EXPECT_EQ(read_shell_hook_state(dir.path().string()), ShellHookState{}) << text;
  }
  TempDir missing;
  EXPECT_EQ(read_shell_hook_state(missing.path().string()), ShellHookState{});
}

TEST(ShellHookState, ReadsUpToOneMebibyte) {
  TempDir dir;
  const std::string body = R"({"files":[{"shell":"zsh","path":"/a","state":"written"}]})";
  dir.write("shell-hook.json", body + std::string(1'048'576 - body.size(), ' '));
  EXPECT_EQ(read_shell_hook_state(dir.path().string()).files.size(), 1u);
  dir.write("shell-hook.json", body + std::string(1'048'577 - body.size(), ' '));
  EXPECT_TRUE(read_shell_hook_state(dir.path().string()).files.empty());
}

TEST(ShellHookState, EqualStateLeavesTheFileAloneAndAnotherTimeRewritesIt) {
  TempDir dir;
  const std::string data = dir.path().string();
  write_shell_hook_state(data, sample_state());
  // Mark the file so a rewrite would show.
  fs::path file = dir / "shell-hook.json";
  const auto marked = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, marked);
  write_shell_hook_state(data, sample_state());
  EXPECT_EQ(fs::last_write_time(file), marked);

  ShellHookState later = sample_state();
  later.files[1].at += 1;
  write_shell_hook_state(data, later);
  EXPECT_NE(fs::last_write_time(file), marked);
  EXPECT_EQ(read_shell_hook_state(data), later);
}

TEST(ShellHookState, LockIsExclusiveAcrossOpensOfTheFolder) {
  TempDir dir;
  std::optional<ShellHookLock> held = lock_shell_hooks(dir.path().string());
  ASSERT_TRUE(held.has_value());
  // A second open of the folder cannot take the lock while the first holds it.
  int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  held.reset();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_FALSE(lock_shell_hooks((dir / "missing").string()).has_value());
}

}  // namespace
}  // namespace lanternwick
