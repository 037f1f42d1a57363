// The watchdog job at the service's start: only an installed copy serving the default data
// folder looks after it, following the folder's watchdog setting.
#include "app/shell/watchdog_start.h"

#include <gtest/gtest.h>

#include "core/files/private_storage.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class WatchdogStart : public StoreTest {
 protected:
  void SetUp() override {
    open();
    runtime_ = std::make_shared<RuntimeState>(store_, dir_.path());
    fs::create_directories(app_folder());
    home_.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "app");
    home_.write(".local/lib/orvane-lanternwick/lanternwick", "tool");
  }
  fs::path app_folder() const { return home_ / ".local/lib/orvane-lanternwick"; }
  fs::path data_folder() const { return home_ / ".local/share/ai.kestrelmoor.orvane-lanternwick"; }
  std::optional<std::string> start(const fs::path& data, const fs::path& executable) {
    CommandRunner runner = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls_.push_back(line);
      return true;
    };
    return refresh_watchdog_job_at_start(*runtime_, data, executable, env_with({{"HOME", home_.path().string()}}),
                                         runner);
  }

  TempDir home_;
  std::shared_ptr<RuntimeState> runtime_;
  std::vector<std::string> calls_;
};

TEST_F(WatchdogStart, InstalledCopyInstallsOrRemovesTheJobAndKeepsIt) {
  EXPECT_EQ(start(data_folder(), app_folder() / "orvane-lanternwick"), "installed");
  const fs::path service = home_ / ".config/systemd/user/orvane-lanternwick-watchdog.service";
  EXPECT_NE(TempDir::read(service).find((app_folder() / "lanternwick").string()), std::string::npos);
  ASSERT_TRUE(runtime_->watchdog_job().has_value());
  EXPECT_EQ(runtime_->watchdog_job()->program, (app_folder() / "lanternwick").string());

  ASSERT_TRUE(write_private_file((data_folder() / "watchdog").string(), "off\n").ok());
  EXPECT_EQ(start(data_folder(), app_folder() / "orvane-lanternwick"), "removed");
  EXPECT_FALSE(fs::exists(service));
}

// The job runs the tool the copy would find for itself: the one beside it, else one on PATH.
TEST_F(WatchdogStart, ACopyWithoutItsToolRunsTheToolFoundOnThePath) {
  fs::remove(app_folder() / "lanternwick");
  fs::create_directories(home_ / "bin");
  home_.write("bin/lanternwick", "tool");
  CommandRunner runner = [](const std::string&, const std::vector<std::string>&) { return true; };
  const auto env = env_with({{"HOME", home_.path().string()}, {"PATH", (home_ / "bin").string()}});
  EXPECT_EQ(refresh_watchdog_job_at_start(*runtime_, data_folder(), app_folder() / "orvane-lanternwick", env, runner),
            "installed");
  ASSERT_TRUE(runtime_->watchdog_job().has_value());
  EXPECT_EQ(runtime_->watchdog_job()->program, fs::canonical(home_ / "bin/lanternwick").string());
}

TEST_F(WatchdogStart, OtherCopiesAndFoldersLeaveTheJobAlone) {
  fs::create_directories(home_ / "build");
  home_.write("build/orvane-lanternwick", "app");
  EXPECT_EQ(start(data_folder(), home_ / "build/orvane-lanternwick"), std::nullopt) << "a build folder";
  EXPECT_EQ(start(dir_.path(), app_folder() / "orvane-lanternwick"), std::nullopt) << "another data folder";
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(runtime_->watchdog_job().has_value());
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

}  // namespace
}  // namespace lanternwick::testing
