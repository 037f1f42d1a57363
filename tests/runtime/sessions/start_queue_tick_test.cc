// The tick's start-queue upkeep over hand-made queues in a temporary data folder and an empty
// session document (no session runs), so the only limit is the one a test sets.
#include "runtime/sessions/start_queue_tick.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/session_limit.h"
#include "core/sessions/start_queue.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// The tick is handed its time; every test here runs at this one.
constexpr int64_t kNow = 1'800'000'000;

class StartQueueTick : public ::testing::Test {
 protected:
  StartQueueTick() { fs::create_directories(data()); }
  fs::path data() const { return dir_ / "data"; }

  // `count` waiting tickets of `lane`, queued a second apart.
  void queue(size_t count, const std::string& lane) {
    std::vector<Ticket> tickets = load_start_queue(data());
    for (size_t i = 0; i < count; ++i) {
      QueueRequest request;
      tickets.push_back(new_ticket(request, lane, false, kNow - 100 + static_cast<int64_t>(tickets.size())));
    }
    save_start_queue(data(), tickets);
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const Ticket& t : load_start_queue(data())) out.push_back(t.state);
    return out;
  }

  ManualClock clock_{kNow};
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  const json::Value document_ = *json::read_strict(R"({"sessions":[],"degraded":[]})");
};

TEST_F(StartQueueTick, WaitingTicketsGetPlacesFourARunWithTheirPendingStarts) {
  (void)testing::process_log_folder();
  const size_t logged = testing::logged_count({R"("event":"start_queue")", R"("outcome":"ready")"});
  queue(6, "other");
  QueueMoves moves = keep_start_queue(data(), kNow, document_, clock_);
  EXPECT_EQ(moves.granted, 4u);
  EXPECT_EQ(states(), (std::vector<std::string>{"ready", "ready", "ready", "ready", "waiting", "waiting"}));
  const std::vector<Pending> pending = load_board_pending(data(), kNow);
  ASSERT_EQ(pending.size(), 4u);
  const std::vector<Ticket> tickets = load_start_queue(data());
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(tickets[i].pending.has_value());
    EXPECT_EQ(*tickets[i].pending, pending[i].id);
    EXPECT_EQ(pending[i].lane, std::optional<std::string>("other"));
  }
  EXPECT_EQ(testing::logged_count({R"("event":"start_queue")", R"("outcome":"ready")"}), logged + 4);

  // The queue moved, so the pool hour is sampled with the queue's figures.
  ASSERT_TRUE(sample_pool_hours(data(), kNow, document_, moves, ManualClock(kNow)).has_value());
  EXPECT_TRUE(fs::exists(data() / "pool-hours-open.json"));

  moves = keep_start_queue(data(), kNow, document_, clock_);
  EXPECT_EQ(moves.granted, 2u);
  EXPECT_EQ(states(), std::vector<std::string>(6, "ready"));
}

// Each place granted counts at once: a limit of two with nothing running makes two tickets ready,
// not four.
TEST_F(StartQueueTick, PlacesGrantedInOneRunStayWithinTheLimit) {
  ASSERT_TRUE(save_capacity(data(), 2, std::nullopt, {}, std::nullopt, false).ok());
  queue(3, "other");
  EXPECT_EQ(keep_start_queue(data(), kNow, document_, clock_).granted, 2u);
  EXPECT_EQ(states(), (std::vector<std::string>{"ready", "ready", "waiting"}));
  EXPECT_EQ(load_board_pending(data(), kNow).size(), 2u);
}

// With lane floors in force the sample's answer carries the slots per lane, and the pool hour
// records them.
TEST_F(StartQueueTick, ThePoolHourCountsTheLanesOfGrantedPlaces) {
  dir_.write("floors.json", R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","slots":1}]})");
  testing::ScopedEnv floors{"ORVANE_LANE_FLOORS", (dir_ / "floors.json").string()};
  ASSERT_TRUE(save_capacity(data(), 4, std::nullopt, {}, std::nullopt, false).ok());
  queue(1, "other");
  const QueueMoves moves = keep_start_queue(data(), kNow, document_, clock_);
  ASSERT_EQ(moves.granted, 1u);
  const std::optional<json::Value> answer = sample_pool_hours(data(), kNow, document_, moves, ManualClock(kNow));
  ASSERT_TRUE(answer.has_value());
  const json::Value* lanes = answer->find("lanes");
  ASSERT_NE(lanes, nullptr) << json::write_value(*answer);
  EXPECT_EQ(json::write_value(*lanes), R"({"other":1})");
  ASSERT_NE(answer->find("queue"), nullptr);
  EXPECT_EQ(json::write_value(*answer->find("queue")->find("ready")), "1");
  const std::string open = testing::TempDir::read(data() / "pool-hours-open.json");
  EXPECT_NE(open.find(R"("lanes_last":{"other":1})"), std::string::npos) << open;
}

TEST_F(StartQueueTick, WithoutAQueueNothingIsWrittenAndThePoolHourWaitsForItsTime) {
  EXPECT_EQ(keep_start_queue(data(), kNow, document_, clock_).granted, 0u);
  EXPECT_FALSE(fs::exists(data() / "start-queue.json"));
  EXPECT_FALSE(fs::exists(data() / "board-pending.json"));
  const int64_t now = kNow;
  // Within one hour a sample is due 300 s after the last, not 299 s; a new hour makes it due at once.
  const int64_t hour_end = (now / 3600 + 1) * 3600;
  ASSERT_TRUE(sample_pool_hours(data(), hour_end - 400, document_, {1, 0, 0}, ManualClock(hour_end - 400)).has_value());
  EXPECT_FALSE(sample_pool_hours(data(), hour_end - 101, document_, {}, ManualClock(hour_end - 101)).has_value());
  EXPECT_TRUE(sample_pool_hours(data(), hour_end - 100, document_, {}, ManualClock(hour_end - 100)).has_value());
  EXPECT_FALSE(sample_pool_hours(data(), hour_end - 1, document_, {}, ManualClock(hour_end - 1)).has_value());
  EXPECT_TRUE(sample_pool_hours(data(), hour_end, document_, {}, ManualClock(hour_end)).has_value());
}

// Refusals are freed when room is back and the record still says board work waits: recent
// refusals, or waiting requests at any age; a freed record is never written again.
TEST_F(StartQueueTick, RefusedDispatchesAreFreedOnceRoomIsBack) {
  const int64_t now = kNow;
  const fs::path file = data() / kDispatchRefusalsFile;
  const struct {
    std::string record;
    bool freed;
  } cases[] = {
      {R"({"refused":[)" + std::to_string(now - 60) + R"(],"waiting":1})", true},
      {R"({"refused":[)" + std::to_string(now - 3599) + R"(]})", true},
      {R"({"refused":[)" + std::to_string(now - 3600) + R"(]})", false},
      {R"({"refused":[-9223372036854775808]})", false},
      {R"({"refused":[)" + std::to_string(now - 90000) + R"(],"waiting":1})", true},
      {R"({"refused":[],"waiting_since":)" + std::to_string(now - 10) + "}", true},
      {R"({"refused":[]})", false},
      {R"({"refused":[)" + std::to_string(now - 60) + R"(],"freed_at":5})", false},
  };
  for (const auto& c : cases) {
    dir_.write("data/dispatch-refusals.json", c.record);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    free_refusals_when_room(data(), now, document_, ManualClock(now));
    const DispatchRefusals read = load_dispatch_refusals(data());
    if (c.freed) {
      EXPECT_EQ(read.freed_at, now) << c.record;
    } else {
      EXPECT_EQ(testing::TempDir::read(file), c.record);
    }
  }
  // Written back whole, with the time room came back.
  dir_.write("data/dispatch-refusals.json", R"({"refused":[)" + std::to_string(now - 60) + R"(],"waiting":1})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  free_refusals_when_room(data(), now, document_, ManualClock(now));
  EXPECT_EQ(testing::TempDir::read(file), R"({"refused":[)" + std::to_string(now - 60) +
                                              R"(],"newest_request":null,"freed_at":)" + std::to_string(now) +
                                              R"(,"waiting":1,"waiting_since":null})");

  // At the limit (one place taken by a start on its way, of one) with no board share, room is not back.
  queue(1, "other");
  ASSERT_EQ(keep_start_queue(data(), now, document_, clock_).granted, 1u);
  ASSERT_TRUE(save_capacity(data(), 1, 0, {}, std::nullopt, false).ok());
  dir_.write("data/dispatch-refusals.json", R"({"refused":[)" + std::to_string(now - 60) + "]}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  free_refusals_when_room(data(), now, document_, ManualClock(now));
  EXPECT_FALSE(load_dispatch_refusals(data()).freed_at.has_value());
  // Nor with a scan that missed something.
  ASSERT_TRUE(save_capacity(data(), std::nullopt, std::nullopt, {}, std::nullopt, false).ok());
  free_refusals_when_room(data(), now, *json::read_strict(R"({"sessions":[],"degraded":["ps"]})"), ManualClock(now));
  EXPECT_FALSE(load_dispatch_refusals(data()).freed_at.has_value());
}

}  // namespace
}  // namespace lanternwick
