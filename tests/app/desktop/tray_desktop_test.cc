// The real application's tray item as a tray host sees it on the private session bus: the item
// registers with the host's watcher with an icon the host can find, its menu's "open" shows the
// window and its "quit" ends the run as the person's quit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json_reader.h"
#include "platform/user_folders.h"
#include "tests/app/desktop/fake_session_services.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::ChildProcess;
using testing::run_child;

// The mean of the screen's green channel, 0 to 1: the fixture page's yellow shows up in it.
double screen_green() {
  const std::string shot = (std::filesystem::path(std::getenv("TMPDIR")) / "tray-screen.png").string();
  auto taken = run_child({"/usr/bin/import", "-window", "root", shot}, {});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  auto measured = run_child({"/usr/bin/convert", shot, "-format", "%[fx:mean.g]", "info:"}, {});
  return std::stod(measured.out.empty() ? "0" : measured.out);
}

TEST(TrayItem, ItsMenuOpensTheWindowAndQuitsAsThePersonsQuit) {
  testing::FakeSessionServices host;
  ASSERT_TRUE(host.ready());
  testing::TempDir logs;
  ChildProcess app({testing::kFixtureAppPath, "--background"},
                   {{"LANTERNWICK_LOG_DIR", logs.path().string()}, {"LANGUAGE", "en"}});
  auto item = host.wait_for_item(std::chrono::seconds(60));
  ASSERT_TRUE(item) << app.err_so_far();
  EXPECT_EQ(item->path, "/org/ayatana/NotificationItem/lanternwick");

  testing::TrayHost tray(*item);
  // The item's icon name is the page's mark as a file the host can read.
  auto icon = tray.text_property("IconName");
  ASSERT_TRUE(icon);
  EXPECT_NE(testing::TempDir::read(*icon).find("<svg"), std::string::npos) << *icon;

  auto menu = tray.menu_path();
  ASSERT_TRUE(menu);
  std::vector<std::pair<std::string, int32_t>> entries;
  while (entries.size() < 2) {
    entries = tray.entries(*menu);
    if (entries.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::map<std::string, int32_t> ids(entries.begin(), entries.end());
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids.count("Open Lanternwick"));
  ASSERT_TRUE(ids.count("Quit Lanternwick"));

  const double hidden = screen_green();
  ASSERT_TRUE(tray.click(*menu, ids["Open Lanternwick"]));
  bool shown = false;
  while (!shown) {
    shown = screen_green() > hidden + 0.01;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown);

  ASSERT_TRUE(tray.click(*menu, ids["Quit Lanternwick"]));
  const testing::ChildResult ended = app.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  std::ifstream log(logs.path() / "lanternwick.log");
  std::string line;
  bool logged = false;
  while (std::getline(log, line)) {
    logged = logged || (line.find("\"owner_end\"") != std::string::npos &&
                        line.find("\"person_quit\"") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  auto record = json::read_strict(testing::TempDir::read(platform::default_data_folder().value() / "owner-run.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->find("origin")->as_string(), "person_quit");
}

}  // namespace
}  // namespace lanternwick
