// The real application, run as a child process with a display and a session bus of its own
// (scripts/with-display): the smoke test's report, the stop on SIGTERM, and a second start.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json_reader.h"
#include "platform/user_folders.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::ChildProcess;
using testing::run_child;

// The data folder the application uses under this run's HOME.
std::filesystem::path data_folder() { return platform::default_data_folder().value(); }

std::string read_text(const std::filesystem::path& path) { return testing::TempDir::read(path); }

// Waits (polling) until the record of `app` is in "owner-run.json"; false when it ended first.
bool wait_for_owner(testing::ChildProcess& app) {
  const std::string needle = "\"pid\":" + std::to_string(app.pid()) + ",";
  while (read_text(data_folder() / "owner-run.json").find(needle) == std::string::npos ||
         !std::filesystem::exists(data_folder() / "control.json")) {
    if (app.wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The mean of the screen's green channel, 0 to 1: the page's yellow shows up in it.
double screen_green() {
  const std::string shot = (std::filesystem::path(std::getenv("TMPDIR")) / "screen.png").string();
  auto taken = run_child({"/usr/bin/import", "-window", "root", shot}, {});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  auto measured = run_child({"/usr/bin/convert", shot, "-format", "%[fx:mean.g]", "info:"}, {});
  return std::stod(measured.out.empty() ? "0" : measured.out);
}

TEST(AppProcess, SmokeTestReportsTheWindowAndTheReadyLine) {
  struct Case {
    std::vector<std::string> flags;
    const char* window;
  };
  for (const Case& c : {Case{{"--smoke-test"}, "visible"}, Case{{"--background", "--smoke-test"}, "hidden"}}) {
    std::vector<std::string> argv = {testing::kFixtureAppPath};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto result = run_child(argv, {});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string("LANTERNWICK_WINDOW ") + c.window +
                              "\nLANTERNWICK_TRAY present\nLANTERNWICK_FRONTEND_READY 0.7.173\n")
        << result.err;
  }
  // The smoke test kept to its own folder: nothing was written in the person's data folder.
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
}

TEST(AppProcess, WithoutADisplayItSaysItCannotStartAndExitsWith1) {
  auto result = run_child({testing::kFixtureAppPath, "--smoke-test"}, {{"DISPLAY", ":4242"}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("Orvane Lanternwick could not start. Check app-data permissions, another running "
                            "instance and native vault access.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(AppProcess, ASmokeTestWithoutATemporaryFolderSaysWhyAndExitsWith1) {
  testing::TempDir here;
  const std::filesystem::path not_a_folder = here.path() / "tmp";
  std::ofstream(not_a_folder) << "a file\n";
  auto result = run_child({testing::kFixtureAppPath, "--smoke-test"}, {{"TMPDIR", not_a_folder.string()}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("Orvane Lanternwick could not start: the temporary folder could not be found"),
            std::string::npos)
      << result.err;
}

TEST(AppProcess, WithoutItsTrayIconItRunsWithoutTheTrayItemAndSaysWhy) {
  testing::TempDir home;
  std::ofstream(home.path() / ".cache") << "not a folder\n";
  auto result = run_child({testing::kFixtureAppPath, "--smoke-test"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("LANTERNWICK_TRAY missing\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("Lanternwick could not add its menu-bar icon: "), std::string::npos) << result.err;
}

TEST(AppProcess, SigtermStopsTheServiceAndExitsWith75) {
  ChildProcess app({testing::kFixtureAppPath, "--background"}, {});
  ASSERT_TRUE(wait_for_owner(app)) << app.err_so_far();
  app.signal(SIGTERM);
  const testing::ChildResult result = app.wait();
  EXPECT_EQ(result.exit_code, 75) << result.err;
  auto record = json::read_strict(read_text(data_folder() / "owner-run.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->find("stop_asked")->as_string(), "sigterm");
  EXPECT_EQ(record->find("origin")->as_string(), "signal");
  EXPECT_TRUE(record->find("clean")->as_bool());
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "control.json"));
}

// A copy in the person's own installation has a login item; run from an AppImage (APPDIR) it does
// not update itself. Its start logs the login item's step first, then why it does not update. Its
// service's start looks after the terminal hook ("shell_hook"; nothing is wanted here).
TEST(AppProcess, AnInstalledCopyLogsItsLoginItemBeforeItsUpdateState) {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / ".local/lib/orvane-lanternwick";
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "orvane-lanternwick";
  std::filesystem::copy_file(testing::kFixtureAppPath, copy, std::filesystem::copy_options::overwrite_existing);
  testing::TempDir logs;
  ChildProcess app({copy.string(), "--background"},
                   {{"LANTERNWICK_LOG_DIR", logs.path().string()}, {"APPDIR", folder.string()}});
  const auto event_at = [&](const std::string& event) {
    return read_text(logs.path() / "lanternwick.log").find("\"event\":\"" + event + "\"");
  };
  // Until the four events are in the log; a start that ends before them fails here.
  for (const char* event : {"login_item", "update_check", "owner_started", "shell_hook"}) {
    while (event_at(event) == std::string::npos) {
      ASSERT_FALSE(app.wait(std::chrono::milliseconds(0))) << event << " never came\n" << app.err_so_far();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  app.signal(SIGTERM);
  app.wait();
  const std::string log = read_text(logs.path() / "lanternwick.log");
  ASSERT_NE(event_at("update_check"), std::string::npos) << log;
  ASSERT_NE(event_at("login_item"), std::string::npos) << log;
  EXPECT_LT(event_at("login_item"), event_at("update_check")) << log;
  EXPECT_NE(log.find("\"outcome\":\"dev_build\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"wanted\":false"), std::string::npos) << log;
  // The terminal hook is applied once the service has started: its line comes after the start's.
  EXPECT_LT(event_at("owner_started"), event_at("shell_hook")) << log;
}

TEST(AppProcess, ASecondStartShowsTheFirstsWindowAndMakesNoSecondOwner) {
  ChildProcess first({testing::kFixtureAppPath, "--background"}, {});
  ASSERT_TRUE(wait_for_owner(first)) << first.err_so_far();
  const double hidden = screen_green();

  // A second start with "--background" changes nothing; one without it shows the window.
  auto quiet = run_child({testing::kFixtureAppPath, "--background"}, {});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  auto second = run_child({testing::kFixtureAppPath}, {});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  bool shown = false;
  while (!shown) {
    shown = screen_green() > hidden + 0.01;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown);
  EXPECT_NE(read_text(data_folder() / "owner-run.json").find("\"pid\":" + std::to_string(first.pid()) + ","),
            std::string::npos);
  first.signal(SIGTERM);
  const testing::ChildResult result = first.wait();
  EXPECT_EQ(result.exit_code, 75);
}

}  // namespace
}  // namespace lanternwick
