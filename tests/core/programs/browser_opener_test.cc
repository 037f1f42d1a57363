// Opening an address through a stand-in `xdg-open` first on the search path: the opener gets the
// address as its one argument with null standard streams, its own failure is not seen, and a
// missing opener is the one failure.
#include "core/programs/browser_opener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class BrowserOpener : public ::testing::Test {
 protected:
  void place_opener(const std::string& body) {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n" << body;
    fs::permissions(bin_ / "xdg-open", fs::perms(0755));
  }
  platform::EnvLookup env() { return testing::env_with({{"PATH", bin_.string()}, {"HOME", (dir_.path() / "home").string()}}); }
  // Waits for the opener's report, written last by the stand-in.
  std::string report() {
    while (!fs::exists(dir_.path() / "done")) std::this_thread::yield();
    return testing::TempDir::read(dir_.path() / "seen");
  }

  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
};

TEST_F(BrowserOpener, TheOpenerGetsTheAddressAloneAndNullStreams) {
  const std::string out = dir_.path().string();
  place_opener("streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$streams\" > " + out + "/seen\n"
               "touch " + out + "/done\nexit 3\n");
  ASSERT_TRUE(open_in_browser("https://example.test/a?b=c d", env()).ok());
  EXPECT_EQ(report(), "1|https://example.test/a?b=c d|/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(BrowserOpener, WithoutAnOpenerTheBrowserCannotBeOpened) {
  fs::create_directories(bin_);
  EXPECT_EQ(open_in_browser("https://example.test", env()).message(), kBrowserNotOpened);
}

}  // namespace
}  // namespace lanternwick
