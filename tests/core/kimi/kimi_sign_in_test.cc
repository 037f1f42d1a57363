// The state of a Kimi Code sign-in read from its markers, which are tested through links, and the
// script each sign-in runs in its terminal.
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/accounts/kimi_accounts.h"
#include "core/kimi/kimi_homes.h"
#include "core/kimi/kimi_sign_in.h"
#include "tests/support/build_paths.h"
#include "tests/support/fixed_env.h"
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

// A terminal that never runs the script leaves nothing holding the folder, so the cancel removes it
// at once.
TEST_F(StoreTest, KimiSignInCancelledBeforeItsScriptRunsIsRemoved) {
  clock_.set_unix_secs(std::time(nullptr));
  open();
  const std::string path = std::string(kStandInsDir) + ":/usr/bin:/bin";
  KimiSignInContext context{dir_.path(), store_.get(), {}, env_with({{"PATH", path}, {"LANTERNWICK_TERMINAL", "/bin/true"}})};
  auto begun = kimi_login_begin(context, "new", "global");
  ASSERT_TRUE(begun.ok()) << begun.message();
  const std::filesystem::path folder = kimi_home_path(dir_.path(), *begun).value();
  ASSERT_EQ(run_kimi_login_status(dir_.path(), *begun, clock_), "pending");

  const Status cancelled = kimi_login_cancel(context, *begun);
  EXPECT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
}

// A new sign-in and a stored account's sign-in again both put the person's login-shell folders
// on the tool's PATH.
TEST_F(StoreTest, EveryKimiSignInScriptCarriesTheLoginPath) {
  clock_.set_unix_secs(std::time(nullptr));  // launch markers are judged by their file times
  open();
  ASSERT_TRUE(add_kimi_account(*store_, id(1), "work", "global", std::nullopt, std::nullopt).ok());
  const std::string path = std::string(kStandInsDir) + ":/usr/bin:/bin";
  KimiSignInContext context{dir_.path(), store_.get(), {}, env_with({{"PATH", path}, {"LANTERNWICK_TERMINAL", "/bin/true"}})};
  context.login_path = [] { return std::vector<std::string>{"/login/tools"}; };
  auto begun = kimi_login_begin(context, "new", "global");
  ASSERT_TRUE(begun.ok()) << begun.message();
  ASSERT_TRUE(kimi_sign_in_again(context, id(1)).ok());
  const std::filesystem::path scripts[] = {kimi_home_path(dir_.path(), *begun).value() / "launch.command",
                                           kimi_session_folder(dir_.path(), id(1)).value() / "launch.command"};
  for (const std::filesystem::path& script : scripts) {
    const std::string text = TempDir::read(script);
    const size_t at = text.find("\nexport PATH=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.substr(at, text.find('\n', at + 1) - at).find(":/login/tools"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lanternwick::testing
