// The window's door for the account service: the login item it sets for the tool answers with the
// same texts as the window's own command, and finds the choice's folder as the command does.
#include "app/commands/app_door.h"
#include "app/commands/login_item_choice.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/files/data_folder.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

class AppDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / ".local/lib/orvane-lanternwick");
    home_.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "app");
  }

  platform::EnvLookup env() {
    return [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_.path().string();
      return std::nullopt;
    };
  }

  std::shared_ptr<AppDoor> door() {
    return make_app_door(std::make_shared<Updates>(Updates::Options{}),
                         home_.path() / ".local/lib/orvane-lanternwick/orvane-lanternwick", nullptr, env());
  }

  static std::string text(const Result<json::Value>& answer) {
    return answer.ok() ? json::write_value(*answer) : answer.message();
  }

  std::filesystem::path entry() const {
    return home_.path() / ".config/autostart/ai.kestrelmoor.orvane-lanternwick.desktop";
  }

  testing::TempDir home_;
};

TEST_F(AppDoorTest, SettingTheLoginItemAnswersAsTheWindowDoes) {
  // The autostart folder is a file: the entry cannot be written, but the choice is kept.
  std::filesystem::create_directories(home_.path() / ".config");
  home_.write(".config/autostart", "");
  EXPECT_EQ(text(door()->set_login_item(true)), kLoginItemNotAdded);
  const std::filesystem::path data = *default_data_dir(env());
  EXPECT_EQ(testing::TempDir::read(data / "login-item"), "on\n");

  std::filesystem::remove(home_.path() / ".config/autostart");
  EXPECT_EQ(text(door()->set_login_item(true)), R"({"available":true,"enabled":true})");
  // An entry that cannot be removed (a folder with something in it stands in its place).
  std::filesystem::remove(entry());
  std::filesystem::create_directories(entry());
  home_.write(".config/autostart/ai.kestrelmoor.orvane-lanternwick.desktop/x", "");
  EXPECT_EQ(text(door()->set_login_item(false)), kLoginItemNotRemoved);
  EXPECT_EQ(testing::TempDir::read(data / "login-item"), "off\n");
}

}  // namespace
}  // namespace lanternwick
