// The step ladder picks the first rung that applies, names why every earlier rung did not, and
// turns a rung its caller does not carry out into a hold; the `continuity` answer shows the
// state and runs the ladder for a request document.
#include "core/continuity/continuity_step.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/continuity/continuity_report.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::continuity {
namespace {

using testing::TempDir;

StepSeat seat(std::string account, std::string group, bool room, std::optional<double> used = std::nullopt) {
  StepSeat s;
  s.account = std::move(account);
  s.group = group;
  s.contexts = {"personal"};
  s.serves = {group};
  s.room = room;
  s.used_percent = used;
  return s;
}

StepSeat remote(StepSeat s, std::string machine) {
  s.machine = std::move(machine);
  return s;
}

std::string wire(const ContinuityStep& step) { return json::write_value(step_to_json(step)); }

TEST(ContinuityLadder, ChoosesTheFirstRungThatApplies) {
  struct Case {
    const char* name;
    std::vector<StepSeat> seats;
    std::optional<std::string> engine;
    bool hold_move_and_engine;
    bool protected_unread;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, std::nullopt, false, false,
       R"({"earliest_reset":null,"rung":"wait","skipped":[{"rung":"same_group","why":"no_room"},)"
       R"({"rung":"lend","why":"no_room_here"},{"rung":"move","why":"no_room_elsewhere"},)"
       R"({"rung":"engine","why":"no_subscription_engine"}]})"},
      {"the group's own seat wins over lenders",
       {seat("b1", "B", true, 1), seat("b2", "B", true, 1), seat("a1", "A", true, 99)}, std::nullopt, false, false,
       R"({"earliest_reset":null,"rung":"same_group","skipped":[]})"},
      {"the lender with the lower use, its group kept covered",
       {seat("a1", "A", false, 95), seat("b2", "B", true, 40), seat("b1", "B", true, 20)}, std::nullopt, false, false,
       R"({"account":"b1","earliest_reset":null,"from":"B","rung":"lend","skipped":[{"rung":"same_group","why":"no_room"}]})"},
      {"equal use: the smaller id; no use loses to a figure",
       {seat("b9", "B", true), seat("b3", "B", true, 50), seat("b2", "B", true, 50)}, std::nullopt, false, false,
       R"({"account":"b2","earliest_reset":null,"from":"B","rung":"lend","skipped":[{"rung":"same_group","why":"no_room"}]})"},
      {"a lone seat of its group is not lent", {seat("b1", "B", true, 10)}, std::nullopt, false, false,
       R"({"earliest_reset":null,"rung":"wait","skipped":[{"rung":"same_group","why":"no_room"},)"
       R"({"rung":"lend","why":"lender_keeps_none"},{"rung":"move","why":"no_room_elsewhere"},)"
       R"({"rung":"engine","why":"no_subscription_engine"}]})"},
      {"another computer's seat of the group is neither own room nor a lender",
       {remote(seat("a9", "A", true), "m1")}, std::nullopt, false, false,
       R"({"earliest_reset":null,"rung":"wait","skipped":[{"rung":"same_group","why":"no_room"},)"
       R"({"rung":"lend","why":"no_room_here"},{"rung":"move","why":"no_room_elsewhere"},)"
       R"({"rung":"engine","why":"no_subscription_engine"}]})"},
      {"a move, not held", {remote(seat("c1", "C", true), "m1"), remote(seat("c2", "C", true), "m1")}, std::nullopt,
       false, false,
       R"({"account":"c1","earliest_reset":null,"from":"C","machine":"m1","rung":"move","skipped":[)"
       R"({"rung":"same_group","why":"no_room"},{"rung":"lend","why":"no_room_here"}]})"},
      {"move and engine held: two holds",
       {remote(seat("c1", "C", true), "m1"), remote(seat("c2", "C", true), "m1")}, "codex", true, false,
       R"({"earliest_reset":null,"holds":[{"account":"c1","code":"move_not_driven","from":"C","machine":"m1",)"
       R"("prerequisite":"LW-663 stage 5b: the borrower's pass","rung":"move"},{"code":"engine_not_driven",)"
       R"("engine":"codex","prerequisite":"LW-802: the hand-over of a session with no workflow to the chain's next )"
       R"(engine","rung":"engine"}],"rung":"wait","skipped":[{"rung":"same_group","why":"no_room"},)"
       R"({"rung":"lend","why":"no_room_here"},{"rung":"move","why":"move_not_driven"},)"
       R"({"rung":"engine","why":"engine_not_driven"}]})"},
      {"the engine, not held", {}, "codex", false, false,
       R"({"earliest_reset":null,"engine":"codex","rung":"engine","skipped":[{"rung":"same_group","why":"no_room"},)"
       R"({"rung":"lend","why":"no_room_here"},{"rung":"move","why":"no_room_elsewhere"}]})"},
      {"unread protection stops the search", {seat("b1", "B", true), seat("b2", "B", true)}, std::nullopt, false, true,
       R"({"earliest_reset":null,"rung":"wait","skipped":[{"rung":"same_group","why":"no_room"},)"
       R"({"rung":"lend","why":"protected_unread"},{"rung":"move","why":"no_room_elsewhere"},)"
       R"({"rung":"engine","why":"no_subscription_engine"}]})"},
  };
  for (const Case& c : cases) {
    StepContext context;
    context.group = "A";
    context.seats = c.seats;
    context.engine = c.engine;
    context.protected_unread = c.protected_unread;
    if (c.hold_move_and_engine) context.held = {Rung::move, Rung::engine};
    EXPECT_EQ(wire(choose_continuity_step(context)), c.expected) << c.name;
  }
}

TEST(ContinuityLadder, LenderFiltersAndEarliestReset) {
  StepContext context;
  context.group = "A";
  StepSeat own = seat("a1", "A", false);
  own.free_at = 5000;
  StepSeat protected_seat = seat("p1", "P", true);
  StepSeat p2 = seat("p2", "P", true);
  context.seats = {own, protected_seat, p2};
  context.protected_groups = {"P"};
  ContinuityStep step = choose_continuity_step(context);
  EXPECT_EQ(step.skipped.at(1).why, "protected_only");
  EXPECT_EQ(step.earliest_reset, 5000);

  // Seats of another group come back no earlier than a sibling keeps their group covered.
  StepSeat b1 = seat("b1", "B", false);
  b1.free_at = 3000;
  StepSeat b2 = seat("b2", "B", false);
  b2.free_at = 4000;
  context.seats = {own, b1, b2};
  context.protected_groups.clear();
  EXPECT_EQ(choose_continuity_step(context).earliest_reset, 4000);
  context.seats[2].movable = false;
  context.seats[1].movable = false;
  EXPECT_EQ(choose_continuity_step(context).earliest_reset, 5000);

  // An isolated group takes no seat of another context.
  context.seats = {seat("b1", "B", true), seat("b2", "B", true)};
  context.group_context = GroupContext{{"Acme"}, true};
  EXPECT_EQ(choose_continuity_step(context).skipped.at(1).why, "no_seat_in_context");
}

json::Value answer(const TempDir& dir, const char* request) {
  std::optional<json::Value> r;
  if (request) r = *json::read_strict(request);
  Result<json::Value> a = continuity_command(dir.path(), r);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.message());
  return a.ok() ? *a : json::Value();
}

TEST(ContinuityAnswer, FreshFolderReportAndItsRules) {
  TempDir dir;
  const json::Value report = answer(dir, "null");
  EXPECT_EQ(report, answer(dir, nullptr));
  for (const char* key : {"loans", "holds", "waits", "recent"}) EXPECT_EQ(json::write_value(*report.find(key)), "[]") << key;
  for (const char* key : {"owner_task", "last_pass", "last_scout"}) EXPECT_TRUE(report.find(key)->is_null()) << key;
  EXPECT_EQ(json::write_value(*report.find("rules")),
            R"({"default":"No new seats; the plan stretches to the resets.","horizon_seconds":1800,"pass_seconds":60,)"
            R"("quiet_bound_seconds":900,"resume_bound_seconds":300,"return_quiet_seconds":7200,"scout_seconds":1800})");
  EXPECT_EQ(json::write_value(*report.find("today")->find("day")), R"("")");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kContinuityFile));
}

TEST(ContinuityAnswer, ReportShowsTheStateAndTheLastFiftyRecords) {
  TempDir dir;
  State state;
  state.loans.push_back(Loan{"x", "B", "A", 100, "continuity", 100});
  state.last_pass = 100;
  state.today.day = "2026-12-19";
  state.today.lends = 1;
  ASSERT_TRUE(save_continuity_state(dir.path(), state).ok());
  std::string lines;
  for (int i = 0; i < 120; ++i) lines += R"({"at":)" + std::to_string(i) + R"(,"kind":"step"})" "\n";
  dir.write("continuity.jsonl", lines);
  const json::Value report = answer(dir, nullptr);
  EXPECT_EQ(json::write_value(*report.find("loans")),
            R"([{"account":"x","at":100,"by":"continuity","from":"B","needed_at":100,"to":"A"}])");
  EXPECT_EQ(json::write_value(*report.find("last_pass")), "100");
  const json::Value& recent = *report.find("recent");
  ASSERT_EQ(recent.items().size(), 50u);
  EXPECT_EQ(json::write_value(recent.items().front()), R"({"at":70,"kind":"step"})");
  EXPECT_EQ(json::write_value(*report.find("today")->find("lends")), "1");
}

TEST(ContinuityAnswer, StepForARequestDocument) {
  TempDir dir;
  const json::Value lend = answer(dir, R"({"schema":"continuity-request/0","session":{"id":7,"group":"A"},
      "seats":[{"account":"b1","group":"B","room":true,"used_percent":80,"free_at":1.5e9},
               {"account":"b2","group":"B","room":true,"used_percent":90}]})");
  EXPECT_EQ(json::write_value(lend),
            R"({"account":"b1","earliest_reset":null,"from":"B","group":"A","rung":"lend","schema":"continuity-step/1",)"
            R"("session":7,"skipped":[{"rung":"same_group","why":"no_room"}]})");
  const json::Value pause = answer(dir, R"({"schema":"continuity-request/0","session":{"group":"A"},"seats":[],
      "balance_zero":true})");
  EXPECT_EQ(json::write_value(pause),
            R"({"group":"A","keeps_work":true,"rung":"pause","schema":"continuity-step/1","session":null,"skipped":[]})");
  // A number is not true, and a held rung never shows: a move comes back as chosen.
  const json::Value move = answer(dir, R"({"schema":"continuity-request/0","session":{"group":"A"},"balance_zero":1,
      "seats":[{"account":"c1","group":"C","machine":"m","serves":["C"],"room":true},
               {"account":"c2","group":"C","machine":"m","serves":["C"],"room":true}]})");
  EXPECT_EQ(json::write_value(*move.find("rung")), R"("move")");
  EXPECT_EQ(move.find("holds"), nullptr);
  // An isolated flag without organizations leaves the group personal: a personal seat still lends.
  const json::Value personal = answer(dir, R"({"schema":"continuity-request/0","session":{"group":"A"},
      "group_isolated":true,"seats":[{"account":"b1","group":"B","room":true},{"account":"b2","group":"B","room":true}]})");
  EXPECT_EQ(json::write_value(*personal.find("rung")), R"("lend")") << json::write_value(personal);
  // A plain text is a seat of the empty group: no room, so nothing changes.
  EXPECT_EQ(read_step_seat(json::Value::string("x")).serves, std::vector<std::string>{""});
  EXPECT_TRUE(read_step_seat(*json::read_strict(R"({"machine":"m","group":"G"})")).serves.empty());

  for (const char* bad : {R"({"schema":"continuity-request/1","session":{"group":"A"},"seats":[]})",
                          R"({"schema":"continuity-request/0","session":{"group":""},"seats":[]})",
                          R"({"schema":"continuity-request/0","session":{"group":"A"},"seats":{}})"}) {
    Result<json::Value> refused = continuity_command(dir.path(), *json::read_strict(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.message(),
              "The request is not a continuity-request/0 document: it needs schema, session.group and seats.");
  }
}

}  // namespace
}  // namespace lanternwick::continuity
