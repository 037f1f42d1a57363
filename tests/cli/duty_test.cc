// The duty officer and the closing of a session copy through the tool: the report of a fresh
// folder, a refused change, the saved settings, and the copy refusal of a session that does not
// run twice; and the limit resume in the running service's first pass, against a loopback
// stand-in for the provider's usage readings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "base/json/json_members.h"
#include "base/json/json_writer.h"
#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "runtime/control/owner_run.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_provider.h"
#include "tests/support/never_alive.h"
#include "tests/support/stand_in_runs.h"
#include "tests/cli/page_host_client.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

class DutyTool : public Tool {
 protected:
  DutyTool() {
    extra_env_["CLAUDE_CONFIG_DIR"] = (dir_ / "home" / ".claude").string();
    extra_env_["LANTERNWICK_PROTECTED_REGISTRY"] = (dir_ / "registry" / "registry.json").string();
  }
};

TEST_F(DutyTool, ReportChangesAndCopyRefusal) {
  const json::Value report = answer(tool({"--json", "duty"}));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(json::write_value(*report.find("settings")),
            R"({"idle_minutes":60,"max_age_hours":4,"on":true,"stuck_minutes":45,"waiting_minutes":60})");
  EXPECT_EQ(json::write_value(*report.find("due")), "[]");
  EXPECT_EQ(json::write_value(*report.find("supported")), "true");
  EXPECT_EQ(refusal(R"({"operation":"duty","stuck_minutes":9})"),
            "Give the duty officer's limits in range: stuck, waiting and idle minutes from 10 to 1440, maximum age "
            "hours from 1 to 72.\n");
  answer(tool({"--json", "duty", "--on", "false"}));
  EXPECT_EQ(testing::TempDir::read(dir_ / "data" / "duty.json"),
            R"({"on":false,"stuck_minutes":45,"waiting_minutes":60,"idle_minutes":60,"max_age_hours":4})");
  EXPECT_EQ(refusal(R"({"operation":"session_close_copy","session_id":"S"})"),
            "That session no longer runs in two processes. Refresh to see it now.\n");
  const std::string help = tool({"--help"}).out;
  EXPECT_NE(help.find("duty"), std::string::npos);
  EXPECT_NE(help.find("session-close-copy"), std::string::npos);
}

// The window's command, carried by the page host to the command table: the same refusal.
TEST_F(DutyTool, TheWindowsCloseCopyCommandAnswersAlike) {
  extra_env_["PATH"] = std::filesystem::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin";
  testing::PageHostClient host(data(), env());
  EXPECT_EQ(host.call_line("session_close_copy", R"({"sessionId":"S","pid":null})"),
            "{\"ok\":false,\"error\":\"That session no longer runs in two processes. Refresh to see it now.\"}\n");
  host.close();
}

// A dispatch stop left half done while its launch still runs is the watchdog's unfinished act once
// it is ten minutes old.
TEST_F(DutyTool, TheWatchdogListsAStopLeftHalfDone) {
  std::filesystem::create_directories(dir_ / "data");
  write_owner_run(data(), OwnerRun{static_cast<uint32_t>(testing::kPidNeverAlive), 1'700'000'000, "0.7.1", false, {}, {}});
  ASSERT_TRUE(write_launch_record(data(), "l-1", *json::read_strict(R"({"launch_id":"l-1","home_path":"homes/l1"})")).ok());
  ASSERT_TRUE(write_private_file((dir_ / "data/homes/l1/.session.json").string(), R"({"launch_id":"l-1"})").ok());
  testing::ChildProcess live({"/bin/sleep", "600"}, {});
  ASSERT_TRUE(write_private_file((dir_ / "data/homes/l1/.session-pid").string(), std::to_string(live.pid())).ok());
  auto acts = [&](int64_t age) {
    std::filesystem::remove(dir_ / "data" / "duty.jsonl");
    dir_.write("data/duty.jsonl", R"({"action":"dispatch_stop","at":)" +
                                      std::to_string(static_cast<int64_t>(std::time(nullptr)) - age) +
                                      R"(,"launch_id":"l-1","phase":"intent","pid":5,"session":"s-1"})" + "\n");
    std::string ids;
    const json::Value checked = answer(tool({"--json", "watchdog", "--once"}));
    for (const json::Value& f : checked.find("findings")->items()) {
      if (f.find("code")->as_string() == "act_unfinished") ids = json::write_value(*f.find("ids"));
    }
    return ids;
  };
  EXPECT_EQ(acts(15 * 60), R"(["s-1"])");
  EXPECT_EQ(acts(5 * 60), "");
  live.signal(SIGKILL);
}

class LimitResumeService : public DutyTool {
 protected:
  LimitResumeService() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    fake_->set_fallback("GET", "/api/oauth/usage",
                        testing::FakeAnswer::json(200, R"({"five_hour":{"utilization":25,"resets_at":4102444800}})"));
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
    extra_env_["LANTERNWICK_SESSION_WATCH_SECONDS"] = "1";
    extra_env_["LANTERNWICK_TERMINAL"] = "/bin/true";
    extra_env_["PATH"] = std::string(testing::kStandInsDir) + ":" +
                         std::filesystem::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin";
  }
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(LimitResumeService, TheFirstPassResumesASessionStoppedOnALimitWhereItsAccountHasRoom) {
  if (!testing::kProgramHasTestHooks) GTEST_SKIP() << testing::kHostsSessions;
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const json::Value added = answer(tool(
      {"op", "-"}, R"({"operation":"add","label":"acct","provider":"claude","kind":"oauth","pool":"default","secret":)" +
                       json::write_value(json::Value::string(testing::claude_sign_in("acct"))) + "}"));
  ASSERT_TRUE(added.is_object());
  const std::string id = *json::text_of(added, "id");
  dir_.write("data/disk.json", R"({"floor_gb":0})");

  // The stand-in, left behind by a shell, in the account's home; idle three minutes, its transcript
  // ending in a five-hour limit two minutes old.
  const std::filesystem::path claude = dir_ / "bin" / "claude";
  std::filesystem::create_directories(claude.parent_path());
  std::filesystem::copy_file(testing::kAgentStandInPath, claude);
  const std::filesystem::path home = dir_ / "data" / "homes" / id;
  const std::filesystem::path folder = dir_ / "work";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(folder);
  std::ofstream(home / "stand-in-session") << "L1\n";
  testing::ChildProcess shell({"/bin/sh", "-c",
                               "cd '" + folder.string() + "' && CLAUDE_CONFIG_DIR='" + home.string() + "' '" +
                                   claude.string() + "' </dev/null >/dev/null 2>&1 &"},
                              {});
  shell.wait();
  std::filesystem::path status;
  while (status.empty()) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") status = it->path();
    }
    if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(status.empty());
  const int pid = std::stoi(status.stem().string());
  const uint64_t started = testing::process_started(pid);
  std::string project = folder.string();
  for (char& c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::filesystem::path transcript = home / "projects" / project / "L1.jsonl";
  while (!std::filesystem::exists(transcript)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::ofstream(status, std::ios::trunc) << R"({"pid":)" << pid << R"(,"sessionId":"L1","cwd":")" << folder.string()
                                         << R"(","kind":"interactive","status":"idle","statusUpdatedAt":)"
                                         << (now - 180) * 1000 << "}";
  char stamp[32];
  const std::time_t stopped = static_cast<std::time_t>(now - 120);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&stopped));
  std::ofstream(transcript, std::ios::trunc)
      << R"({"type":"assistant","isApiErrorMessage":true,"apiErrorStatus":429,"timestamp":")" << stamp
      << R"(","quotaLimits":{"rateLimitType":"five_hour"}})" << "\n";

  auto owner = serve();
  const bool resumed = logged(R"("event":"session_limit_resume")", *owner);
  owner->signal(SIGTERM);
  owner->wait();
  testing::kill_started(pid, started);
  ASSERT_TRUE(resumed) << log();
  std::vector<std::string> words;
  for (const json::Value& record : read_duty_log(data())) {
    const std::string* outcome = json::text_of(record, "outcome");
    words.push_back(outcome != nullptr ? *outcome : *json::text_of(record, "phase"));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"intent", "resumed"}));
  const testing::StandInRun run = testing::wait_for_stand_in_run(dir_ / "data" / "stand-in-runs", 1);
  const std::string argv = json::write_value(*run.run.find("argv"));
  EXPECT_NE(argv.find(R"("--resume","L1")"), std::string::npos) << argv;
  EXPECT_NE(argv.find("stopped on a usage limit"), std::string::npos) << argv;
}

}  // namespace
}  // namespace lanternwick
