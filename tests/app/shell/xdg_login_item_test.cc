// The login item as an XDG autostart entry.
#include <gtest/gtest.h>

#include "core/programs/installed_copy.h"
#include "app/shell/xdg_login_item.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

class XdgLoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    home_.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "app");
  }
  platform::EnvLookup env() {
    return [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_.path().string();
      return std::nullopt;
    };
  }
  testing::TempDir home_;
  std::filesystem::path folder_ = home_.path() / ".local" / "lib" / "orvane-lanternwick";
};

TEST_F(XdgLoginItemTest, TheInstalledCopyWritesAndRemovesAValidAutostartEntry) {
  XdgLoginItem item(folder_ / "orvane-lanternwick", env());
  EXPECT_EQ(item.state(), (LoginItemState{true, false}));
  ASSERT_TRUE(item.set(true).ok());
  const auto entry = home_.path() / ".config" / "autostart" / "ai.kestrelmoor.orvane-lanternwick.desktop";
  EXPECT_EQ(item.state(), (LoginItemState{true, true}));
  const std::string text = testing::TempDir::read(entry);
  EXPECT_NE(text.find("Exec=\"" + (folder_ / "orvane-lanternwick").string() + "\" --background\n"), std::string::npos)
      << text;
  auto checked = testing::run_child({"/usr/bin/desktop-file-validate", entry.string()}, {});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "");
  ASSERT_TRUE(item.set(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(item.state(), (LoginItemState{true, false}));
}

TEST_F(XdgLoginItemTest, AnEntryThatCannotBeExaminedLeavesTheStateUntold) {
  XdgLoginItem item(folder_ / "orvane-lanternwick", env());
  const auto autostart = home_.path() / ".config" / "autostart";
  std::filesystem::create_directories(autostart);
  // A link to itself: looking at it fails, which is neither "set" nor "not set".
  const auto entry = autostart / "ai.kestrelmoor.orvane-lanternwick.desktop";
  std::filesystem::create_symlink(entry, entry);
  EXPECT_EQ(item.state(), (LoginItemState{true, false, true}));
  // No folder that could hold the entry is a plain "not set".
  std::filesystem::remove_all(home_.path() / ".config");
  home_.write(".config", "a file");
  EXPECT_EQ(item.state(), (LoginItemState{true, false, false}));
}

TEST_F(XdgLoginItemTest, ACopyOutsideItsInstalledPlaceHasNoLoginItem) {
  home_.write("build/orvane-lanternwick", "app");
  XdgLoginItem item(home_.path() / "build" / "orvane-lanternwick", env());
  EXPECT_EQ(item.state(), (LoginItemState{false, false}));
  EXPECT_FALSE(item.set(true).ok());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config" / "autostart"));
}

TEST(AutostartEntry, QuotesThePathAsTheFormatAsks) {
  EXPECT_NE(autostart_entry_text("/opt/a b/$x\"y%z\\w").find(R"(Exec="/opt/a b/\\$x\\"y%%z\\\\w" --background)"),
            std::string::npos);
  auto xdg = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_CONFIG_HOME") return "/cfg";
    if (std::string_view(name) == "HOME") return "/home/p";
    return std::nullopt;
  };
  EXPECT_EQ(autostart_entry_path(xdg), "/cfg/autostart/ai.kestrelmoor.orvane-lanternwick.desktop");
}

}  // namespace
}  // namespace lanternwick
