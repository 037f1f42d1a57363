// The `capacity` operation on a real store and data folder: reads, the changes of the limit, the
// board's share and group limits under "capacity.lock", the refusals that leave the file as it
// was, and the use of a limited group by running stand-in agents.
#include "runtime/handlers/capacity_handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json_writer.h"
#include "core/sessions/dispatch_refusals.h"
#include "runtime/operations/operation_json.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "runtime/state/rows_share.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class CapacityHandlers : public StoreTest {
 protected:
  void SetUp() override { open(); }

  Result<json::Value> run(const std::string& operation) {
    auto parsed = parse_operation(operation);
    EXPECT_TRUE(parsed.ok()) << operation;
    return run_capacity(*store_, dir_.path(), *parsed->get<op::Capacity>(), 1'700'000'000);
  }
  std::string file() const { return TempDir::read(dir_ / "capacity.json"); }

  TempDir work_;
};

// A change marks the folder's shared answers stale itself, before the status is read; a read and a
// refused change do not.
TEST_F(CapacityHandlers, AChangeMarksTheSharedAnswersStale) {
  const uint64_t before = rows_share_global(dir_.path());
  ASSERT_TRUE(run(R"({"operation":"capacity"})").ok());
  EXPECT_FALSE(run(R"({"operation":"capacity","cap":3,"clear":true})").ok());
  EXPECT_EQ(rows_share_global(dir_.path()), before);
  ASSERT_TRUE(run(R"({"operation":"capacity","cap":3})").ok());
  EXPECT_GT(rows_share_global(dir_.path()), before);
}

// ("used" counts every agent process of this computer, so it is not pinned here.)
TEST_F(CapacityHandlers, FreshFolderReadsWithoutWriting) {
  auto status = run(R"({"operation":"capacity"})");
  ASSERT_TRUE(status.ok()) << status.message();
  for (const auto& [key, text] : std::vector<std::pair<const char*, const char*>>{
           {"cap", "null"}, {"groups", "[]"}, {"breach", "null"}, {"enforce", "false"},
           {"board_share_clamped", "false"},
           {"queue", R"({"lanes":{},"longest_wait_seconds":0,"max":64,"ready":0,"waiting":0})"}}) {
    EXPECT_EQ(json::write_value(*status->find(key)), text) << key;
  }
  EXPECT_EQ(status->find("counted")->as_string().size(), 301u);
  EXPECT_FALSE(fs::exists(dir_ / "capacity.json"));
}

// The dispatch's refusals for want of room: none without the file, then the last hour's and the
// open spell's, their members in ascending byte order as in every answer, until a dispatched
// start closes the spell.
TEST_F(CapacityHandlers, CarriesTheDispatchRefusals) {
  auto figures = [&] {
    auto status = run(R"({"operation":"capacity"})");
    EXPECT_TRUE(status.ok()) << status.message();
    std::string text;
    for (const char* key : {"refused_last_hour", "waiting", "refused_waiting"}) {
      text += std::string(key) + "=" + json::write_value(*status->find(key)) + " ";
    }
    return text;
  };
  EXPECT_EQ(figures(), "refused_last_hour=null waiting=0 refused_waiting=null ");
  record_dispatch_refused(dir_.path(), "req-1", std::nullopt, 1'700'000'000 - 7200);  // two hours ago
  record_dispatch_refused(dir_.path(), "req-2", "lane-a", 1'700'000'000 - 60);
  EXPECT_EQ(figures(),
            R"(refused_last_hour={"count":1,"freed":false,"freed_at":null,"last_at":1699999940,"newest_group":"lane-a",)"
            R"("newest_request":"req-2","per_hour":[{"count":1,"hour":1699992000},{"count":1,"hour":1699999200}]} )"
            R"(waiting=2 refused_waiting={"count":2,"freed":false,"freed_at":null,"last_at":1699999940,)"
            R"("newest_group":"lane-a","newest_request":"req-2","since":1699992800} )");
  free_dispatch_refusals(dir_.path(), 1'700'000'000);
  EXPECT_EQ(figures().substr(figures().find("waiting=")), "waiting=0 refused_waiting=null ");
}

// The last hour ends where the clock reads once the report is built, not at the time the
// operation began: a refusal just over an hour old by then is no longer counted.
TEST_F(CapacityHandlers, TheLastHourIsTheClocksAtTheReport) {
  record_dispatch_refused(dir_.path(), "req-1", std::nullopt, 1'700'000'000 - 3598);
  clock_.set_unix_secs(1'700'000'000 + 5);
  auto status = run(R"({"operation":"capacity"})");
  ASSERT_TRUE(status.ok()) << status.message();
  const std::optional<json::Value> expected = refusals_last_hour(dir_.path(), 1'700'000'000 + 5);
  EXPECT_EQ(json::write_value(*status->find("refused_last_hour")),
            expected ? json::write_value(*expected) : std::string("null"));
  // (Five seconds earlier the refusal was still within the hour.)
  const std::optional<json::Value> at_start = refusals_last_hour(dir_.path(), 1'700'000'000);
  ASSERT_TRUE(at_start);
  EXPECT_NE(json::write_value(*status->find("refused_last_hour")), json::write_value(*at_start));
}

TEST_F(CapacityHandlers, LoweringTheLimitClampsTheShareAndRefusalsLeaveTheFile) {
  ASSERT_TRUE(run(R"({"operation":"capacity","cap":10,"board":4,"by":"person"})").ok());
  auto lowered = run(R"({"operation":"capacity","cap":3})");
  ASSERT_TRUE(lowered.ok()) << lowered.message();
  EXPECT_EQ(json::write_value(*lowered->find("board_share_clamped")), "true");
  EXPECT_EQ(file(),
            R"({"board":3,"cap":3,"last_change":{"at":1700000000,"by":"unnamed","changes":[{"field":"cap","from":10,"to":3},{"field":"board_share","from":4,"to":3}]}})");
  const std::string before = file();
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"operation":"capacity","cap":501})", capacity_message::kLimitRange},
      {R"({"operation":"capacity","group":"nope","group_cap":2})", capacity_message::kNoSuchGroup},
      {R"({"operation":"capacity","enforce":true,"cap":3})", capacity_message::kEnforceAlone},
      {R"({"operation":"capacity","group_cap":2})", capacity_message::kGroupId},
      {R"({"operation":"capacity","group_cap":2,"cap":3})", capacity_message::kGroupAlone},
      {R"({"operation":"capacity","clear":true,"cap":3})", capacity_message::kClearAlone},
      {R"({"operation":"capacity","group":"web","group_cap":2,"group_clear":true})", capacity_message::kGroupOneOf},
      {R"({"operation":"capacity","group":"web"})", capacity_message::kGroupOneOf},
      {R"({"operation":"capacity","group":"web","group_cap":2,"enforce":true})", capacity_message::kEnforceAlone},
      {R"({"operation":"capacity","group":"Web","group_clear":true})", capacity_message::kGroupId},
      {R"({"operation":"capacity","board":2,"board_default":true})", capacity_message::kBoardRange},
      {R"({"operation":"capacity","cap":4,"by":"a\tb"})", capacity_message::kBy},
  };
  for (const auto& [operation, message] : refusals) {
    auto refused = run(operation);
    ASSERT_FALSE(refused.ok()) << operation;
    EXPECT_EQ(refused.message(), message) << operation;
    EXPECT_EQ(file(), before) << operation;
  }
  // The same limit again, or clearing the limit of a group that has none (and need not exist): no
  // change recorded.
  ASSERT_TRUE(run(R"({"operation":"capacity","cap":3})").ok());
  ASSERT_TRUE(run(R"({"operation":"capacity","group":"nope","group_clear":true})").ok());
  EXPECT_EQ(file(), before);
}

TEST_F(CapacityHandlers, DamagedFileAnswersTheReadMessageUntilCleared) {
  dir_.write("capacity.json", R"({"cap":"three"})");
  auto read = run(R"({"operation":"capacity"})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), capacity_message::kUnreadable);
  EXPECT_EQ(run(R"({"operation":"capacity","cap":4})").message(), capacity_message::kUnreadable);
  ASSERT_TRUE(run(R"({"operation":"capacity","clear":true})").ok());
  EXPECT_TRUE(run(R"({"operation":"capacity"})").ok());
  EXPECT_EQ(file(), R"({"cap":null})");
}

// Twenty changes at once, each rewriting the whole file: the change lock keeps every one.
TEST_F(CapacityHandlers, GroupLimitsSetAtOnceAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      auto changed = set_group_cap(dir_.path(), "g" + std::to_string(i), 2u, ChangeAuthor{}, 1'700'000'000);
      EXPECT_TRUE(changed.ok());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(load_group_caps(dir_.path()).size(), 20u);
}

TEST_F(CapacityHandlers, GroupUseCountsItsRunningSessions) {
  const fs::path w = fs::canonical(work_.path()) / "w";
  fs::create_directories(w / "app");
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.push_back(group("web", w.string())); }).ok());
  ASSERT_TRUE(run(R"({"operation":"capacity","group":"web","group_cap":2})").ok());
  const fs::path claude = work_ / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  fs::copy_file(kAgentStandInPath, claude);
  std::vector<std::unique_ptr<ChildProcess>> agents;
  for (const char* home : {"a1", "a2"}) {
    const fs::path config = dir_ / "homes" / home;
    fs::create_directories(config);
    agents.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd '" + (w / "app").string() + "' && exec '" + claude.string() + "'"},
        std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", config.string()}}));
    const fs::path status = config / "sessions" / (std::to_string(agents.back()->pid()) + ".json");
    while (!fs::exists(status)) {
      ASSERT_FALSE(agents.back()->wait(std::chrono::milliseconds(0))) << agents.back()->err_so_far();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto status = run(R"({"operation":"capacity"})");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::write_value(*status->find("groups")),
            R"([{"at_capacity":true,"cap":2,"free":0,"group":"web","used":2}])");
}

}  // namespace
}  // namespace lanternwick::testing
