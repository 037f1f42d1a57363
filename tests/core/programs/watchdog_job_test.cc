// The watchdog job's files and its service-manager commands, with a runner that records every
// command instead of running it; the systemd units are checked by systemd-analyze itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "core/programs/watchdog_job.h"
#include "platform/system_command.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// Records each command as one line; answers from `fails` (a command line that fails, or fails
// the first N times).
struct FakeRunner {
  std::vector<std::string> calls;
  std::map<std::string, int> fails;  // command line -> failures left (-1: always)
  std::function<void(const std::string&)> effect;  // what the command does besides answering

  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (effect) effect(line);
      auto it = fails.find(line);
      if (it == fails.end() || it->second == 0) return true;
      if (it->second > 0) --it->second;
      return false;
    };
  }
};

constexpr char kTool[] = "/usr/lib/orvane-lanternwick/lanternwick";
const std::string kActive = "systemctl --user is-active --quiet orvane-lanternwick-watchdog.timer";
const std::string kEnable = "systemctl --user enable --now orvane-lanternwick-watchdog.timer";
const std::string kReload = "systemctl --user daemon-reload";
const std::string kDisable = "systemctl --user disable --now orvane-lanternwick-watchdog.timer";
const std::string kTarget = "gui/501/ai.kestrelmoor.orvane-lanternwick.watchdog";

class WatchdogJobTest : public ::testing::Test {
 protected:
  WatchdogJob job(JobPlatform platform, std::optional<std::string> program = std::string(kTool)) {
    WatchdogJob j;
    j.home = home_.path();
    j.program = std::move(program);
    j.uid = 501;
    j.runner = fake_.runner();
    j.platform = platform;
    j.pause = [this](std::chrono::milliseconds d) { paused_ += d; };
    return j;
  }
  fs::path unit(const char* suffix) const {
    return home_ / (std::string(".config/systemd/user/orvane-lanternwick-watchdog") + suffix);
  }
  fs::path plist() const { return home_ / "Library/LaunchAgents/ai.kestrelmoor.orvane-lanternwick.watchdog.plist"; }
  std::vector<std::string> take_calls() { return std::exchange(fake_.calls, {}); }

  testing::TempDir home_;
  FakeRunner fake_;
  std::chrono::milliseconds paused_{0};
};

TEST_F(WatchdogJobTest, UnitTextsQuoteThePathForSystemd) {
  EXPECT_EQ(systemd_service_unit(R"(/opt/a "b"\c $HOME 100%)"),
            "[Unit]\nDescription=Orvane Lanternwick watchdog\n\n[Service]\nType=oneshot\n"
            R"(ExecStart=/bin/sh -c "[ -x \"$$0\" ] || exit 0; exec \"$$0\" watchdog --once" )"
            R"("/opt/a \"b\"\\c $$HOME 100%%")"
            "\nNice=10\n");
  EXPECT_EQ(systemd_timer_unit(),
            "[Unit]\nDescription=Orvane Lanternwick watchdog, every five minutes\n\n[Timer]\nOnStartupSec=300s\n"
            "OnUnitActiveSec=300s\n\n[Install]\nWantedBy=timers.target\n");
}

TEST_F(WatchdogJobTest, UnitsPassSystemdAnalyzeVerify) {
  ASSERT_EQ(install_watchdog_job(job(JobPlatform::systemd, "/bin/true")), "installed");
  auto verified = testing::run_child({"/usr/bin/systemd-analyze", "verify", unit(".service").string(), unit(".timer").string()},
                                     {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "") << "no warning either";
}

TEST_F(WatchdogJobTest, PropertyListEscapesThePath) {
  const std::string text = launchd_property_list("/Applications/A&B <1>.app/lanternwick");
  EXPECT_TRUE(text.starts_with(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n"
            "  <string>ai.kestrelmoor.orvane-lanternwick.watchdog</string>\n"))
      << text;
  EXPECT_NE(text.find("  <array>\n    <string>/bin/sh</string>\n    <string>-c</string>\n"
                      "    <string>[ -x \"$0\" ] || exit 0; exec \"$0\" watchdog --once</string>\n"
                      "    <string>/Applications/A&amp;B &lt;1&gt;.app/lanternwick</string>\n  </array>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  <key>AssociatedBundleIdentifiers</key>\n  <string>ai.kestrelmoor.orvane-lanternwick</string>\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("  <string>/dev/null</string>\n</dict>\n</plist>\n"));
}

TEST_F(WatchdogJobTest, SystemdInstalledUnchangedReloadedRefreshedRemoved) {
  // Installed: both units written, the manager reloaded, the timer enabled.
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::systemd)), "installed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kReload, kEnable}));
  EXPECT_EQ(testing::TempDir::read(unit(".service")), systemd_service_unit(kTool));
  EXPECT_EQ(testing::TempDir::read(unit(".timer")), systemd_timer_unit());
  EXPECT_EQ(watchdog_job_word(job(JobPlatform::systemd)), "installed");

  // Unchanged and active: only asked.
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::systemd)), "unchanged");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kActive}));

  // Unchanged files, timer not active: enabled again without rewriting.
  ASSERT_EQ(::chmod(unit(".service").c_str(), 0400), 0);  // a write would replace the file's mode
  fake_.fails[kActive] = -1;
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::systemd)), "installed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kActive, kEnable}));
  struct stat st {};
  ASSERT_EQ(::stat(unit(".service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u) << "the unchanged unit was not written";

  // A moved tool: the service unit is rewritten and the manager reloaded.
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::systemd, "/opt/orvane-lanternwick/lanternwick")), "installed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kReload, kEnable}));
  EXPECT_NE(testing::TempDir::read(unit(".service")).find("/opt/orvane-lanternwick/lanternwick"), std::string::npos);

  fake_.fails[kEnable] = -1;
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::systemd)), "failed");
  take_calls();

  // Removed: disabled, both files deleted, reloaded; then nothing is left to do.
  EXPECT_EQ(*remove_watchdog_job(job(JobPlatform::systemd)), "removed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kDisable, kReload}));
  EXPECT_FALSE(fs::exists(unit(".service")));
  EXPECT_FALSE(fs::exists(unit(".timer")));
  EXPECT_EQ(watchdog_job_word(job(JobPlatform::systemd)), "absent");
  EXPECT_EQ(*remove_watchdog_job(job(JobPlatform::systemd)), "absent");
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(WatchdogJobTest, AUnitTheManagerDeletedWhileDisablingCountsAsRemoved) {
  // systemd deletes a unit file that is a link of its own when it disables that unit.
  ASSERT_EQ(install_watchdog_job(job(JobPlatform::systemd)), "installed");
  take_calls();
  fake_.effect = [this](const std::string& line) {
    if (line == kDisable) fs::remove(unit(".timer"));
  };
  auto removed = remove_watchdog_job(job(JobPlatform::systemd));
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(*removed, "removed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kDisable, kReload}));
  EXPECT_FALSE(fs::exists(unit(".service")));
}

TEST_F(WatchdogJobTest, LaunchdInstalledUnchangedReloadedRemoved) {
  const std::string bootstrap = "/bin/launchctl bootstrap gui/501 " + plist().string();
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::launchd)), "installed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"/bin/launchctl bootout " + kTarget, bootstrap}));
  EXPECT_EQ(testing::TempDir::read(plist()), launchd_property_list(kTool));

  EXPECT_EQ(install_watchdog_job(job(JobPlatform::launchd)), "unchanged");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"/bin/launchctl print " + kTarget}));

  // Not loaded: bootstrapped again without a bootout; the first try fails, the second a second later works.
  fake_.fails["/bin/launchctl print " + kTarget] = -1;
  fake_.fails[bootstrap] = 1;
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::launchd)), "installed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"/bin/launchctl print " + kTarget, bootstrap, bootstrap}));
  EXPECT_EQ(paused_, std::chrono::seconds(1));
  fake_.fails[bootstrap] = -1;
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::launchd)), "failed");
  take_calls();

  EXPECT_EQ(*remove_watchdog_job(job(JobPlatform::launchd)), "removed");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"/bin/launchctl bootout " + kTarget}));
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(WatchdogJobTest, RefusalsBeforeAnythingIsWrittenOrRun) {
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::unsupported)), "unsupported");
  EXPECT_EQ(*remove_watchdog_job(job(JobPlatform::unsupported)), "absent");
  EXPECT_EQ(watchdog_job_word(job(JobPlatform::unsupported)), "unsupported");
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::systemd, std::nullopt)), "no_program");
  WatchdogJob no_uid = job(JobPlatform::launchd);
  no_uid.uid.reset();
  EXPECT_EQ(install_watchdog_job(no_uid), "failed");
  EXPECT_TRUE(take_calls().empty());
  EXPECT_FALSE(fs::exists(home_ / "Library"));

  // A link at the property list's path is neither followed nor replaced.
  const fs::path target = home_.write("elsewhere", "keep");
  fs::create_directories(plist().parent_path());
  fs::create_symlink(target, plist());
  EXPECT_EQ(install_watchdog_job(job(JobPlatform::launchd)), "failed");
  EXPECT_TRUE(fs::is_symlink(plist()));
  EXPECT_EQ(testing::TempDir::read(target), "keep");
  EXPECT_EQ(watchdog_job_word(job(JobPlatform::launchd)), "installed") << "a link to a regular file counts";
  fs::remove(target);
  EXPECT_EQ(watchdog_job_word(job(JobPlatform::launchd)), "absent") << "a dangling link does not";
  EXPECT_EQ(*remove_watchdog_job(job(JobPlatform::launchd)), "removed") << "but it is removed";
  EXPECT_FALSE(fs::is_symlink(plist()));
}

TEST(SystemCommand, StatusDecidesAndAHangingCommandIsKilled) {
  EXPECT_TRUE(platform::run_system_command("/bin/sh", {"-c", "exit 0"}));
  EXPECT_FALSE(platform::run_system_command("/bin/sh", {"-c", "exit 3"}));
  EXPECT_FALSE(platform::run_system_command("/bin/sh", {"-c", "kill -9 $$"}));
  EXPECT_FALSE(platform::run_system_command("/nonexistent/program", {}));
  EXPECT_TRUE(platform::run_system_command("true", {})) << "a bare name is looked up in PATH";
  EXPECT_FALSE(platform::run_system_command("/bin/sleep", {"30"}, std::chrono::milliseconds(100)));
}

// A wait that fails (here: the system reaps children itself) ends the command at once as failed,
// without waiting out the deadline.
TEST(SystemCommand, AFailingWaitEndsTheCommandAsFailed) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  const bool answer = platform::run_system_command("/bin/sh", {"-c", "exit 0"}, std::chrono::hours(24));
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace lanternwick
