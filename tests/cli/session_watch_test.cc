// The session watch in the running service: two stand-in agents running one session, seen by the
// minute tick (shortened here) that each monitor pass starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "platform/process_facts.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

class SessionWatch : public Tool {
 protected:
  SessionWatch() {
    extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
    extra_env_["LANTERNWICK_SESSION_WATCH_SECONDS"] = "1";
  }

  std::unique_ptr<testing::ChildProcess> agent(const std::filesystem::path& claude) {
    auto child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{claude.string(), "300"},
                                                         std::map<std::string, std::string>{});
    for (int i = 0; i < 3000; ++i) {
      auto exe = platform::process_executable(static_cast<uint32_t>(child->pid()));
      if (exe && exe->filename() == "claude") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dir_.write("data/homes/acct1/sessions/" + std::to_string(child->pid()) + ".json",
               R"({"pid":)" + std::to_string(child->pid()) +
                   R"(,"sessionId":"S-dup","cwd":"/w","kind":"interactive","status":"idle"})");
    return child;
  }

  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(SessionWatch, DuplicateIsRecordedOnceAcrossTicks) {
  std::filesystem::create_directories(dir_ / "data" / "homes" / "acct1" / "sessions");
  const std::filesystem::path claude = dir_ / "claude";
  std::filesystem::copy_file("/bin/sleep", claude);
  auto first = agent(claude);
  auto second = agent(claude);
  auto owner = serve();
  ASSERT_TRUE(logged(R"("kind":"duplicate")", *owner)) << log();
  // Several more ticks: the live registry and the record settle, and the event is not repeated.
  const std::filesystem::path live = dir_ / "data" / "live-sessions.json";
  for (int i = 0; i < 3000 && testing::TempDir::read(live).find("S-dup") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(count(log(), R"("event":"session_watch")"), 1u) << log();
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
  EXPECT_TRUE(owner->wait(testing::kServeEndWait));
}

}  // namespace
}  // namespace lanternwick
