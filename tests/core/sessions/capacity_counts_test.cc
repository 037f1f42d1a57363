// The counting rule, the capacity summary, the lane and board-share checks and the refusal texts.
#include "core/sessions/capacity_counts.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/capacity_refusal.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'000'000;

json::Value session(uint32_t pid, bool quiet = false, const char* folder = "/w", const char* launch = nullptr) {
  return json::Value::object({{"pid", json::Value::unsigned_integer(pid)},
                              {"agent", json::Value::string("claude-code")},
                              {"folder", json::Value::string(folder)},
                              {"quiet", json::Value::boolean(quiet)},
                              {"launch_id", launch ? json::Value::string(launch) : json::Value()}});
}

TEST(CapacityCounts, ClassesEverySessionOnce) {
  struct Case {
    const char* name;
    std::string status;
    int64_t silent;
    std::optional<bool> progress;
    std::optional<uint32_t> cadence;
    bool stop, wait;
    SessionClass expected;
  };
  const Case cases[] = {
      {"busy 14 min", "busy", 14 * 60, false, {}, false, false, SessionClass::counted},
      {"busy 15 min with progress", "busy", 15 * 60, true, {}, false, false, SessionClass::counted},
      {"busy 15 min first reading", "busy", 15 * 60, {}, {}, false, false, SessionClass::counted},
      {"busy 15 min no progress", "busy", 15 * 60, false, {}, false, false, SessionClass::stalled},
      {"busy 15 min, cadence 30", "busy", 15 * 60, false, 30u, false, false, SessionClass::counted},
      {"busy 15 min, cadence 4 ignored", "busy", 15 * 60, false, 4u, false, false, SessionClass::stalled},
      {"busy, stopped, silent", "busy", 15 * 60, false, {}, true, false, SessionClass::on_limit_stop},
      {"busy, stopped, active", "busy", 60, false, {}, true, false, SessionClass::counted},
      {"idle 1799 s", "idle", 1799, {}, {}, false, false, SessionClass::counted},
      {"idle 1800 s", "idle", 1800, {}, {}, false, false, SessionClass::quiet},
      {"idle, stopped", "idle", 10, {}, {}, true, true, SessionClass::on_limit_stop},
      {"idle, waiting", "idle", 10, {}, {}, false, true, SessionClass::on_waits},
  };
  for (const Case& c : cases) {
    CapacityView view;
    view.statuses[7] = {c.status, "S", kNow - c.silent};
    if (c.progress) view.progress[7] = *c.progress;
    if (c.cadence) view.cadences[7] = *c.cadence;
    if (c.stop) view.limit_stops.insert("S");
    if (c.wait) view.own_waits.insert("S");
    EXPECT_EQ(classify_session(session(7), view, kNow), c.expected) << c.name;
  }
  CapacityView codex;
  EXPECT_EQ(classify_session(session(8, true), codex, kNow), SessionClass::quiet);
  EXPECT_EQ(classify_session(session(8, false), codex, kNow), SessionClass::counted);
}

TEST(CapacityCounts, CountsReservationsLanesAndBoardDispatches) {
  CapacityView view;
  view.sessions = {session(1, false, "/p/x", "L-board"), session(2, true, "/w", "L-quiet"), session(3, false, "/w", "L-lane")};
  view.board_dispatches = {"L-board", "L-quiet", "L-unseen"};
  view.launch_lanes = {{"L-lane", "research"}};
  view.protected_sessions.folders = {"/p"};
  view.board_pending = 1;
  view.other_pending = 1;
  view.pending_by_lane = {{"orvane", 1}, {"other", 1}};
  const CapacityCounts c = count_capacity(json::Value::object({}), view, kNow);
  EXPECT_EQ(c.total, 3u);
  EXPECT_EQ(c.used, 4u);  // two reservations and two counted sessions
  EXPECT_EQ(c.pending, 2u);
  EXPECT_EQ(c.quiet, 1u);
  // The board reservation, the counted dispatch and the dispatch not seen yet; not the quiet one.
  EXPECT_EQ(c.board_used, 3u);
  EXPECT_EQ(c.lanes, (std::map<std::string, uint64_t>{{"orvane", 1}, {"other", 1}, {"protected", 1}, {"research", 1}}));
}

TEST(CapacityCounts, SummaryWithAndWithoutALimit) {
  CapacityCounts counts;
  const json::Value none = capacity_summary({}, counts, json::Value::object({}));
  for (const char* key : {"cap", "board_share", "board_share_from", "free", "board_free"}) {
    EXPECT_TRUE(none.find(key)->is_null()) << key;
  }
  EXPECT_EQ(json::write_value(*none.find("board_admitted")), "true");
  EXPECT_EQ(json::write_value(*none.find("counted")).size(), 301u + 2);
  struct Case {
    SessionLimit limit;
    const char* share;
    const char* from;
  };
  const Case cases[] = {{{8u, {}, {}}, "2", "\"default\""}, {{8u, {}, 50u}, "4", "\"lane_floors\""}, {{8u, 0u, {}}, "0", "\"set\""}};
  for (const Case& c : cases) {
    const json::Value s = capacity_summary(c.limit, counts, json::Value::object({}));
    EXPECT_EQ(json::write_value(*s.find("board_share")), c.share);
    EXPECT_EQ(json::write_value(*s.find("board_share_from")), c.from);
  }
  counts.used = 8;
  counts.board_used = 2;
  counts.reliable = false;
  EXPECT_EQ(json::write_value(*capacity_summary({8u, {}, {}}, counts, {}).find("board_admitted")), "true");
}

LaneFloor floor_of(const char* lane, uint32_t slots, uint32_t floor_percent = 0, std::optional<uint32_t> cap = {},
                   bool is_protected = false) {
  LaneFloor f;
  f.lane = lane;
  f.slots = slots;
  f.floor_percent = floor_percent;
  f.cap_percent = cap;
  f.is_protected = is_protected;
  return f;
}

TEST(CapacityCounts, LaneChecks) {
  auto counts = [](uint64_t used, std::map<std::string, uint64_t> lanes = {}, uint64_t board_used = 0, bool reliable = true) {
    CapacityCounts c;
    c.used = used;
    c.lanes = std::move(lanes);
    c.board_used = board_used;
    c.reliable = reliable;
    return c;
  };
  const SessionLimit four{4u, {}, {}}, ten{10u, {}, {}};
  const std::optional<std::vector<LaneFloor>> none;
  EXPECT_TRUE(lane_admits({}, counts(100), false, "other", none));
  EXPECT_FALSE(lane_admits(four, counts(4), false, "other", none));
  EXPECT_TRUE(lane_admits(four, counts(4), true, std::nullopt, none));
  EXPECT_FALSE(lane_admits(four, counts(4, {}, 1), true, std::nullopt, none));
  EXPECT_TRUE(lane_admits(four, counts(4, {}, 0, false), false, "other", none));
  const std::optional<std::vector<LaneFloor>> guarded = std::vector<LaneFloor>{floor_of("protected", 8, 0, {}, true)};
  EXPECT_TRUE(lane_admits(four, counts(40), false, "protected", guarded));
  const std::optional<std::vector<LaneFloor>> research = std::vector<LaneFloor>{floor_of("research", 2, 0, 20u)};
  EXPECT_FALSE(lane_admits(ten, counts(9, {{"research", 2}}), false, "research", research));
  const std::optional<std::vector<LaneFloor>> hotfix = std::vector<LaneFloor>{floor_of("hotfix", 3)};
  EXPECT_TRUE(lane_admits(ten, counts(7, {{"hotfix", 1}}), false, "other", hotfix));
  EXPECT_FALSE(lane_admits(ten, counts(8, {{"hotfix", 1}}), false, "other", hotfix));
  const std::optional<std::vector<LaneFloor>> own = std::vector<LaneFloor>{floor_of("research", 2)};
  EXPECT_TRUE(lane_admits(ten, counts(10, {{"research", 1}}), false, "research", own));
  // The protected entry keeps half the limit: 8 slots reserve 5, so used 5 leaves no room.
  const std::optional<std::vector<LaneFloor>> half = std::vector<LaneFloor>{floor_of("protected", 8, 0, {}, true)};
  EXPECT_TRUE(lane_admits(ten, counts(4), false, "other", half));
  EXPECT_FALSE(lane_admits(ten, counts(5), false, "other", half));
  // The board's reserve.
  const SessionLimit eight{8u, {}, {}};
  const std::optional<std::vector<LaneFloor>> empty = std::vector<LaneFloor>{};
  EXPECT_TRUE(board_reserve_admits(eight, counts(6), "other", empty, false));
  EXPECT_FALSE(board_reserve_admits(eight, counts(6), "other", empty, true));
  EXPECT_FALSE(board_reserve_admits({1u, {}, {}}, counts(0), "other", empty, true));
  EXPECT_TRUE(board_reserve_admits(eight, counts(7), "hotfix", empty, true));
}

TEST(CapacityRefusal, Messages) {
  struct Case {
    const char* refusal;
    std::string message;
  };
  const std::string computer =
      "At capacity: this computer runs as many coding sessions as its limit allows. The start waits until one ends.";
  const std::string group =
      "At capacity: this folder's group runs as many coding sessions as its limit allows. The start waits until one of "
      "them ends.";
  const Case cases[] = {
      {R"({"reason":"disk_low","free_gb":3.25,"floor_gb":14.0})",
       "This computer's disk has 3.25 GB free, under its 14 GB floor, so no session starts by itself. Free some space; "
       "the start is tried again on the next pass."},
      {R"({"reason":"disk_low"})",
       "This computer's disk has 0 GB free, under its 14 GB floor, so no session starts by itself. Free some space; "
       "the start is tried again on the next pass."},
      // Very large and very small numbers are still written out in full, without an exponent.
      {R"({"reason":"disk_low","free_gb":1e-20,"floor_gb":1e18})",
       "This computer's disk has 0.00000000000000000001 GB free, under its 1000000000000000000 GB floor, so no "
       "session starts by itself. Free some space; the start is tried again on the next pass."},
      {R"({"reason":"group_at_capacity","group":"web","group_used":3,"group_cap":3})", group + " Group web: 3 of 3."},
      {R"({"reason":"group_at_capacity","group_used":3})", group + " Group ?: 3 of null."},
      {R"({"reason":"queue_full"})", computer},
      {R"({"reason":"load_deferred"})", computer},
      {R"({})", computer},
      {R"([])", computer},
  };
  for (const Case& c : cases) EXPECT_EQ(capacity_refusal(*json::read_strict(c.refusal)), c.message) << c.refusal;
}

}  // namespace
}  // namespace lanternwick
