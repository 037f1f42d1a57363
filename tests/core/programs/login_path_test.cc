// The login shell's PATH: stand-in login shells written by the test, a clock the test moves.
#include "core/programs/login_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Folders = std::optional<std::vector<std::string>>;

class LoginPathCaptureTest : public ::testing::Test {
 protected:
  // A login shell that counts its runs in "runs" and then does `body`.
  std::string shell(const std::string& name, const std::string& body) {
    const fs::path script = dir_.write(name, "#!/bin/sh\necho run >> '" + (dir_ / "runs").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  size_t runs() const {
    const std::string text = testing::TempDir::read(dir_ / "runs");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  LoginPathSettings settings(const std::string& shell_setting) {
    LoginPathSettings s;
    s.env = testing::env_with({{"SHELL", shell_setting}});
    s.user_shell = [] { return std::optional<std::string>(); };
    s.now = [this] { return now_; };
    s.shell_limit = 0s;  // killed once a whole second has passed
    return s;
  }
  testing::TempDir dir_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(LoginPathCaptureTest, LastMarkerLineGivesTheAbsoluteFoldersAndIsKept) {
  LoginPathCapture capture(settings(shell("sh", "echo hello\necho '__LW_PATH__=/early'\necho '__LW_PATH__=/a::rel/b:/c  '")));
  EXPECT_FALSE(capture.captured());
  EXPECT_EQ(capture.capture(), Folders({"/a", "/c"}));
  EXPECT_TRUE(capture.captured());
  EXPECT_EQ(capture.capture(), Folders({"/a", "/c"}));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(LoginPathCaptureTest, UnusableShellSettingFallsBackToTheUserDatabase) {
  const std::string real = shell("sh", "echo '__LW_PATH__=/from/database'");
  for (const std::string& setting : {std::string("sh"), dir_.path().string()}) {
    LoginPathSettings s = settings(setting);
    s.user_shell = [real] { return std::optional<std::string>(real); };
    EXPECT_EQ(LoginPathCapture(s).capture(), Folders({"/from/database"})) << setting;
  }
}

TEST_F(LoginPathCaptureTest, HangingShellIsKilledAndTriedOnceMoreAfterAMinute) {
  LoginPathCapture capture(settings(shell("sh", "sleep 600")));
  EXPECT_FALSE(capture.capture());
  EXPECT_EQ(runs(), 1u);
  now_ += 30s;
  EXPECT_FALSE(capture.capture());
  EXPECT_EQ(runs(), 1u);
  now_ += 31s;
  EXPECT_FALSE(capture.capture());
  EXPECT_EQ(runs(), 2u);
  now_ += 600s;
  EXPECT_FALSE(capture.capture());
  EXPECT_EQ(runs(), 2u);
  EXPECT_FALSE(capture.captured());
}

// The limit counts whole seconds: a shell that hangs lives until more than 2 whole seconds have
// passed on the limit's clock, here one that moves a quarter second at each look.
TEST_F(LoginPathCaptureTest, AHangingShellIsKilledOnlyOnceMoreThanTwoWholeSecondsHavePassed) {
  LoginPathSettings s = settings(shell("sh", "sleep 600"));
  s.shell_limit = 2s;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::steady_clock::time_point last = start;
  int looks = 0;
  s.shell_clock = [&] { return last = start + 250ms * looks++; };
  EXPECT_FALSE(LoginPathCapture(s).capture());
  EXPECT_EQ(last - start, 3s);
}

TEST_F(LoginPathCaptureTest, FailingShellsGiveNothing) {
  for (const std::string& body : {std::string("exit 3"), std::string("echo '__LW_PATH__=relative:'"),
                                  std::string("echo 'PATH=/no/marker'")}) {
    EXPECT_FALSE(LoginPathCapture(settings(shell("sh", body))).capture()) << body;
  }
}

}  // namespace
}  // namespace lanternwick
