// Open hand-overs are on only while "orvane-handovers" is a regular file of the data folder.
#include "core/sessions/handover_switch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(HandoverSwitch, IsOnOnlyForARegularFileOfItsOwn) {
  testing::TempDir dir;
  EXPECT_FALSE(handovers_enabled(dir.path()));
  const fs::path target = dir.write("elsewhere", "on");
  fs::create_symlink(target, dir / kHandoverSwitchFile);
  EXPECT_FALSE(handovers_enabled(dir.path()));
  fs::remove(dir / kHandoverSwitchFile);
  fs::create_directory(dir / kHandoverSwitchFile);
  EXPECT_FALSE(handovers_enabled(dir.path()));
  fs::remove(dir / kHandoverSwitchFile);
  dir.write(kHandoverSwitchFile, "on");
  EXPECT_TRUE(handovers_enabled(dir.path()));
}

}  // namespace
}  // namespace lanternwick
