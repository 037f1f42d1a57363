// The state of a Kimi Code sign-in read from its markers, which are tested through links.
#include <filesystem>
#include <fstream>

#include "core/kimi/kimi_homes.h"
#include "core/kimi/kimi_sign_in.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

TEST_F(StoreTest, KimiSignInWhosePidMarkerLinksToNothingHasNotStarted) {
  open();
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const std::filesystem::path folder = kimi_folder(dir_.path()) / id;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".kimi-login") << R"({"label":"","region":"global"})";
  std::filesystem::create_symlink(dir_.path() / "missing", folder / ".session-pid");

  EXPECT_EQ(run_kimi_login_status(dir_.path(), id, clock_), "pending");
}

}  // namespace
}  // namespace lanternwick::testing
