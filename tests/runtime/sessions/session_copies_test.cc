// Closing one copy of a session that runs twice, against two real stand-in processes of one
// session id: the close with its journal record and the duplicate finding removed, and the
// refusals that leave both copies running.
#include "runtime/sessions/session_copies.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/session_journals.h"
#include "runtime/sessions/agent_sessions.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class SessionCopies : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }

  // A stand-in copy of session "S" in home "homes/<home>" with this status; gives its pid.
  uint32_t copy(const std::string& home_name, const std::string& status) {
    const fs::path claude = dir_ / "bin" / "claude";
    if (!fs::exists(claude)) {
      fs::create_directories(claude.parent_path());
      fs::copy_file(testing::kAgentStandInPath, claude);
    }
    const fs::path home = data() / "homes" / home_name;
    fs::create_directories(home);
    fs::create_directories(dir_ / "work");
    std::ofstream(home / "stand-in-session") << "S\n";
    std::ofstream(home / "stand-in-status") << status << "\n";
    testing::ChildProcess shell({"/bin/sh", "-c",
                                 "cd " + quoted((dir_ / "work").string()) + " && CLAUDE_CONFIG_DIR=" +
                                     quoted(home.string()) + " " + quoted(claude.string()) +
                                     " </dev/null >/dev/null 2>&1 &"},
                                {});
    shell.wait();
    fs::path file;
    while (file.empty()) {
      std::error_code ec;
      for (fs::directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") file = it->path();
      }
      if (file.empty()) std::this_thread::sleep_for(10ms);
    }
    const uint32_t pid = static_cast<uint32_t>(std::stoul(file.stem().string()));
    // Registered only once the registry sees it.
    for (;;) {
      bool seen = false;
      for (const AgentSessionRow& row : read_agent_session_registry(data(), system_clock())) seen |= row.pid == pid;
      if (seen) break;
      std::this_thread::sleep_for(10ms);
    }
    pids_.push_back(pid);
    started_.push_back(testing::process_started(static_cast<int>(pid)));
    return pid;
  }

  ~SessionCopies() override {
    for (size_t i = 0; i < pids_.size(); ++i) testing::kill_started(static_cast<int>(pids_[i]), started_[i]);
  }

  Pause pause_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  std::vector<uint32_t> pids_;
  std::vector<uint64_t> started_;  // when each of `pids_` started
};

TEST_F(SessionCopies, ClosesTheGivenIdleCopyAndClearsTheDuplicateFinding) {
  const uint32_t first = copy("a", "idle");
  const uint32_t second = copy("b", "idle");
  ASSERT_TRUE(write_private_file((data() / "session-watch.json").string(),
                                 R"({"at":1,"findings":[{"kind":"duplicate","session_id":"S"},)"
                                 R"({"kind":"duplicate","session_id":"S","launch_id":"other"},)"
                                 R"({"kind":"stuck","session_id":"S"}]})")
                  .ok());
  EXPECT_EQ(close_session_copy(data(), "S", 424242, 1000, ManualClock(1000), pause_).message(), copy_message::kNotTwo);
  Result<json::Value> closed = close_session_copy(data(), "S", second, 1000, ManualClock(1000), pause_);
  ASSERT_TRUE(closed.ok()) << closed.message();
  EXPECT_EQ(json::write_value(*closed),
            R"({"closed_pid":)" + std::to_string(second) + R"(,"kept_pids":[)" + std::to_string(first) +
                R"(],"session_id":"S"})");
  testing::wait_until_ended(static_cast<int>(second));
  EXPECT_EQ(json::write_value(read_duty_log(data()).back()),
            R"({"at":1000,"by":"person","cwd":")" + (dir_ / "work").string() + R"(","pid":)" + std::to_string(second) +
                R"(,"reason":"duplicate","result":"closed","session":"S"})");
  EXPECT_EQ(TempDir::read(data() / "session-watch.json"),
            R"({"at":1,"findings":[{"kind":"duplicate","session_id":"S","launch_id":"other"},)"
            R"({"kind":"stuck","session_id":"S"}]})");
}

TEST_F(SessionCopies, AnAnsweringCopyOrTwoWorkingOnesAreLeftRunning) {
  const uint32_t busy = copy("a", "busy");
  copy("b", "busy");
  EXPECT_EQ(close_session_copy(data(), "S", busy, 1000, ManualClock(1000), pause_).message(), copy_message::kAnswering);
  EXPECT_EQ(close_session_copy(data(), "S", std::nullopt, 1000, ManualClock(1000), pause_).message(),
            copy_message::kBothWorking);
  EXPECT_TRUE(read_duty_log(data()).empty());
  for (uint32_t pid : pids_) EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
}

}  // namespace
}  // namespace lanternwick
