// The session watch in the running service: two stand-in agents running one session, seen by the
// minute tick (shortened here) that each monitor pass starts.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "platform/process_facts.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

using testing::Tool;

class SessionWatch : public Tool {
 protected:
  SessionWatch() {
    extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
    extra_env_["LANTERNWICK_SESSION_WATCH_SECONDS"] = "1";
  }

  // The compiled stand-in, copied as "claude", running in `config` with `env`.
  std::unique_ptr<testing::ChildProcess> agent(const std::string& config, std::map<std::string, std::string> env = {}) {
    const std::filesystem::path claude = dir_ / "bin" / "claude";
    if (!std::filesystem::exists(claude)) {
      std::filesystem::create_directories(claude.parent_path());
      std::filesystem::copy_file(testing::kAgentStandInPath, claude);
    }
    env["CLAUDE_CONFIG_DIR"] = (dir_ / "data" / "homes" / config).string();
    auto child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{claude.string()}, env);
    const std::filesystem::path status =
        dir_ / "data" / "homes" / config / "sessions" / (std::to_string(child->pid()) + ".json");
    while (!std::filesystem::exists(status)) {
      if (child->wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the stand-in ended: " << child->err_so_far();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  // What a launch leaves in the agent's home: its session record and the pid its script handed on.
  void mark_launch(const std::string& config, const std::string& id, int pid) {
    const std::string home = "data/homes/" + config + "/";
    dir_.write(home + ".session.json", R"({"launch_id":")" + id + R"("})");
    dir_.write(home + ".session-pid", std::to_string(pid));
    for (const char* name : {".session.json", ".session-pid"}) {
      std::filesystem::permissions(dir_ / (home + name),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }

  // Polls until `done`; false when the owner ended without it.
  bool wait_for(testing::ChildProcess& owner, const std::function<bool()>& done) {
    while (!done()) {
      if (owner.wait(std::chrono::milliseconds(0))) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(SessionWatch, DuplicateIsRecordedOnceAcrossTicks) {
  std::filesystem::create_directories(dir_ / "data" / "homes" / "acct1");
  dir_.write("data/homes/acct1/stand-in-session", "S-dup\n");
  auto first = agent("acct1");
  auto second = agent("acct1");
  auto owner = serve();
  ASSERT_TRUE(logged(R"("kind":"duplicate")", *owner)) << log();
  // More ticks: the live registry and the record settle, and the event is not repeated. A second
  // duplicate started now is noted by a later tick, which would have noted the first one again.
  const std::filesystem::path live = dir_ / "data" / "live-sessions.json";
  ASSERT_TRUE(wait_for(*owner, [&] {
    return testing::TempDir::read(live).find("S-dup") != std::string::npos;
  })) << log();
  std::filesystem::create_directories(dir_ / "data" / "homes" / "acct2");
  dir_.write("data/homes/acct2/stand-in-session", "S-two\n");
  auto third = agent("acct2");
  auto fourth = agent("acct2");
  ASSERT_TRUE(wait_for(*owner, [&] {
    return testing::TempDir::read(live).find("S-two") != std::string::npos;
  })) << log();
  ASSERT_TRUE(wait_for(*owner, [&] { return count(log(), R"("event":"session_watch")") >= 2; })) << log();
  EXPECT_EQ(count(log(), R"("event":"session_watch")"), 2u) << log();
  auto watch = json::read_strict(testing::TempDir::read(dir_ / "data" / "session-watch.json"));
  ASSERT_TRUE(watch.ok());
  const json::Value& finding = watch->find("findings")->items().at(0);
  const uint32_t low = static_cast<uint32_t>(std::min(first->pid(), second->pid()));
  for (const char* key : {"pids", "copies", "close", "first_seen"}) EXPECT_TRUE(finding.find(key)) << key;
  auto registry = json::read_strict(testing::TempDir::read(live));
  ASSERT_TRUE(registry.ok());
  EXPECT_EQ(json::write_value(*registry->find("version")), "1");
  EXPECT_EQ(json::write_value(*registry->find("sessions")->find("S-dup")->find("pid")), std::to_string(low));
  owner->signal(SIGTERM);
  owner->wait();
}

// What a launch leaves behind (its record, its id in the agent's environment and its markers), then
// the agent switching its session: the record follows it and keeps the first id nested.
TEST_F(SessionWatch, LaunchFollowsItsAgentsNewSession) {
  // The scan sees every agent of this user, so the launch id is this test's own.
  const std::string id = "L-" + dir_.path().filename().string();
  std::filesystem::create_directories(dir_ / "data" / "homes" / "acct2");
  dir_.write("data/homes/acct2/stand-in-session", "first\n");
  std::filesystem::create_directories(dir_ / "data" / "launches");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  dir_.write("data/launches/" + id + ".json", R"({"launch_id":")" + id + R"(","launched_at":)" + std::to_string(now) +
                                                  R"(,"provider_session_id":"first","working_directory":"/w"})");
  std::filesystem::permissions(dir_ / "data" / "launches" / (id + ".json"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto launched = agent("acct2", {{"LANTERNWICK_LAUNCH_ID", id}});
  mark_launch("acct2", id, launched->pid());
  auto owner = serve();
  dir_.write("data/homes/acct2/stand-in-session", "second\n");
  auto record = [&] {
    auto value = json::read_strict(testing::TempDir::read(dir_ / "data" / "launches" / (id + ".json")));
    return value.ok() ? *value : json::Value();
  };
  ASSERT_TRUE(wait_for(*owner, [&] {
    const json::Value now_record = record();
    const json::Value* id = now_record.is_object() ? now_record.find("provider_session_id") : nullptr;
    return id != nullptr && id->is_string() && id->as_string() == "second";
  })) << log();
  EXPECT_EQ(json::write_value(*record().find("nested_sessions")), R"(["first"])");
  // The new session's transcript, which the stand-in keeps in its home.
  EXPECT_TRUE(record().find("transcript")->is_string());
  // The event follows the record's write.
  EXPECT_TRUE(logged(R"("count":1,"event":"launch_session_corrected")", *owner)) << log();
  owner->signal(SIGTERM);
  owner->wait();
}

// The ledger of this boot's sessions after the first tick, the boot resume operation through the
// service, and the stop time the service's stop writes into the ledger.
TEST_F(SessionWatch, TheBootLedgerNamesTheLaunchedSessionAndTheStopClosesIt) {
  const std::string id = "L-" + dir_.path().filename().string();
  const std::string session = "S-" + dir_.path().filename().string();
  std::filesystem::create_directories(dir_ / "data" / "homes" / "acct4");
  dir_.write("data/homes/acct4/stand-in-session", session + "\n");
  std::filesystem::create_directories(dir_ / "data" / "launches");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  dir_.write("data/launches/" + id + ".json", R"({"launch_id":")" + id + R"(","launched_at":)" + std::to_string(now) +
                                                  R"(,"provider_session_id":")" + session +
                                                  R"(","working_directory":"/w"})");
  std::filesystem::permissions(dir_ / "data" / "launches" / (id + ".json"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto launched = agent("acct4", {{"LANTERNWICK_LAUNCH_ID", id}});
  mark_launch("acct4", id, launched->pid());
  auto owner = serve();
  const std::filesystem::path ledger = dir_ / "data" / "boot-live.json";
  const std::string entry = R"({"session":")" + session + R"(","launch_id":")" + id + R"("})";
  ASSERT_TRUE(wait_for(*owner, [&] {
    return testing::TempDir::read(ledger).find(entry) != std::string::npos;
  })) << log();
  auto written = json::read_strict(testing::TempDir::read(ledger));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(json::write_value(*written->find("boot")), std::to_string(*platform::system_boot_time()));
  EXPECT_TRUE(written->find("stopped_at")->is_null());

  const json::Value off = op(R"({"operation":"boot_resume","on":false})");
  ASSERT_TRUE(off.is_object() && off.find("settings") != nullptr) << json::write_value(off);
  EXPECT_EQ(json::write_value(*off.find("settings")), R"({"on":false})");

  owner->signal(SIGTERM);
  owner->wait();
  auto stopped = json::read_strict(testing::TempDir::read(ledger));
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->find("stopped_at")->is_integer()) << json::write_value(*stopped);
}

// The first pass moves the work left waiting: a queued start finds room and gets its place, refused
// board dispatches are freed, the pool hour is sampled, and a sign-in secret leaves an agent
// home's settings.
TEST_F(SessionWatch, TheFirstPassGrantsTheQueueFreesRefusalsAndPurgesHomeSecrets) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto put = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir_ / "data" / name).parent_path());
    dir_.write("data/" + name, text);
    std::filesystem::permissions(dir_ / "data" / name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  put("start-queue.json", R"([{"id":"3f1e2d4c-0000-4000-8000-000000000001","lane":"other","board":false,)"
                          R"("priority":0,"at":)" + std::to_string(now - 10) + R"(,"expires_at":)" +
                              std::to_string(now + 3600) + R"(,"state":"waiting","requeued":false}])");
  put("dispatch-refusals.json", R"({"refused":[)" + std::to_string(now - 60) + R"(],"waiting":1})");
  put("homes/h/settings.json", R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t","X":"1"}})");
  auto owner = serve();
  auto read = [&](const char* name) { return testing::TempDir::read(dir_ / "data" / name); };
  ASSERT_TRUE(wait_for(*owner, [&] {
    return read("start-queue.json").find(R"("state":"ready")") != std::string::npos;
  }))
      << log();
  auto queue = json::read_strict(read("start-queue.json"));
  ASSERT_TRUE(queue.ok());
  const json::Value* pending = queue->items().at(0).find("pending");
  ASSERT_TRUE(pending != nullptr && pending->is_string());
  EXPECT_NE(read("board-pending.json").find(pending->as_string()), std::string::npos);
  EXPECT_TRUE(logged(R"("event":"start_queue","outcome":"ready")", *owner)) << log();
  EXPECT_TRUE(wait_for(*owner, [&] { return std::filesystem::exists(dir_ / "data" / "pool-hours-open.json"); }));
  EXPECT_TRUE(wait_for(*owner, [&] {
    return read("dispatch-refusals.json").find(R"("freed_at":null)") == std::string::npos;
  }))
      << read("dispatch-refusals.json");
  EXPECT_TRUE(wait_for(*owner, [&] { return read("homes/h/settings.json") == R"({"env":{"X":"1"}})"; }))
      << read("homes/h/settings.json");
  EXPECT_TRUE(logged(R"("count":1,"event":"home_credentials_purged","held":0)", *owner)) << log();
  owner->signal(SIGTERM);
  owner->wait();
}

// Without a running service, a launch's lineage read scans the sessions first: the record it
// answers already follows the agent's new session.
TEST_F(SessionWatch, LineageReadFollowsTheAgentsSessionFirst) {
  // The scan sees every agent of this user, so the launch id is this test's own.
  const std::string id = "L-" + dir_.path().filename().string();
  std::filesystem::create_directories(dir_ / "data" / "homes" / "acct3");
  dir_.write("data/homes/acct3/stand-in-session", "now-running\n");
  std::filesystem::create_directories(dir_ / "data" / "launches");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  dir_.write("data/launches/" + id + ".json", R"({"launch_id":")" + id + R"(","launched_at":)" + std::to_string(now) +
                                                  R"(,"provider_session_id":"at-launch","working_directory":"/w"})");
  std::filesystem::permissions(dir_ / "data" / "launches" / (id + ".json"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto launched = agent("acct3", {{"LANTERNWICK_LAUNCH_ID", id}});
  mark_launch("acct3", id, launched->pid());
  const json::Value lineage = op(R"({"operation":"launches","launch_id":")" + id + R"("})");
  const json::Value* launch = lineage.is_object() ? lineage.find("launch") : nullptr;
  ASSERT_NE(launch, nullptr) << json::write_value(lineage);
  EXPECT_EQ(json::write_value(*launch->find("provider_session_id")), R"("now-running")");
  const json::Value* nested = launch->find("nested_sessions");
  ASSERT_NE(nested, nullptr) << json::write_value(*launch);
  EXPECT_EQ(json::write_value(*nested), R"(["at-launch"])");
}

}  // namespace
}  // namespace lanternwick
