// "continuity.json" round-trips in its exact file form, any fault of the file loads as the empty
// state (and is flagged so the loans it may hold can be set aside), and the change test ignores
// only the pass and scout bookkeeping.
#include "core/continuity/continuity_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace lanternwick::continuity {
namespace {

using testing::TempDir;

constexpr char kEmptyForm[] =
    R"({"loans":[],"waits":[],"last":{},"last_pass":0,"last_scout":0,"owner_task":null,"quiet_counted":[],)"
    R"("holds":[],"today":{"day":"","steps":{},"lends":0,"lends_refused":0,"returns":0,"waits_opened":0,)"
    R"("waits_resumed":0,"waits_resumed_in_bound":0,"waits_overdue":0,"waits_gone":0,)"
    R"("waits_resumed_reset_unknown":0,"quiet_with_room":0,"owner_tasks":0,"holds":0,"scouts":0}})";

State full_state() {
  State s;
  s.loans = {Loan{"X", "B", "A", 100, "continuity", 100}};
  s.waits = {PoolWait{"A", 50, std::nullopt, 2, {"s1", "s2"}, 400}, PoolWait{"C", 60, 900, 0, {}, std::nullopt}};
  s.last = {{"b", Rung::wait}, {"a", Rung::lend}};
  s.last_pass = 120;
  s.last_scout = 110;
  s.owner_task = OwnerTask{"t-1", 70, {json::Value::string("A"), json::Value::unsigned_integer(3)}, "No new seats"};
  s.quiet_counted = {{"s9", -5}};
  s.holds = {OpenHold{"A", Rung::move, "move_not_driven", 80, std::nullopt, "m1", std::nullopt, "prereq \"x\""}};
  s.today.day = "2026-12-16";
  s.today.steps = {{"wait", 2}, {"lend", 1}};
  s.today.lends = 1;
  s.today.scouts = 4294967295u;
  return s;
}

TEST(ContinuityState, EmptyStateHasTheExactFileForm) {
  EXPECT_EQ(write_continuity_state(State{}), kEmptyForm);
}

TEST(ContinuityState, RoundTripsThroughTheFile) {
  TempDir dir;
  const State s = full_state();
  ASSERT_TRUE(save_continuity_state(dir.path(), s).ok());
  std::ifstream in(dir.path() / kContinuityFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_LT(text.find(R"("a":"lend")"), text.find(R"("b":"wait")"));
  EXPECT_NE(text.find(R"("earliest_reset":null,"sessions":2,"session_ids":["s1","s2"],"overdue_at":400})"), std::string::npos);
  EXPECT_NE(text.find(R"("earliest_reset":900,"sessions":0,"session_ids":[]})"), std::string::npos);
  EXPECT_NE(text.find(R"("since":80,"machine":"m1","prerequisite")"), std::string::npos);
  EXPECT_EQ(load_continuity_state(dir.path()), s);
  EXPECT_FALSE(load_continuity_file(dir.path()).unreadable);
}

TEST(ContinuityState, FaultyFilesLoadEmptyAndAreFlagged) {
  const std::string loan = R"({"loans":[{"account":"X","from":"B","to":"A","at":1,"by":"continuity"}]})";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"second value", "{} {}"},
      {"not an object", "[]"},
      {"day without its date", R"({"today":{}})"},
      {"unknown rung", R"({"last":{"a":"jump"}})"},
      {"duplicate key", R"({"last_pass":1,"last_pass":2})"},
      {"loan without by", R"({"loans":[{"account":"X","from":"B","to":"A","at":1}]})"},
      {"counter over 32 bits", R"({"today":{"day":"d","lends":4294967296}})"},
      {"fractional time", R"({"last_pass":1.5})"},
      {"quiet entry of three", R"({"quiet_counted":[["s",1,2]]})"},
      {"null sessions", R"({"waits":[{"pool":"A","since":1,"sessions":null}]})"},
      {"key twice in a task's pools", R"({"owner_task":{"id":"t","opened_at":1,"pools":[{"a":1,"a":2}],"default":"d"}})"},
      {"key twice deep in a task's pools",
       R"({"owner_task":{"id":"t","opened_at":1,"pools":[{"a":[{"b":1,"b":1}]}],"default":"d"}})"},
      {"over the limit", loan + std::string(kContinuityReadLimit - loan.size() + 1, ' ')},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(kContinuityFile, c.text);
    const LoadedState loaded = load_continuity_file(dir.path());
    EXPECT_EQ(loaded.state, State{}) << c.name;
    EXPECT_TRUE(loaded.unreadable) << c.name;
  }
}

TEST(ContinuityState, LenientFormsLoad) {
  TempDir dir;
  EXPECT_FALSE(load_continuity_file(dir.path()).unreadable);  // no file at all
  const std::string loan = R"({"loans":[{"account":"X","from":"B","to":"A","at":1,"by":"continuity"}],"new":{"k":1}})";
  // Padded to exactly the read limit: still read.
  dir.write(kContinuityFile, loan + std::string(kContinuityReadLimit - loan.size(), ' '));
  const LoadedState loaded = load_continuity_file(dir.path());
  EXPECT_FALSE(loaded.unreadable);
  ASSERT_EQ(loaded.state.loans.size(), 1u);
  EXPECT_EQ(loaded.state.loans[0].needed_at, 0);
  dir.write(kContinuityFile, R"({"today":{"day":"d","steps":{"lend":1,"lend":3}}})");
  EXPECT_EQ(load_continuity_state(dir.path()).today.steps.at("lend"), 3u);
}

TEST(ContinuityState, UnreadableFileIsSetAsideBeforeTheNextSave) {
  TempDir dir;
  dir.write(kContinuityFile, R"({"loans":[{"account":"X"}]})");
  ASSERT_TRUE(load_continuity_file(dir.path()).unreadable);
  auto aside = set_aside_unreadable_continuity(dir.path(), 1700);
  ASSERT_TRUE(aside.ok());
  EXPECT_EQ(aside->filename(), "continuity.json.unreadable-1700");
  std::ifstream in(*aside);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, R"({"loans":[{"account":"X"}]})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kContinuityFile));
}

TEST(ContinuityState, ChangeTestIgnoresOnlyPassBookkeeping) {
  const State base = full_state();
  State a = base;
  a.last_pass = 999;
  a.last_scout = 998;
  a.today.scouts = 7;
  EXPECT_TRUE(continuity_states_equal(normalized_continuity_state(a), normalized_continuity_state(base)));

  // A day of no tallies but the scouts counts as the empty day, date included.
  State blank;
  blank.today.day = "2026-12-17";
  blank.today.scouts = 3;
  blank.last_pass = 5;
  EXPECT_TRUE(continuity_states_equal(normalized_continuity_state(blank), State{}));

  State moved = base;
  moved.loans[0].needed_at = 101;
  EXPECT_FALSE(continuity_states_equal(normalized_continuity_state(moved), normalized_continuity_state(base)));
  State dated = blank;
  dated.today.returns = 1;
  EXPECT_FALSE(continuity_states_equal(normalized_continuity_state(dated), State{}));
  State absent = base;
  absent.waits[0].overdue_at.reset();
  EXPECT_FALSE(continuity_states_equal(absent, base));
}

TEST(ContinuityState, OpenHoldsAsJsonKeepSortedKeysAndOmitAbsentOnes) {
  const State s = full_state();
  EXPECT_EQ(json::write_value(open_holds_to_json(s.holds)),
            R"([{"code":"move_not_driven","machine":"m1","pool":"A","prerequisite":"prereq \"x\"","rung":"move",)"
            R"("since":80}])");
  json::Value step = json::Value::object();
  json_map_insert_rung(step, Rung::same_group);
  EXPECT_EQ(json::write_value(step), R"({"rung":"same_group"})");
}

}  // namespace
}  // namespace lanternwick::continuity
