// The session capacity through the tool, with and without the running service: the processor
// sampler and the protected sessions hook live in the serving process, the recovery finish needs
// it, and the events reach the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::Tool;

class Capacity : public Tool {
 protected:
  // The stand-in run as "claude" in `folder`, its configuration in the agent home `home`.
  testing::ChildProcess& agent(const std::string& home, const fs::path& folder) {
    const fs::path claude = dir_ / "bin" / "claude";
    if (!fs::exists(claude)) {
      fs::create_directories(claude.parent_path());
      fs::copy_file(testing::kAgentStandInPath, claude);
    }
    fs::create_directories(folder);
    const fs::path config = dir_ / "data" / "homes" / home;
    fs::create_directories(config);
    agents_.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd '" + folder.string() + "' && exec '" + claude.string() + "'"},
        std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", config.string()}}));
    const fs::path status = config / "sessions" / (std::to_string(agents_.back()->pid()) + ".json");
    while (!fs::exists(status)) {
      if (agents_.back()->wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the stand-in ended: " << agents_.back()->err_so_far();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *agents_.back();
  }

  static uint64_t number(const json::Value& answer, const char* key) {
    uint64_t n = 0;
    const json::Value* v = answer.find(key);
    EXPECT_TRUE(v != nullptr && v->get_u64(n)) << key;
    return n;
  }

  std::vector<std::unique_ptr<testing::ChildProcess>> agents_;
};

// The service shares a read for three seconds, so the second sample comes with a later read.
TEST_F(Capacity, ABusySessionSilentWithoutProcessorTimeIsStalledOnALaterRead) {
  const fs::path w = dir_ / "w";
  testing::ChildProcess& busy = agent("a1", w);
  const std::string pid = std::to_string(busy.pid());
  std::error_code ec;
  fs::remove_all(dir_ / "data" / "homes" / "a1" / "projects", ec);
  const int64_t silent_since = static_cast<int64_t>(std::time(nullptr)) - 901;
  dir_.write("data/homes/a1/sessions/" + pid + ".json",
             R"({"pid":)" + pid + R"(,"sessionId":"S-)" + pid + R"(","cwd":")" + w.string() +
                 R"(","status":"busy","statusUpdatedAt":)" + std::to_string(silent_since * 1000) + "}");
  // A process with no earlier reading is sampled once by the busy sampler, so the tool's own first
  // read (before the service runs) may tell it stalled already, if the process was quiet by then.
  EXPECT_LE(number(op(R"({"operation":"capacity"})"), "stalled"), 1u);
  auto owner = serve();
  uint64_t stalled = 0;
  while (stalled == 0) {
    ASSERT_FALSE(owner->wait(std::chrono::milliseconds(0))) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    stalled = number(op(R"({"operation":"capacity"})"), "stalled");
  }
  EXPECT_EQ(stalled, 1u);
  owner->signal(SIGTERM);
  owner->wait();
}

// Two counted sessions over a limit of one: the service's first pass records the breach once, in
// its file, its journal and the log, and the capacity answer shows it.
TEST_F(Capacity, TheServiceRecordsABreachOfTheLimitOnce) {
  agent("a1", dir_ / "w1");
  agent("a2", dir_ / "w2");
  ASSERT_TRUE(op(R"({"operation":"capacity","cap":1})").is_object());
  auto owner = serve();
  const fs::path file = dir_ / "data" / "capacity-breach.json";
  while (!fs::exists(file)) {
    ASSERT_FALSE(owner->wait(std::chrono::milliseconds(0))) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto breach = json::read_strict(testing::TempDir::read(file));
  ASSERT_TRUE(breach.ok()) << log();
  EXPECT_EQ(json::write_value(*breach->find("cap")), "1");
  // Claude Code sessions of tests running beside this one count too: only these two are certain.
  const auto& sessions = breach->find("sessions")->items();
  EXPECT_EQ(json::write_value(*breach->find("used")), std::to_string(sessions.size()));
  for (const auto& agent : agents_) {
    EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(), [&](const json::Value& session) {
      return json::write_value(*session.find("pid")) == std::to_string(agent->pid());
    })) << json::write_value(*breach);
  }
  EXPECT_TRUE(breach->find("since")->is_integer());
  EXPECT_TRUE(logged(R"("event":"capacity_breach")", *owner)) << log();
  const std::string journal = testing::TempDir::read(dir_ / "data" / "capacity-breaches.jsonl");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
  EXPECT_EQ(json::write_value(*op(R"({"operation":"capacity"})").find("breach")), json::write_value(*breach));
  owner->signal(SIGTERM);
  owner->wait();
}

TEST_F(Capacity, RegistryMembersFillTheProtectedLaneOnlyThroughTheService) {
  const fs::path f = dir_ / "f";
  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json", R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"ceo","match":{"folders":[")" +
                                           f.string() + R"("]}}]})");
  extra_env_["LANTERNWICK_PROTECTED_REGISTRY"] = (dir_ / "registry" / "registry.json").string();
  agent("a1", f);
  EXPECT_EQ(op(R"({"operation":"capacity"})").find("lanes"), nullptr);
  auto owner = serve();
  const json::Value answer = op(R"({"operation":"capacity"})");
  ASSERT_NE(answer.find("lanes"), nullptr) << json::write_value(answer);
  EXPECT_EQ(json::write_value(*answer.find("lanes")->find("protected")), "1");
  owner->signal(SIGTERM);
  owner->wait();
}

TEST_F(Capacity, ChangesAreLoggedAndLaneFloorsOnceAProcess) {
  dir_.write("floors.json", R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","slots":1}]})");
  extra_env_["ORVANE_LANE_FLOORS"] = (dir_ / "floors.json").string();
  auto owner = serve();
  ASSERT_TRUE(op(R"({"operation":"capacity","cap":10,"board":4,"by":"person"})").is_object());
  const json::Value lowered = op(R"({"operation":"capacity","cap":3})");
  EXPECT_EQ(json::write_value(*lowered.find("board_share_clamped")), "true");
  EXPECT_EQ(json::write_value(*lowered.find("lane_floors")), R"("read")");
  ASSERT_NE(lowered.find("lanes"), nullptr);
  EXPECT_NE(log().find(R"("board_from":4,"board_to":3,"by_kind":"agent","cap_from":10,"cap_to":3,"event":"capacity_set")"),
            std::string::npos)
      << log();
  size_t events = 0;
  for (size_t at = log().find(R"("event":"lane_floors")"); at != std::string::npos;
       at = log().find(R"("event":"lane_floors")", at + 1)) {
    ++events;
  }
  EXPECT_EQ(events, 1u);
  owner->signal(SIGTERM);
  owner->wait();
  // A named pipe is answered at once.
  fs::remove(dir_ / "floors.json");
  ASSERT_EQ(::mkfifo((dir_ / "floors.json").c_str(), 0600), 0);
  EXPECT_EQ(json::write_value(*op(R"({"operation":"capacity"})").find("lane_floors")), R"("lane-floors-unreadable")");
}

TEST_F(Capacity, DiskFloorIsShownAndANamedPipeIsNotWaitedOn) {
  fs::create_directories(dir_ / "data");
  dir_.write("data/disk.json", R"({"floor_gb":1000000})");
  const json::Value disk = *op(R"({"operation":"capacity"})").find("disk");
  EXPECT_EQ(json::write_value(*disk.find("floor_gb")), "1000000");
  EXPECT_EQ(json::write_value(*disk.find("low")), "true");
  fs::remove(dir_ / "data" / "disk.json");
  ASSERT_EQ(::mkfifo((dir_ / "data" / "disk.json").c_str(), 0600), 0);
  EXPECT_TRUE(op(R"({"operation":"capacity"})").find("disk")->is_object());
}

TEST_F(Capacity, RecoveryFinishNeedsTheServiceAndContinuedDoesNot) {
  fs::create_directories(dir_ / "data");
  const std::string now = std::to_string(std::time(nullptr));
  auto stop = [&](const char* event, const char* session, const char* state) {
    return R"({"event":")" + std::string(event) + R"(","session":")" + session +
           R"(","account":"a","provider":"claude","pool":"p","directory":"/w","stopped_at":)" + now +
           R"(,"state":")" + state + R"(","selected_account":null,"kind":"limit","attempt":0,"mode":null})";
  };
  dir_.write("data/recovery.json", "[" + stop("e1", "S", "waiting") + "," + stop("e2", "T", "resumed") + "]");
  ::chmod((dir_ / "data" / "recovery.json").c_str(), 0600);
  EXPECT_EQ(json::write_value(op(R"({"operation":"recovery_continued","session":"S"})")), R"({"settled":1})");
  EXPECT_NE(log().find(R"("event":"recovery_continued","settled":1)"), std::string::npos) << log();
  EXPECT_NE(refusal(R"({"operation":"recovery_finish","event":"e2","resumed":true})")
                .find("Start the desktop app or 'lanternwick serve' before login or launch."),
            std::string::npos);
  const std::string before = testing::TempDir::read(dir_ / "data" / "recovery.json");
  auto owner = serve();
  EXPECT_EQ(json::write_value(op(R"({"operation":"recovery_finish","event":"e2","resumed":true})")), R"({"recorded":true})");
  EXPECT_EQ(testing::TempDir::read(dir_ / "data" / "recovery.json"), before);
  owner->signal(SIGTERM);
  owner->wait();
}

}  // namespace
}  // namespace lanternwick
