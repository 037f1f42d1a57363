// The monitor's continuity step against a real store, hand-written "limit-waits.json" and duty
// lines, published usage windows and the pass's clock given: a seat lent to a group at its limit
// and returned when it goes quiet or its own group needs it, a wait kept and ended with its
// resume, a day closed with its "daily" record, and the scout lending to a group about to run dry
// and keeping the owner task while the group stays short.
#include "runtime/monitor/continuity_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json_writer.h"
#include "core/continuity/continuity_journal.h"
#include "core/continuity/continuity_report.h"
#include "core/continuity/continuity_state.h"
#include "core/rules/group_table.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/json_search.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

constexpr int64_t kT = 1'700'000'000;

class ContinuityStep : public testing::ProviderStoreTest {
 protected:
  ContinuityStep() {
    const Status changed = change([&](Snapshot& s) {
      s.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b")};
      s.accounts = {with_use(testing::account(1, "a"), 95), with_use(testing::account(2, "b"), 20),
                    with_use(testing::account(3, "b"), 40)};
    });
    EXPECT_TRUE(changed.ok()) << changed.message();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  static Account with_use(Account a, double used) {
    a.usage = Usage{};
    a.usage->used_percent = used;
    a.usage->observed_at = kT - 10;
    a.usage->source = "claude_oauth";
    return a;
  }
  void put(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  void wait_in(const std::string& pool, const std::string& session, int64_t stop_at,
               const std::string& scope = "account") {
    put("limit-waits.json", R"({"waits":[{"session":")" + session + R"(","folder":"/work/a","pool":")" + pool +
                                R"(","scope":")" + scope + R"(","stop_at":)" + std::to_string(stop_at) +
                                R"(,"since":)" + std::to_string(stop_at) + "}]}");
  }
  void no_waits() { put("limit-waits.json", R"({"waits":[]})"); }
  // Which accounts have room; the others are at their limit until `free_at`. Those `weekly` also
  // take work but a weekly limit holds them. Each step publishes them afresh at its own time.
  void windows(int64_t, std::set<int> room, std::optional<int64_t> free_at = std::nullopt, std::set<int> weekly = {}) {
    room_ = std::move(room);
    free_at_ = free_at;
    weekly_ = std::move(weekly);
  }
  void step(int64_t now) {
    UsageWindowsState w;
    w.computed_at = now;
    for (int n : {1, 2, 3}) {
      AccountWindow a;
      a.usable = room_.contains(n);
      a.clear = a.usable && !weekly_.contains(n);
      if (!a.usable) a.free_at = free_at_;
      w.accounts[id(n)] = a;
    }
    state_->usage_windows().publish(std::move(w));
    runtime_->block_on(continuity_step(*state_, now));
  }
  std::string file(const std::string& name) { return testing::TempDir::read(dir_.path() / name); }
  // The items of the `attention` answer with this reason, as the person would be shown them.
  std::vector<json::Value> attention_items(const std::string& reason) {
    Result<json::Value> answer = runtime_->block_on(
        execute_operation(parse_operation(R"({"operation":"attention"})").value(), store_, dir_.path(), nullptr));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.message());
    return answer.ok() ? testing::objects_with_reason(*answer, reason) : std::vector<json::Value>();
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const json::Value& r : continuity::read_continuity_journal(dir_.path())) out.push_back(r.find("kind")->as_string());
    return out;
  }
  json::Value last(const std::string& kind) {
    json::Value found;
    for (const json::Value& r : continuity::read_continuity_journal(dir_.path())) {
      if (r.find("kind")->as_string() == kind) found = r;
    }
    return found;
  }
  std::vector<std::string> shared_of(const std::string& pool) {
    Snapshot s = current();
    return shared_accounts_of_group(s, pool);
  }
  // Waits for more lines holding every part than `before` counted.
  static void wait_logged_more(size_t before, std::initializer_list<std::string> parts) {
    while (testing::logged_count(parts) <= before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::shared_ptr<RuntimeState> state_;
  std::set<int> room_;
  std::optional<int64_t> free_at_;
  std::set<int> weekly_;
};

TEST_F(ContinuityStep, NothingWaitingWritesNothing) {
  no_waits();
  windows(kT, {1, 2, 3});
  step(kT);
  EXPECT_FALSE(fs::exists(dir_.path() / "continuity.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "continuity.jsonl"));
}

TEST_F(ContinuityStep, LendsTheLowerSeatAndReturnsItWhenQuiet) {
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3});
  const std::initializer_list<std::string> counts = {R"("decided":1)", R"("event":"continuity","loans":1,"waits":0)"};
  const size_t before = testing::logged_count(counts);
  step(kT);
  EXPECT_EQ(shared_of("a"), std::vector<std::string>{id(2)});
  EXPECT_NE(file("seat-transfers.jsonl").find(R"("done")"), std::string::npos);
  const std::string saved = file("continuity.json");
  const std::string loan = R"({"account":")" + id(2) + R"(","from":"b","to":"a","at":)" + std::to_string(kT) +
                           R"(,"by":"continuity","needed_at":)" + std::to_string(kT) + "}";
  EXPECT_NE(saved.find(R"("loans":[)" + loan + "]"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("steps":{"lend":1},"lends":1)"), std::string::npos) << saved;
  EXPECT_EQ(json::write_value(*last("step").find("outcome")), R"("done")");
  wait_logged_more(before, counts);

  // Within a minute nothing runs; while A still waits, the loan's need moves forward.
  step(kT + 30);
  EXPECT_EQ(kinds().size(), 1u);
  step(kT + 60);
  EXPECT_NE(file("continuity.json").find(R"("needed_at":)" + std::to_string(kT + 60)), std::string::npos);

  // The wait is gone: the seat stays until 7200 s after it was last needed, then goes back.
  no_waits();
  step(kT + 60 + 7140);
  EXPECT_EQ(shared_of("a"), std::vector<std::string>{id(2)});
  step(kT + 60 + 7200);
  const json::Value back = last("return");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(json::write_value(back), R"({"account":")" + id(2) + R"(","at":)" + std::to_string(kT + 7260) +
                                         R"(,"from":"b","kind":"return","outcome":"done","reason":"quiet","to":"a"})");
  EXPECT_TRUE(shared_of("a").empty());
  EXPECT_EQ(file("continuity.json").find(R"("loans":[])"), 1u);
}

// Seat 2 takes work but a weekly limit holds it: for sessions that keep their model it has no
// room, so group b keeps its one seat with room; those stopped at a model's own limit go on with
// another model and get the lower seat 2.
TEST_F(ContinuityStep, AWeeklyLimitedSeatIsLentOnlyForWaitsAtAModelsLimit) {
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3}, std::nullopt, {2});
  step(kT);
  EXPECT_TRUE(shared_of("a").empty());
  EXPECT_EQ(json::write_value(*last("step").find("rung")), R"("wait")");
}

TEST_F(ContinuityStep, AModelsLimitTakesTheLowerSeatThoughAWeeklyLimitHoldsIt) {
  wait_in("a", "s1", kT - 10, "model");
  windows(kT, {2, 3}, std::nullopt, {2});
  step(kT);
  EXPECT_EQ(shared_of("a"), std::vector<std::string>{id(2)});
}

TEST_F(ContinuityStep, ASeatGoesHomeWhenItsGroupNeedsIt) {
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  ASSERT_EQ(shared_of("a"), std::vector<std::string>{id(2)});
  wait_in("b", "s2", kT + 50);
  windows(kT + 100, {});
  step(kT + 100);
  EXPECT_EQ(last("return").find("reason")->as_string(), "home_needs");
  EXPECT_TRUE(shared_of("a").empty());
}

// Switching the lending group off leaves the share in place, so the loan stays until it is
// quiet and then takes the seat back.
TEST_F(ContinuityStep, ALoanOfASwitchedOffGroupIsStillReturned) {
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  ASSERT_EQ(shared_of("a"), std::vector<std::string>{id(2)});
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects[1].off = true; }).ok());
  no_waits();
  step(kT + 60);
  EXPECT_FALSE(last("return").is_object());
  step(kT + 7200);
  EXPECT_EQ(last("return").find("reason")->as_string(), "quiet");
  EXPECT_TRUE(shared_of("a").empty());
}

TEST_F(ContinuityStep, AWaitEndsResumedWithItsLag) {
  wait_in("a", "s1", kT - 10);
  windows(kT, {2}, kT + 600);  // B keeps one seat with room: nothing to lend
  step(kT);
  const std::string saved = file("continuity.json");
  EXPECT_NE(saved.find(R"("waits":[{"pool":"a","since":)" + std::to_string(kT) + R"(,"earliest_reset":)" +
                       std::to_string(kT + 600) + R"(,"sessions":1,"session_ids":["s1"]}])"),
            std::string::npos)
      << saved;
  EXPECT_EQ(json::write_value(*last("step").find("rung")), R"("wait")");
  put("duty.jsonl", R"({"action":"limit_resume","outcome":"resumed","session":"s1","at":)" + std::to_string(kT + 650) +
                        "}\n");
  no_waits();
  step(kT + 700);
  const json::Value resumed = last("wait_resumed");
  ASSERT_TRUE(resumed.is_object());
  EXPECT_EQ(json::write_value(*resumed.find("lag_seconds")), "50");
  EXPECT_TRUE(resumed.find("in_bound")->as_bool());
  EXPECT_NE(file("continuity.json").find(R"("waits":[])"), std::string::npos);
}

TEST_F(ContinuityStep, TheFirstStepOfANewDayClosesTheOldOne) {
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  const int64_t next_day = (kT / 86400 + 1) * 86400 + 5;
  windows(next_day, {2, 3});
  step(next_day);
  const json::Value daily = last("daily");
  ASSERT_TRUE(daily.is_object());
  EXPECT_EQ(json::write_value(*daily.find("lends")), "1");
  EXPECT_TRUE(daily.find("token_requests_from_subscription_groups") != nullptr);
  // The lent seat now gives the group room of its own: a new rung, recorded after the day's
  // close, and the session stopped since yesterday counts as quiet while room exists.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"step", "daily", "step", "quiet_with_room"}));
}

TEST_F(ContinuityStep, TheScoutLendsToAGroupRunningDryAndKeepsTheOwnerTask) {
  // A's one account is past its room and the plan burns 20 percent an hour: dry now. No group
  // waits at a limit; the scout alone acts.
  no_waits();
  put("continuity-plan.json", R"({"pools":{"a":{"percent_per_hour":20}}})");
  windows(kT, {2, 3});
  step(kT);
  const json::Value scout = last("scout");
  ASSERT_TRUE(scout.is_object()) << file("continuity.jsonl");
  EXPECT_EQ(json::write_value(*scout.find("pool")), R"("a")");
  EXPECT_EQ(json::write_value(*scout.find("dry_at")), std::to_string(kT));
  EXPECT_EQ(json::write_value(*scout.find("rung")), R"("lend")");
  EXPECT_EQ(json::write_value(*scout.find("outcome")), R"("done")");
  EXPECT_EQ(shared_of("a"), std::vector<std::string>{id(2)});
  const std::string saved = file("continuity.json");
  EXPECT_NE(saved.find(R"("by":"continuity_scout")"), std::string::npos) << saved;

  // When its accounts are back is unknown, so the group stays short: the owner task opens.
  const json::Value task = last("owner_task");
  ASSERT_TRUE(task.is_object()) << file("continuity.jsonl");
  const std::string task_id = task.find("id")->as_string();
  EXPECT_EQ(task_id.size(), 36u);
  EXPECT_EQ(json::write_value(*task.find("pools")),
            R"([{"dry_at":)" + std::to_string(kT) + R"(,"next_back_at":null,"pool":"a"}])");
  EXPECT_NE(saved.find(R"("owner_task":{"id":")" + task_id + R"(","opened_at":)" + std::to_string(kT)),
            std::string::npos)
      << saved;
  const std::vector<json::Value> short_seats = attention_items("seats_short");
  ASSERT_EQ(short_seats.size(), 1u);
  EXPECT_EQ(short_seats[0].find("task_id")->as_string(), task_id);

  // Within the half hour the scout does not look again; after it, nothing runs dry any more and
  // the task closes under its id.
  step(kT + 1799);
  const std::vector<std::string> seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "scout"), 1);
  fs::remove(dir_.path() / "continuity-plan.json");
  step(kT + 1860);
  const json::Value closed = last("owner_task_closed");
  ASSERT_TRUE(closed.is_object()) << file("continuity.jsonl");
  EXPECT_EQ(closed.find("id")->as_string(), task_id);
  EXPECT_NE(file("continuity.json").find(R"("owner_task":null)"), std::string::npos);
  EXPECT_TRUE(attention_items("seats_short").empty());
}

// The scout weighs a seat by its highest window that is not a feature's, and lends no seat of a
// switched-off group.
TEST_F(ContinuityStep, TheScoutWeighsSeatsWithoutFeatureWindowsAndSkipsSwitchedOffGroups) {
  const Status changed = change([&](Snapshot& s) {
    s.accounts[1].usage->windows = {UsageWindow{"five_hour", 20, std::nullopt}, UsageWindow{"feature_x", 90, std::nullopt}};
    s.accounts[1].usage->used_percent = 90;
    s.accounts[2].usage->windows = {UsageWindow{"five_hour", 40, std::nullopt}};
  });
  ASSERT_TRUE(changed.ok()) << changed.message();
  no_waits();
  put("continuity-plan.json", R"({"pools":{"a":{"percent_per_hour":20}}})");
  windows(kT, {2, 3});
  step(kT);
  EXPECT_EQ(json::write_value(*last("scout").find("account")), "\"" + id(2) + "\"") << file("continuity.jsonl");

  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects[1].off = true;
                s.projects[0].shared_accounts.clear();
              }).ok());
  fs::remove(dir_.path() / "continuity.json");
  fs::remove(dir_.path() / "continuity.jsonl");
  state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  step(kT + 3600);
  const json::Value scout = last("scout");
  ASSERT_TRUE(scout.is_object()) << file("continuity.jsonl");
  EXPECT_EQ(json::write_value(*scout.find("rung")), R"("wait")");
  EXPECT_EQ(json::write_value(*scout.find("account")), "null");
}

TEST_F(ContinuityStep, RoomOnAnotherMachineIsHeldWhileTheGroupWaits) {
  const Status changed = change([&](Snapshot& s) {
    s.machines = {Machine{.pool = "machine_studio", .name = "studio", .created_at = 1}};
    s.accounts.push_back(testing::account(4, "machine_studio"));
    s.accounts.push_back(testing::account(5, "machine_studio"));
    s.elsewhere[id(4)] = 1;
    s.elsewhere[id(5)] = 1;
  });
  ASSERT_TRUE(changed.ok()) << changed.message();
  // The studio's report: 4 has room now; 5 is over the threshold until a window resets inside
  // the lookahead, so it has room soon and 4 may go.
  put("remote-usage.json", R"({"machines":{"studio":{"tried_at":1,"as_of":)" + std::to_string(kT - 60) +
                               R"(,"failures":0,"accounts":[{"id":")" + id(4) +
                               R"(","enabled":true,"used_percent":10,"usage_status":"ok"},{"id":")" + id(5) +
                               R"(","enabled":true,"used_percent":85,"usage_status":"ok","windows":[{"name":"five_hour",)"
                               R"("used_percent":85,"resets_at":)" +
                               std::to_string(kT + 600) + "}]}]}}}");
  wait_in("a", "s1", kT - 10);
  windows(kT, {}, kT + 600);
  step(kT);
  const json::Value decided = last("step");
  ASSERT_TRUE(decided.is_object()) << file("continuity.jsonl");
  EXPECT_EQ(json::write_value(*decided.find("rung")), R"("wait")");
  EXPECT_EQ(json::write_value(*decided.find("earliest_reset")), std::to_string(kT + 600));
  const json::Value hold = last("hold");
  ASSERT_TRUE(hold.is_object()) << file("continuity.jsonl");
  EXPECT_EQ(json::write_value(*hold.find("code")), R"("move_not_driven")");
  EXPECT_EQ(json::write_value(*hold.find("machine")), R"("studio")");
  EXPECT_EQ(json::write_value(*hold.find("account")), "\"" + id(4) + "\"");
  const std::string saved = file("continuity.json");
  EXPECT_NE(saved.find(R"("code":"move_not_driven")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("waits":[{"pool":"a")"), std::string::npos) << saved;
  // What the person is shown: the hold in the `continuity` answer and one "continuity_held" item.
  const std::string report = json::write_value(continuity::continuity_command(dir_.path(), std::nullopt).value());
  for (const char* part : {R"("code":"move_not_driven")", R"("pool":"a")",
                           R"("prerequisite":"LW-663 stage 5b: the borrower's pass")", R"("rung":"move")"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << " in " << report;
  }
  const std::vector<json::Value> held = attention_items("continuity_held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(json::write_value(*held[0].find("pools")), R"(["a"])");

  // The session resumes and its wait ends: the wait closes resumed, and the hold with it.
  put("duty.jsonl", R"({"action":"limit_resume","outcome":"resumed","session":"s1","at":)" + std::to_string(kT + 620) +
                        "}\n");
  no_waits();
  step(kT + 700);
  const json::Value resumed = last("wait_resumed");
  ASSERT_TRUE(resumed.is_object()) << file("continuity.jsonl");
  EXPECT_EQ(json::write_value(*resumed.find("lag_seconds")), "20");
  EXPECT_TRUE(last("hold_closed").is_object()) << file("continuity.jsonl");
  EXPECT_NE(file("continuity.json").find(R"("holds":[])"), std::string::npos);
  EXPECT_TRUE(attention_items("continuity_held").empty());
}

// A last pass read back from a damaged state file may be any 64-bit time: one at the far past is
// long ago, and the step runs.
TEST_F(ContinuityStep, AStepFromTheFarPastIsLongAgo) {
  continuity::State stored;
  stored.last_pass = INT64_MIN;
  put("continuity.json", continuity::write_continuity_state(stored));
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  EXPECT_EQ(continuity::load_continuity_state(dir_.path()).last_pass, kT) << file("continuity.json");
}

TEST_F(ContinuityStep, AnUnreadableStateIsSetAsideNotOverwritten) {
  put("continuity.json", R"({"loans":[{"account":"x"}]})");
  const size_t before = testing::logged_count({R"("event":"continuity","state":"unreadable")"});
  wait_in("a", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("continuity.json.unreadable-")) set_aside = true;
  }
  EXPECT_TRUE(set_aside);
  EXPECT_NE(file("continuity.json").find(R"("by":"continuity")"), std::string::npos);
  wait_logged_more(before, {R"("event":"continuity","state":"unreadable")"});
}

}  // namespace
}  // namespace lanternwick
