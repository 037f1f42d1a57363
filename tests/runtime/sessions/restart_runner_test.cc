// The restart wave runner against real agent processes: the compiled stand-in copied as "claude",
// started through a shell that leaves it behind, in an agent home of a temporary data folder. The
// person's own Claude folder points into the test's folder, so only the test's sessions are seen,
// and the terminal is a recorder that notes the script it was given.
#include "runtime/sessions/restart_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <signal.h>

#include "core/sessions/agent_transcripts.h"
#include "core/sessions/session_journals.h"
#include "platform/process_facts.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class RestartRunner : public ::testing::Test {
 protected:
  RestartRunner() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(testing::kAgentStandInPath, dir_ / "bin" / "claude");
    fs::create_directories(work());
    fs::create_directories(home());
    dir_.write("record-terminal", "#!/bin/sh\necho \"$1\" > " + quoted((dir_ / "opened").string()) + "\n");
    fs::permissions(dir_ / "record-terminal", fs::perms::owner_all);
    env_ = testing::env_with({{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                              {"HOME", (dir_ / "person").string()},
                              {"LANTERNWICK_TERMINAL", (dir_ / "record-terminal").string()}});
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path home() const { return data() / "homes" / "h"; }
  fs::path work() const { return dir_ / "work"; }

  // Starts the stand-in for `session` in the agent home `name` (made when missing), quiet for
  // 200 s by its transcript; gives its pid once its status file names it.
  uint32_t start_in(const std::string& name, const std::string& session, uint32_t not_pid = 0,
                    const std::string& env_words = "") {
    const fs::path agent_home = data() / "homes" / name;
    fs::create_directories(agent_home);
    dir_.write(fs::relative(agent_home / "stand-in-session", dir_.path()).string(), session + "\n");
    testing::ChildProcess shell({"/bin/sh", "-c",
                                 "cd " + quoted(work().string()) + " && " + env_words +
                                     " CLAUDE_CONFIG_DIR=" + quoted(agent_home.string()) + " " +
                                     quoted((dir_ / "bin" / "claude").string()) + " </dev/null >/dev/null 2>&1 &"},
                                {});
    shell.wait();
    uint32_t pid = 0;
    while (pid == 0) {
      std::error_code ec;
      for (fs::directory_iterator it(agent_home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        const uint32_t found = static_cast<uint32_t>(std::stoul(it->path().stem().string()));
        if (found != not_pid) pid = found;
      }
      if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(pid, 0u);
    const fs::path transcript = *agent_transcript_path(agent_home, work().string(), session);
    while (!fs::exists(transcript)) std::this_thread::sleep_for(10ms);
    fs::last_write_time(transcript, fs::file_time_type::clock::now() - 200s);
    started_.emplace_back(pid, testing::process_started(static_cast<int>(pid)));
    return pid;
  }
  uint32_t start_session(uint32_t not_pid = 0) { return start_in("h", "S1", not_pid); }

  ~RestartRunner() override {
    for (const auto& [pid, started] : started_) testing::kill_started(static_cast<int>(pid), started);
  }

  WaveEntry pending(const std::string& session, uint32_t pid, const std::string& name = "h") const {
    WaveEntry e;
    e.session = session;
    e.pid = pid;
    e.config = (data() / "homes" / name).string();
    e.cwd = work().string();
    e.state = "pending";
    return e;
  }

  TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  platform::EnvLookup env_;
  std::vector<std::pair<uint32_t, uint64_t>> started_;  // each stand-in and its start time
};

// A record may hold any time: entries whose times lie at the far past are settled as long over,
// and a caller's entry back at the far past no longer keeps the wave open.
TEST_F(RestartRunner, TimesAtTheFarPastAreLongOver) {
  constexpr int64_t kFirst = std::numeric_limits<int64_t>::min();
  const int64_t now = wall_now();
  RestartWave wave;
  wave.id = "w-far";
  wave.reason = "new skills";
  wave.at = now - 10;
  wave.digest = "d";
  WaveEntry ending = pending("S-ending", 1);
  ending.state = "ending";
  ending.ended_at = kFirst;
  WaveEntry resuming = pending("S-resuming", 1);
  resuming.state = "resuming";
  resuming.ended_at = kFirst;
  WaveEntry back = pending("S-back", 1);
  back.state = "back";
  back.caller = true;
  back.back_at = kFirst;
  wave.sessions = {ending, resuming, back};
  ASSERT_TRUE(restart_wave_record(data(), wave).ok());

  run_restart_wave(data(), now, system_clock(), env_);
  const std::optional<RestartWave> after = restart_wave_status(data(), "w-far");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sessions[0].state, "failed");
  EXPECT_EQ(after->sessions[0].reason, "not_started");
  EXPECT_EQ(after->sessions[1].state, "failed");
  EXPECT_EQ(after->sessions[1].reason, "not_back");
  EXPECT_EQ(after->done_at, now);
}

TEST_F(RestartRunner, EndsAQuietSessionResumesItAndClosesTheWaveWhenItIsBack) {
  const uint32_t pid = start_session();
  const int64_t start = wall_now();
  RestartWave wave;
  wave.id = "w1";
  wave.reason = "new skills";
  wave.at = start - 10;
  wave.digest = "d";
  wave.sessions = {pending("S1", pid), pending("S-gone", 1)};
  ASSERT_TRUE(restart_wave_record(data(), wave).ok());

  run_restart_wave(data(), wall_now(), system_clock(), env_);
  std::optional<RestartWave> after = restart_wave_status(data(), "w1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sessions[0].state, "resuming");
  EXPECT_TRUE(after->sessions[0].ended_at);
  EXPECT_EQ(after->sessions[1].state, "failed");
  EXPECT_EQ(after->sessions[1].reason, "gone");
  EXPECT_FALSE(after->done_at);
  testing::wait_until_ended(static_cast<int>(pid));
  const fs::path script = resume_script_path(data(), "w1", "S1");
  while (!fs::exists(dir_ / "opened")) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(TempDir::read(dir_ / "opened"), script.string() + "\n");
  EXPECT_NE(TempDir::read(script).find("--resume 'S1'"), std::string::npos);
  // Claude Code refuses its full-access flag under root: started by root, it asks.
  EXPECT_EQ(TempDir::read(script).find("--dangerously-skip-permissions") != std::string::npos, ::geteuid() != 0);
  std::vector<json::Value> resumable = read_resumable_log(data(), 0);
  ASSERT_EQ(resumable.size(), 1u);
  EXPECT_EQ(resumable[0].find("reason")->as_string(), "restart");

  // A new process of the session: back, and nothing is left to do.
  const uint32_t again = start_session(pid);
  ASSERT_NE(again, pid);
  run_restart_wave(data(), wall_now(), system_clock(), env_);
  after = restart_wave_status(data(), "w1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sessions[0].state, "back");
  EXPECT_TRUE(after->sessions[0].back_at);
  EXPECT_TRUE(after->done_at);
  EXPECT_FALSE(fs::exists(script));  // scripts of a finished wave are cleaned up
  resumable = read_resumable_log(data(), 0);
  ASSERT_EQ(resumable.size(), 1u);
  EXPECT_EQ(resumable[0].find("reason")->as_string(), "restart_back");
  EXPECT_TRUE(platform::process_start_time(again).has_value());
}

TEST_F(RestartRunner, ASessionStillWorkingIsNotEnded) {
  dir_.write("data/homes/h/stand-in-status", "busy\n");
  const uint32_t pid = start_session();
  const fs::path status = home() / "sessions" / (std::to_string(pid) + ".json");
  while (TempDir::read(status).find("\"busy\"") == std::string::npos) {
    std::this_thread::sleep_for(10ms);
  }
  RestartWave wave;
  wave.id = "w2";
  wave.reason = "r";
  wave.at = wall_now() - 10;
  wave.digest = "d";
  wave.caller = "S1";
  wave.sessions = {pending("S1", pid)};
  wave.sessions[0].caller = true;
  ASSERT_TRUE(restart_wave_record(data(), wave).ok());
  run_restart_wave(data(), wall_now(), system_clock(), env_);
  std::optional<RestartWave> after = restart_wave_status(data(), "w2");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sessions[0].state, "pending");
  EXPECT_FALSE(after->done_at);
  EXPECT_TRUE(platform::process_start_time(pid).has_value());
  EXPECT_EQ(caller_resume_prompt(*after),
            "Lanternwick restarted this session in restart wave w2 to load new skills and tools. Of the other "
            "sessions, 0 came back, 0 failed and 0 still wait for their turn to end. Call "
            "lanternwick_sessions_restart_status for the details, then continue your task from where you left off.");
}

TEST_F(RestartRunner, ASessionThatGotAWakeUpSincePlanIsLeftRunning) {
  const uint32_t pid = start_session();
  fs::create_directories(data() / "monitors");
  dir_.write("data/monitors/S1.json", R"({"until":9223372036854775807})");
  RestartWave wave;
  wave.id = "w5";
  wave.reason = "r";
  wave.at = wall_now() - 10;
  wave.digest = "d";
  wave.sessions = {pending("S1", pid)};
  ASSERT_TRUE(restart_wave_record(data(), wave).ok());
  run_restart_wave(data(), wall_now(), system_clock(), env_);
  std::optional<RestartWave> after = restart_wave_status(data(), "w5");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sessions[0].state, "skipped");
  EXPECT_EQ(after->sessions[0].reason.value_or(""), "changed_since_plan");
  EXPECT_TRUE(platform::process_start_time(pid).has_value());
}

RestartWave wave_of(const std::string& id, int64_t at, std::vector<WaveEntry> entries) {
  RestartWave wave;
  wave.id = id;
  wave.reason = "r";
  wave.at = at;
  wave.digest = "d";
  wave.sessions = std::move(entries);
  for (const WaveEntry& e : wave.sessions) {
    if (e.caller) wave.caller = e.session;
  }
  return wave;
}

std::vector<std::string> states_of(const fs::path& data, const std::string& id) {
  std::vector<std::string> states;
  if (std::optional<RestartWave> wave = restart_wave_status(data, id)) {
    for (const WaveEntry& e : wave->sessions) states.push_back(e.session + ":" + e.state + ":" + e.reason.value_or(""));
  }
  return states;
}

TEST_F(RestartRunner, AtMostThreeSessionsAreUnderWayAtOnce) {
  std::vector<WaveEntry> entries;
  for (const std::string name : {"A", "B", "C", "D"}) entries.push_back(pending(name, start_in(name, name), name));
  const int64_t now = wall_now();
  ASSERT_TRUE(restart_wave_record(data(), wave_of("w3", now - 10, entries)).ok());
  run_restart_wave(data(), now, system_clock(), env_);
  EXPECT_EQ(states_of(data(), "w3"),
            (std::vector<std::string>{"A:resuming:", "B:resuming:", "C:resuming:", "D:pending:"}));
  // The three have not come back yet: the fourth still waits.
  run_restart_wave(data(), now, system_clock(), env_);
  EXPECT_EQ(states_of(data(), "w3").back(), "D:pending:");
  EXPECT_TRUE(platform::process_start_time(entries[3].pid).has_value());
}

TEST_F(RestartRunner, TheCallersSessionWaitsForTheOthersUpTo900Seconds) {
  fs::create_directories(data() / "homes" / "b");
  dir_.write("data/homes/b/stand-in-status", "busy\n");
  WaveEntry caller = pending("C", start_in("c", "C"), "c");
  caller.caller = true;
  const WaveEntry busy = pending("B", start_in("b", "B"), "b");
  const int64_t now = wall_now();
  ASSERT_TRUE(restart_wave_record(data(), wave_of("w4", now - 899, {caller, busy})).ok());
  run_restart_wave(data(), now, system_clock(), env_);
  EXPECT_EQ(states_of(data(), "w4"), (std::vector<std::string>{"C:pending:", "B:pending:"}));
  EXPECT_TRUE(platform::process_start_time(caller.pid).has_value());

  ASSERT_TRUE(restart_wave_record(data(), wave_of("w4", now - 900, {caller, busy})).ok());
  run_restart_wave(data(), now, system_clock(), env_);
  EXPECT_EQ(states_of(data(), "w4"), (std::vector<std::string>{"C:resuming:", "B:pending:"}));
  EXPECT_NE(TempDir::read(resume_script_path(data(), "w4", "C")).find("Of the other sessions, 0 came back, 0 failed "
                                                                      "and 1 still wait for their turn to end."),
            std::string::npos);
}

TEST_F(RestartRunner, AProtectedSessionIsLeftRunningAndItsScriptKept) {
  const uint32_t pid = start_in("p", "P", 0, "ORVANE_SESSION_PROTECTED=1");
  const int64_t now = wall_now();
  ASSERT_TRUE(restart_wave_record(data(), wave_of("w5", now - 10, {pending("P", pid, "p")})).ok());
  run_restart_wave(data(), now, system_clock(), env_);
  EXPECT_EQ(states_of(data(), "w5"), (std::vector<std::string>{"P:failed:protected"}));
  EXPECT_TRUE(platform::process_start_time(pid).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
  EXPECT_TRUE(fs::exists(resume_script_path(data(), "w5", "P")));
}

// A turn is over once the session is idle with nothing running under it and every file of its
// transcript (the transcript, its session folder, its subagents) has been quiet for 120 s.
TEST(RestartRunnerIndex, ATurnIsOverAfter120QuietSecondsOfEveryTranscriptFile) {
  constexpr int64_t kAt = 1'800'000'000;
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path transcript = *agent_transcript_path(home, "/w", "S");
  const fs::path subagent = transcript.parent_path() / "S" / "subagents" / "agent-1.jsonl";
  const fs::path quiet = *agent_transcript_path(home, "/w", "Q");
  auto write_at = [](const fs::path& file, int64_t at) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}\n";
    fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(at))));
  };
  write_at(quiet, kAt);
  write_at(transcript, kAt);
  write_at(subagent, kAt + 10);
  fs::last_write_time(subagent.parent_path(), fs::last_write_time(transcript));
  fs::last_write_time(subagent.parent_path().parent_path(), fs::last_write_time(transcript));

  auto row = [&home](std::string session, std::string status = "idle", bool tree = true, uint64_t commands = 0) {
    AgentSessionRow r;
    r.pid = 7;
    r.session_id = std::move(session);
    r.status = std::move(status);
    r.folder = "/w";
    r.config = home.string();
    r.tree_read = tree;
    r.commands = commands;
    return r;
  };
  struct Case {
    AgentSessionRow row;
    int64_t now;
    bool turn_over;
  };
  const Case cases[] = {
      {row("Q"), kAt + 119, false},
      {row("Q"), kAt + 120, true},
      {row("S"), kAt + 120, false},  // its subagent wrote 10 s after the transcript
      {row("S"), kAt + 130, true},
      {row("none"), kAt, true},  // no transcript file known
      {row("Q", "busy"), kAt + 500, false},
      {row("Q", "idle", false), kAt + 500, false},
      {row("Q", "idle", true, 1), kAt + 500, false},
  };
  for (const Case& c : cases) {
    const std::map<std::string, IndexedSession> index = index_agent_sessions({c.row}, c.now);
    ASSERT_EQ(index.count(c.row.session_id), 1u);
    EXPECT_EQ(index.at(c.row.session_id).turn_over, c.turn_over) << c.row.session_id << " " << c.row.status << " at +"
                                                                 << c.now - kAt;
  }
  EXPECT_EQ(index_agent_sessions({row("S")}, kAt).at("S").last_write, kAt + 10);

  AgentSessionRow later = row("Q");
  later.pid = 8;
  EXPECT_EQ(index_agent_sessions({row("Q"), later}, kAt).at("Q").pid, 8u);  // the last row of an id wins
}

}  // namespace
}  // namespace lanternwick
