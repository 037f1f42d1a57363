// The run apart from the toolkit: the start flags, the smoke test's folder, the login item's step
// at start and the end of a run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/run/app_run.h"
#include "app/commands/stop_origin.h"
#include "core/log/event_log.h"
#include "tests/app/app_fixture.h"
#include "tests/support/child_process.h"

namespace lanternwick {
namespace {

TEST(StartFlags, OnlyExactArgumentsCount) {
  struct Case {
    std::vector<const char*> argv;
    bool smoke;
    bool background;
  };
  const Case cases[] = {
      {{"app"}, false, false},
      {{"app", "--background", "--smoke-test"}, true, true},
      {{"app", "x", "--smoke-test", "--smoke-test"}, true, false},
      {{"app", "--Background", "-background", "--background=1", "--smoke-test "}, false, false},
  };
  for (const Case& c : cases) {
    const StartFlags flags = read_start_flags(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(flags.smoke, c.smoke) << c.argv.back();
    EXPECT_EQ(flags.background, c.background) << c.argv.back();
  }
}

// Draws the bytes it is given, again and again.
class FixedRandom : public RandomSource {
 public:
  bool fill(std::span<uint8_t> out) override {
    for (uint8_t& byte : out) byte = 0;
    return true;
  }
};

TEST(SmokeFolder, IsPrivateAndNeverReusesAName) {
  testing::TempDir temporary;
  auto folder = make_smoke_folder(temporary.path());
  ASSERT_TRUE(folder.ok()) << folder.message();
  EXPECT_EQ(folder->filename().string().rfind("lanternwick-smoke-", 0), 0u);
  EXPECT_EQ(folder->filename().string().size(), 24u);
  struct stat facts {};
  ASSERT_EQ(::stat(folder->c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0700u);

  FixedRandom same;
  ASSERT_TRUE(make_smoke_folder(temporary.path(), same).ok());
  EXPECT_EQ(make_smoke_folder(temporary.path(), same).message(), "too many temporary files exist");
}

using LoginItemStep = testing::AppFixture;

TEST_F(LoginItemStep, FollowsThePersonsChoice) {
  struct Case {
    std::optional<std::string> choice;
    bool enabled_before;
    bool refuses;
    std::optional<std::string> outcome;
    bool enabled_after;
    std::string choice_after;
    bool unknown = false;  // whether the login item is set cannot be told
  };
  const Case cases[] = {
      {std::nullopt, false, false, "enabled", true, "on\n"},
      {"on\n", true, false, "enabled", true, "on\n"},
      {" off \n", true, false, "disabled", false, " off \n"},
      {"off", false, false, "off", false, "off"},
      {"OFF\n", false, false, "enabled", true, "OFF\n"},
      {std::nullopt, false, true, "failed", false, ""},
      {"off\n", true, true, "failed", true, "off\n"},
      {"off\n", false, false, "failed", false, "off\n", true},
      // A choice file that cannot be read is no choice, and it is kept as it is.
      {std::string(5000, ' ') + "off\n", false, false, "enabled", true, std::string(5000, ' ') + "off\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    if (c.choice) dir_.write("data/login-item", *c.choice);
    FakeDesktopShell shell;
    shell.login_item_available = true;
    shell.login_item_enabled = c.enabled_before;
    shell.login_item_refuses = c.refuses;
    shell.login_item_unknown = c.unknown;
    EXPECT_EQ(login_item_step(shell, false, data_), c.outcome) << c.choice.value_or("(none)");
    EXPECT_EQ(shell.login_item_enabled, c.enabled_after) << c.choice.value_or("(none)");
    EXPECT_EQ(testing::TempDir::read(data_ / "login-item"), c.choice_after) << c.choice.value_or("(none)");
    EXPECT_EQ(shell.notices.size(), c.outcome == "failed" ? 1u : 0u);
  }
  FakeDesktopShell elsewhere;
  EXPECT_EQ(login_item_step(elsewhere, false, data_), std::nullopt);
  EXPECT_FALSE(elsewhere.login_item_enabled);
}

using RunEnd = testing::AppFixture;

TEST_F(RunEnd, TheExitStatusFollowsTheStopOriginAndTheServiceIsStopped) {
  ASSERT_TRUE(call("runtime_status").answer.ok());
  EXPECT_TRUE(service_running());
  app_.stop_origin->record(StopOrigin::person_quit);
  app_.stop_origin->record(StopOrigin::signal);
  EXPECT_EQ(finish_run(app_, [](int) {}), 0);
  EXPECT_FALSE(service_running());
  EXPECT_FALSE(std::filesystem::exists(data_ / "control.json"));
  for (auto [origin, status] : {std::pair{StopOrigin::unset, 75}, std::pair{StopOrigin::signal, 75},
                                std::pair{StopOrigin::update, 0}, std::pair{StopOrigin::smoke, 0}}) {
    EXPECT_EQ(exit_status_of(origin), status) << stop_origin_word(origin);
  }
}

// Not a test of its own: the process the test below starts. It arms the hard exit, says once that
// the waiting thread carries its name, and is ended by it, though this thread holds the lock of
// standard error for good.
TEST(HardExitChild, WaitsToBeEnded) {
  if (!std::getenv("LANTERNWICK_TEST_HARD_EXIT")) GTEST_SKIP() << "runs only as the hard exit's child";
  flockfile(stderr);
  arm_hard_exit(7);
  for (bool told = false;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (!told && name == "lanternwick-har") {
        std::cout << "named" << std::endl;
        told = true;
      }
    }
  }
}

TEST(HardExit, EndsTheProcessWithItsStatusFromAThreadOfItsName) {
  // The child is this test program again; it must not inherit this run's shard, or it runs nothing.
  testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=HardExitChild.*"},
                              {{"LANTERNWICK_TEST_HARD_EXIT", "1"}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}});
  const testing::ChildResult ended = child.wait();
  EXPECT_EQ(ended.exit_code, 7) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("named"), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace lanternwick
