// The start queue's file, order and sweep, and the session monitor records.
#include "core/sessions/start_queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "core/sessions/session_monitors.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

Ticket ticket(std::string id, std::string lane, uint8_t priority, int64_t at, std::string state = "waiting") {
  Ticket t;
  t.id = std::move(id);
  t.lane = std::move(lane);
  t.priority = priority;
  t.at = at;
  t.expires_at = at + 3600;
  t.state = std::move(state);
  return t;
}

TEST(StartQueue, LoadsTheRequiredKeysAndWritesTheFieldOrder) {
  TempDir dir;
  dir.write("start-queue.json",
            R"([{"state":"waiting","expires_at":9,"at":1,"board":false,"lane":"other","id":"t1","extra":1}])");
  auto tickets = load_start_queue(dir.path());
  ASSERT_EQ(tickets.size(), 1u);
  save_start_queue(dir.path(), tickets);
  EXPECT_EQ(TempDir::read(dir / "start-queue.json"),
            R"([{"id":"t1","lane":"other","board":false,"priority":0,"at":1,"expires_at":9,"state":"waiting","requeued":false}])");
  dir.write("start-queue.json", R"([{"id":"t1","lane":"other","board":false,"at":1,"expires_at":9,"state":"waiting","priority":256}])");
  EXPECT_TRUE(load_start_queue(dir.path()).empty());
  save_start_queue(dir.path(), {});
  EXPECT_FALSE(std::filesystem::exists(dir / "start-queue.json"));
}

TEST(StartQueue, ArrayFormNeedsAllFourteenValuesAndOnlyOptionalFieldsMayBeNull) {
  const std::string full = R"(["t1",null,null,"other",false,3,1,9,"waiting",null,null,false,null,null])";
  const char* refused[] = {
      R"([["t1",null,null,"other",false,3,1,9,"waiting"]])",
      R"([["t1",null,null,"other",false,null,1,9,"waiting",null,null,false,null,null]])",
      R"([["t1",null,null,"other",false,3,1,9,"waiting",null,null,null,null,null]])",
      R"([{"id":"t1","lane":"other","board":false,"at":1,"expires_at":9,"state":"waiting","priority":null}])",
      R"([{"id":"t1","lane":"other","board":false,"at":1,"expires_at":9,"state":"waiting","requeued":null}])",
  };
  TempDir dir;
  dir.write("start-queue.json", "[" + full + "]");
  auto tickets = load_start_queue(dir.path());
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].priority, 3);
  for (const char* text : refused) {
    dir.write("start-queue.json", text);
    EXPECT_TRUE(load_start_queue(dir.path()).empty()) << text;
  }
}

TEST(StartQueue, NewTicketsClampAndMatchTheirRequest) {
  Ticket t = new_ticket({std::string("r1"), std::string("k1"), 0, 12}, "other", false, 100);
  EXPECT_EQ(t.priority, 9);
  EXPECT_EQ(t.expires_at, 160);
  EXPECT_EQ(t.request_id, "r1");
  EXPECT_FALSE(t.key);
  EXPECT_EQ(t.id.size(), 36u);
  EXPECT_EQ(new_ticket({{}, {}, 5000, 0}, "other", false, 0).expires_at, 86'400);
  const std::vector<Ticket> tickets = {t};
  EXPECT_EQ(find_active_ticket(tickets, {std::string("r1"), {}, 1, 0}), &tickets[0]);
  EXPECT_EQ(find_active_ticket(tickets, {{}, std::string("k1"), 1, 0}), nullptr);
  EXPECT_TRUE(lane_has_other_ticket(tickets, "other", std::nullopt));
  EXPECT_FALSE(lane_has_other_ticket(tickets, "other", t.id));
  for (const char* bad : {"", "a b", "a/b", "\xc3\xa9"}) EXPECT_FALSE(check_request_id(bad).ok()) << bad;
  EXPECT_FALSE(check_request_id(std::string(129, 'a')).ok());
  EXPECT_TRUE(check_request_id("job-1:a.b_c").ok());
}

TEST(StartQueue, OrderIsLaneThenPriorityThenTimeThenId) {
  const std::vector<Ticket> tickets = {ticket("r9", "research", 9, 1), ticket("h0", "hotfix", 0, 50),
                                       ticket("o3", "other", 3, 1),     ticket("o5", "other", 5, 9),
                                       ticket("z", "weird", 9, 0),      ticket("ob", "other", 3, 1)};
  std::vector<std::string> ids;
  for (const Ticket* t : active_tickets_in_order(tickets)) ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"h0", "o5", "o3", "ob", "r9", "z"}));
}

TEST(StartQueue, SweepRequeuesOnceThenExpiresAndPrunes) {
  const int64_t now = 10'000;
  Ticket lapsed = ticket("lapsed", "other", 0, 0, "ready");
  lapsed.expires_at = now + 100;
  lapsed.ready_at = now - 600;
  lapsed.pending = "p1";
  Ticket holding = ticket("holding", "other", 0, 0, "ready");
  holding.expires_at = now - 1;  // past its expiry, but its place holds
  holding.ready_at = now - 599;
  holding.pending = "p2";
  Ticket due = ticket("due", "other", 0, 0);
  due.expires_at = now;
  Ticket started = ticket("started", "other", 0, 0, "started");
  started.ended_at = now - 86'399;
  Ticket old = ticket("old", "other", 0, 0, "started");
  old.ended_at = now - 86'400;
  std::vector<Ticket> tickets = {lapsed, holding, due, started, old};
  SweepOutcome out = sweep_start_queue(tickets, {"p1", "p2"}, now);
  EXPECT_EQ(out.requeued, (std::vector<std::string>{"lapsed"}));
  ASSERT_EQ(out.expired.size(), 1u);
  EXPECT_EQ(out.expired[0].id, "due");
  ASSERT_EQ(tickets.size(), 4u);
  EXPECT_EQ(tickets[0].state, "waiting");
  EXPECT_TRUE(tickets[0].requeued);
  EXPECT_EQ(tickets[1].state, "ready");
  // The second lapse expires it; the view of an expired ticket has no position.
  tickets[0].state = "ready";
  tickets[0].ready_at = now;
  tickets[0].pending = "gone";
  sweep_start_queue(tickets, {"p2"}, now);
  EXPECT_EQ(tickets[0].state, "expired");
  const json::Value view = ticket_view(tickets, tickets[0], now + 50);
  EXPECT_TRUE(view.find("position")->is_null());
  EXPECT_EQ(json::write_value(*view.find("waited_seconds")), "10000");
}

// The file's times may be any 64-bit numbers: the waits and ages taken from them hold to the range.
TEST(StartQueue, TimesAtTheEndsOfTheRange) {
  constexpr int64_t kFirst = std::numeric_limits<int64_t>::min();
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  const int64_t now = 5000;
  Ticket waiting = ticket("w", "other", 0, kFirst);
  waiting.expires_at = kLast;
  Ticket ready = ticket("r", "other", 0, 100, "ready");
  ready.ready_at = kFirst;
  ready.pending = "p";
  ready.expires_at = kLast;
  Ticket ended = ticket("e", "other", 0, 100, "started");
  ended.ended_at = kFirst;
  Ticket held = ticket("h", "other", 0, 100, "ready");
  held.ready_at = kLast;
  held.pending = "p";
  std::vector<Ticket> tickets = {waiting, ready, ended, held};
  const SweepOutcome out = sweep_start_queue(tickets, {"p"}, now);
  EXPECT_EQ(out.requeued, (std::vector<std::string>{"r"}));  // its place lapsed long ago
  ASSERT_EQ(tickets.size(), 3u);                             // the ticket ended at the earliest time went
  const json::Value summary = queue_summary(tickets, now);
  EXPECT_EQ(json::write_value(*summary.find("longest_wait_seconds")), std::to_string(kLast));
  const json::Value view = ticket_view(tickets, tickets[2], now);
  EXPECT_EQ(json::write_value(*view.find("ready_until")), std::to_string(kLast));
  EXPECT_EQ(json::write_value(*ticket_view(tickets, tickets[0], now).find("waited_seconds")), std::to_string(kLast));
}

TEST(StartQueue, EmptySummary) {
  EXPECT_EQ(json::write_value(queue_summary({}, 5)),
            R"({"lanes":{},"longest_wait_seconds":0,"max":64,"ready":0,"waiting":0})");
}

TEST(SessionMonitors, ViewsHoldsWatchesAndJobs) {
  TempDir dir;
  std::filesystem::create_directories(dir / "monitors");
  dir.write("monitors/s-1.json", R"({"hold_until":1000,"until":5000,"crons":3})");
  const SessionMonitor m = read_session_monitor(dir.path(), "s-1");
  EXPECT_EQ(json::write_value(*session_monitor_view(m, 999)), R"({"held":true,"until":1000})");
  EXPECT_EQ(json::write_value(*session_monitor_view(m, 1000)), R"({"until":5000})");
  EXPECT_EQ(json::write_value(*session_monitor_view(m, 5600)), R"({"open":true})");
  dir.write("monitors/s-2.json", R"({"crons":-1})");
  EXPECT_EQ(read_session_monitor(dir.path(), "s-2").crons, 0u);
  for (const char* bad : {"a.b", "a/b", "a_b"}) EXPECT_FALSE(read_session_monitor(dir.path(), bad).hold_until);
  // The monitor writes the file: a watch "until" the largest time still shows, and one 600 s past.
  dir.write("monitors/s-3.json", R"({"until":9223372036854775807})");
  const SessionMonitor forever = read_session_monitor(dir.path(), "s-3");
  EXPECT_EQ(json::write_value(session_monitor_view(forever, 5600).value_or(json::Value())),
            R"({"until":9223372036854775807})");
  EXPECT_FALSE(session_monitor_view(SessionMonitor{.until = 5000}, 5600).has_value());
}


TEST(SessionMonitors, ReadsOnlyWholeRecords) {
  TempDir dir;
  std::filesystem::create_directories(dir / "monitors");
  struct Case {
    const char* body;
    bool valid;
  };
  const Case cases[] = {
      {R"([null,2,7,null])", true},
      {R"({"until":null,"crons":2,"at":7,"hold_until":null})", true},
      {R"([null,2,7])", false},        // an array holds all four values
      {R"([null,2,7,null,1])", false},
      {R"({"crons":null})", false},    // only the two times may be null
      {R"({"at":null,"crons":2})", false},
      {R"([5000,null,7,null])", false},
  };
  for (const Case& c : cases) {
    dir.write("monitors/s-1.json", c.body);
    const SessionMonitor m = read_session_monitor(dir.path(), "s-1");
    EXPECT_EQ(m.crons, c.valid ? 2u : 0u) << c.body;
    EXPECT_EQ(m.at, c.valid ? 7 : 0) << c.body;
  }
  dir.write("monitors/s-1.json", std::string(R"({"crons":2,"at":7,"x":")") + std::string(16'400, 'a') + "\"}");
  EXPECT_EQ(read_session_monitor(dir.path(), "s-1").crons, 0u);
  dir.write("monitors/" + std::string(65, 'a') + ".json", R"({"crons":2})");
  EXPECT_EQ(read_session_monitor(dir.path(), std::string(65, 'a')).crons, 0u);
  dir.write("monitors/" + std::string(64, 'a') + ".json", R"({"crons":2})");
  EXPECT_EQ(read_session_monitor(dir.path(), std::string(64, 'a')).crons, 2u);
}

}  // namespace
}  // namespace lanternwick
