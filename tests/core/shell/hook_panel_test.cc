// The terminal hook panel's status from the data folder, and the notice a first install leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_panel.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class HookPanel : public ::testing::Test {
 protected:
  std::string data() const { return dir_.path().string(); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(data() + "/" + name).parent_path());
    ASSERT_TRUE(write_private_file(data() + "/" + name, text).ok());
  }
  std::string word(const char* key) { return shell_status_json(data()).find(key)->as_string(); }

  testing::TempDir dir_;
};

TEST_F(HookPanel, HookChoiceAndMapWords) {
  EXPECT_EQ(json::write_value(shell_status_json(data())),
            R"({"choice":"default","files":[],"hook":"default_off","map":"missing"})");
  write("shell/map.json", R"({"version":1,"rows":[{"folder":"/w","pool":"p","context":"org:1","claude":true,"codex":true}]})");
  EXPECT_EQ(word("hook"), "default_on");
  EXPECT_EQ(word("choice"), "default");
  EXPECT_EQ(word("map"), "ok");
  ASSERT_TRUE(write_shell_hook_flag(data(), false).ok());
  EXPECT_EQ(word("hook"), "off");
  EXPECT_EQ(word("choice"), "off");
  ASSERT_TRUE(write_shell_hook_flag(data(), true).ok());
  write("shell/map.json", R"({"version":2,"rows":[]})");
  EXPECT_EQ(word("hook"), "on");
  EXPECT_EQ(word("map"), "unknown_version");

  EXPECT_EQ(json::write_value(shell_status_json("relative/data")),
            R"({"choice":"default","files":[],"hook":"default_off","map":"unreadable"})");
}

TEST_F(HookPanel, FilesShowOnlyWellFormedEntries) {
  write("shell-hook.json",
        R"({"files":[{"shell":"zsh","path":"/h/.zshrc","state":"written","created":true},)"
        R"({"shell":"bash","path":"/h/.bashrc"},{"shell":"fish","path":7,"state":"written"},)"
        R"("odd",{"shell":"bash","path":"/h/.bashrc","state":"skipped_symlink"}]})");
  EXPECT_EQ(json::write_value(*shell_status_json(data()).find("files")),
            R"([{"shell":"zsh","path":"/h/.zshrc","state":"written"},)"
            R"({"shell":"bash","path":"/h/.bashrc","state":"skipped_symlink"}])");
  write("shell-hook.json", R"({"files":[{"shell":"zsh","path":"/h/.zshrc","state":"written"}],"pad":")" +
                               std::string(1'048'576, 'x') + "\"}");
  EXPECT_EQ(json::write_value(*shell_status_json(data()).find("files")), "[]");
}

TEST_F(HookPanel, NoticeIsKeptOnlyBesideAWrittenFile) {
  const ShellHookNotice notice{"Acme", "Backend"};
  record_shell_hook_notice(data(), notice);
  EXPECT_FALSE(fs::exists(dir_ / kShellHookStateFile));

  ShellHookState state;
  state.files.push_back({"zsh", "/h/.zshrc", HookOutcome::written, false, true, 1});
  write_shell_hook_state(data(), state);
  record_shell_hook_notice(data(), notice);
  EXPECT_EQ(read_shell_hook_state(data()).notice_pending, notice);
  EXPECT_EQ(json::write_value(shell_hook_notice_json(notice)), R"({"organization":"Acme","group":"Backend"})");

  clear_shell_hook_notice(data());
  EXPECT_EQ(read_shell_hook_state(data()), state);
  // Nothing pending: the file is not written again.
  const auto before = fs::last_write_time(dir_ / kShellHookStateFile);
  fs::last_write_time(dir_ / kShellHookStateFile, before - std::chrono::hours(1));
  clear_shell_hook_notice(data());
  EXPECT_EQ(fs::last_write_time(dir_ / kShellHookStateFile), before - std::chrono::hours(1));
}

}  // namespace
}  // namespace lanternwick
