// The restart after a token rotation against a real agent process: the compiled stand-in copied
// as "claude", started through a shell that leaves it behind (so no session host runs it), in a
// folder bound to the proxy.
#include "runtime/sessions/rotation_restart.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/json/json_writer.h"
#include "core/credentials/claude_bindings.h"
#include "core/credentials/proxy_capabilities.h"
#include "runtime/sessions/session_list.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class RotationRestart : public ::testing::Test {
 protected:
  RotationRestart() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(testing::kAgentStandInPath, dir_ / "bin" / "claude");
    fs::create_directories(work());
    fs::create_directories(data() / "homes" / "h");
    dir_.write("data/homes/h/stand-in-session", "S-rot\n");
  }
  ~RotationRestart() override {
    testing::kill_started(static_cast<int>(pid_), started_);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path work() const { return dir_ / "work"; }

  void start_session() {
    const fs::path home = data() / "homes" / "h";
    testing::ChildProcess shell({"/bin/sh", "-c",
                                 "cd " + quoted(work().string()) + " && CLAUDE_CONFIG_DIR=" + quoted(home.string()) +
                                     " " + quoted((dir_ / "bin" / "claude").string()) + " </dev/null >/dev/null 2>&1 &"},
                                {});
    shell.wait();
    while (pid_ == 0) {
      std::error_code ec;
      for (fs::directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") pid_ = static_cast<uint32_t>(std::stoul(it->path().stem().string()));
      }
      if (pid_ == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(pid_, 0u);
    started_ = testing::process_started(static_cast<int>(pid_));
  }

  void step() {
    const int64_t now = wall_now();
    const SessionList list = list_nested_sessions(data(), now, system_clock());
    restart_after_rotation(data(), now, list.view, list.processes);
  }

  TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::ScopedEnv registry_{"LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry" / "registry.json").string()};
  uint32_t pid_ = 0;
  uint64_t started_ = 0;  // when `pid_` started
};

// The registry's entries go first, then those that need a window, each skipped once; rows of one
// session keep that order after the sort by session.
TEST(RotationHoldBack, ProtectedBeforeNeedsWindowThenSortedBySession) {
  ProtectedRegistry registry;
  registry.state = ProtectedRegistry::State::members;
  registry.members.push_back({"m", {"/prot"}, {}, {42}});
  auto entry = [](std::string session, uint32_t pid, std::string cwd, bool in_place) {
    WaveEntry e;
    e.session = std::move(session);
    e.pid = pid;
    e.cwd = std::move(cwd);
    e.in_place = in_place;
    return e;
  };
  std::vector<WaveSkip> skipped = {{"S-z", "/w/z", "running"}, {"S-a", "/w/a0", "busy"}};
  const std::vector<WaveEntry> kept = hold_back_entries(
      {entry("S-b", 7, "/w/b2", false), entry("S-b", 42, "/w/b1", true), entry("S-d", 9, "/prot/d", false),
       entry("S-a", 3, "/w/a", false), entry("S-e", 5, "/w/e", true)},
      registry, skipped);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].session, "S-e");
  EXPECT_EQ(skipped, (std::vector<WaveSkip>{{"S-a", "/w/a0", "busy"},
                                            {"S-a", "/w/a", "needs_window"},
                                            {"S-b", "/w/b1", "protected"},
                                            {"S-b", "/w/b2", "needs_window"},
                                            {"S-d", "/prot/d", "protected"},
                                            {"S-z", "/w/z", "running"}}));
}

// The one concerned session runs outside a session host, so nothing restarts it in place: the
// rotation is taken with no wave and "nothing" is logged.
TEST_F(RotationRestart, AnUnhostedSessionInABoundFolderLeavesTheRotationTakenWithNoWave) {
  (void)testing::process_log_folder();
  const size_t logged = testing::logged_count({R"("phase":"nothing")", R"("reason":"token_rotated")"});
  start_session();
  ASSERT_TRUE(write_claude_bindings(data(), {{work().string(), "g", "http://127.0.0.1:1/claude/g", "00", false}}).ok());
  const int64_t at = wall_now() + 5;
  ASSERT_TRUE(write_proxy_rotated(data(), at).ok());
  note_proxy_rotation();
  step();
  EXPECT_FALSE(rotation_pending());
  EXPECT_EQ(TempDir::read(data() / kProxyRotatedFile), R"({"at":)" + std::to_string(at) + R"(,"taken":true,"wave":null})");
  EXPECT_EQ(testing::logged_count({R"("phase":"nothing")", R"("reason":"token_rotated")"}), logged + 1);
}

// A session the rotation does not concern (outside every bound folder) leaves the record pending
// on disk; a taken or missing record only ends the look.
TEST_F(RotationRestart, WithoutConcernedSessionsOrAPendingRotationNothingIsWritten) {
  start_session();
  const int64_t at = wall_now() + 5;
  ASSERT_TRUE(write_proxy_rotated(data(), at).ok());
  const std::string pending = TempDir::read(data() / kProxyRotatedFile);
  note_proxy_rotation();
  step();
  EXPECT_FALSE(rotation_pending());
  EXPECT_EQ(TempDir::read(data() / kProxyRotatedFile), pending);

  mark_proxy_rotation_taken(data(), at, std::nullopt);
  const std::string taken = TempDir::read(data() / kProxyRotatedFile);
  note_proxy_rotation();
  step();
  EXPECT_FALSE(rotation_pending());
  EXPECT_EQ(TempDir::read(data() / kProxyRotatedFile), taken);
}

}  // namespace
}  // namespace lanternwick
