#include "core/sessions/session_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

std::string text(const json::Value& value) { return json::write_value(value); }

// "id group/why [acts]" of every row, in order.
std::vector<std::string> summary(const json::Value& answer) {
  std::vector<std::string> rows;
  for (const json::Value& row : answer.find("rows")->items()) {
    rows.push_back(row.find("id")->as_string() + " " + row.find("group")->as_string() + "/" +
                   row.find("why")->as_string() + " " + text(*row.find("acts")));
  }
  return rows;
}

SessionRowInputs inputs(const std::string& tree, const std::string& recovery = R"({"sessions":[]})") {
  SessionRowInputs in;
  in.tree = parse(tree);
  in.recovery = parse(recovery);
  return in;
}

TEST(SessionRows, EmptySourcesGiveAnEmptyListWithItsNotes) {
  SessionRowInputs in;
  in.recovery = json::Value();
  EXPECT_EQ(text(build_session_rows(in)),
            R"({"counts":{"ended":0,"needs_you":0,"running":0,"waiting":0},"degraded":["recovery"],)"
            R"("observed_at":null,"rows":[]})");
  in = inputs(R"({"live":[],"degraded":["process_table"],"observed_at":50})");
  EXPECT_EQ(text(*build_session_rows(in).find("degraded")), R"(["process_table"])");
  EXPECT_EQ(text(*build_session_rows(in).find("observed_at")), "50");
  in.recovery = json::Value();
  EXPECT_EQ(text(*build_session_rows(in).find("degraded")), R"(["process_table","recovery"])");
}

TEST(SessionRows, EveryKindOfRowCarriesAllItsKeys) {
  SessionRowInputs in = inputs(
      R"({"observed_at":5000,"live":[{"session_id":"S1","launch_id":"L1","pid":4242,"agent":"claude-code",)"
      R"("folder":"/w","account_id":"a1","pool":null,"surface":"cli","started_at":900,"quiet":true,)"
      R"("quiet_minutes":3,"task":{"t":1}}],)"
      R"("launches":[{"launch_id":"L1","state":"running","pool":"p-launch"},)"
      R"({"launch_id":"L2","state":"ended","ended":{"kind":"exit","at":800},"session_id":"S2","provider":"codex",)"
      R"("folder":"/x","account_id":"a2","pool":"p2","surface":"window","launched_at":700,"task":null}]})",
      R"({"sessions":[{"stop":{"event":"E3","session":"S3","account":"a1","provider":"claude","pool":"p3",)"
      R"("directory":"/y","stopped_at":600,"state":"waiting"},"launch_id":"L3","probe_at":650}]})");
  in.labels = {{"a1", "Work"}};
  in.attachable = {"L1"};
  in.resumable = {parse(R"({"session":"S4","reason":"parked","cwd":"/z","launch_id":null,"at":500})")};
  const json::Value answer = build_session_rows(in);
  const auto& rows = answer.find("rows")->items();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(text(rows[0]),
            R"({"account":"Work","acts":["attach","end"],"agent":"claude-code","folder":"/w","group":"running",)"
            R"("id":"pid:4242","launch_id":"L1","origin":"cli","pid":4242,"pool":"p-launch","probe_at":null,)"
            R"("quiet_minutes":3,"session_id":"S1","since":900,"task":{"t":1},"wait":null,"why":"quiet"})");
  EXPECT_EQ(text(rows[1]),
            R"({"account":"Work","acts":[],"agent":"claude-code","folder":"/y","group":"waiting","id":"stop:E3",)"
            R"("launch_id":"L3","origin":null,"pool":"p3","probe_at":650,"session_id":"S3","since":600,)"
            R"("why":"limit"})");
  EXPECT_EQ(text(rows[2]),
            R"({"account":null,"acts":[],"agent":"codex","folder":"/x","group":"ended","id":"launch:L2",)"
            R"("launch_id":"L2","origin":"window","pool":"p2","session_id":"S2","since":800,"task":null,)"
            R"("why":"exit"})");
  EXPECT_EQ(text(rows[3]),
            R"({"account":null,"acts":["continue"],"agent":"claude-code","folder":"/z","group":"ended",)"
            R"("id":"closed:S4","launch_id":null,"origin":null,"pool":null,"session_id":"S4","since":500,)"
            R"("why":"closed_idle"})");
  EXPECT_EQ(text(*answer.find("counts")), R"({"ended":2,"needs_you":0,"running":1,"waiting":1})");
}

TEST(SessionRows, LiveRowsTakeTheFirstRuleThatHolds) {
  const std::string findings =
      R"("findings":[{"kind":"duplicate","session_id":"D"},{"kind":"stuck","launch_id":"LD"},)"
      R"({"kind":"stuck","launch_id":"LS"}])";
  SessionRowInputs in = inputs(
      R"({"observed_at":1000,)" + findings +
          R"(,"live":[{"session_id":"D","launch_id":"LD"},{"session_id":"St","launch_id":"LS","pid":"12"},)"
          R"({"session_id":"H","pid":3},{"session_id":"M","pid":4},{"session_id":"Q","quiet":"yes","pid":5},)"
          R"({"session_id":"Moved","pid":6}]})",
      R"({"sessions":[{"stop":{"session":"H","state":"waiting","stopped_at":990},"probe_at":1},)"
      R"({"stop":{"session":"H","state":"waiting","stopped_at":995},"probe_at":2},)"
      R"({"stop":{"session":"Moved","state":"waiting","stopped_at":100},"transcript_at":221}]})");
  in.monitors = {{"H", parse(R"({"held":true,"until":5})")}, {"M", parse(R"({"open":true})")}};
  const json::Value answer = build_session_rows(in);
  // Without "close", the finding's pid and the entry's missing pid are equal: the copy may close.
  EXPECT_EQ(summary(answer), (std::vector<std::string>{
                                 R"(pid:null needs_you/duplicate ["close_copy"])",
                                 R"(pid:"12" needs_you/stuck [])",
                                 R"(pid:5 running/working [])",
                                 R"(pid:6 running/working [])",
                                 R"(pid:3 waiting/limit [])",
                                 R"(pid:4 waiting/monitoring [])",
                             }));
  const json::Value& held = answer.find("rows")->items()[4];
  EXPECT_EQ(text(*held.find("probe_at")), "2");  // the last held stop of the session
  EXPECT_EQ(text(*held.find("wait")), R"({"held":true,"until":5})");
}

TEST(SessionRows, ContinuedSinceStopWaitsOutTheGrace) {
  struct Case {
    const char* entry;
    bool has_now;
    int64_t now;
    bool continued;
  };
  const Case cases[] = {
      {R"({"stop":{"stopped_at":1000},"transcript_at":1120})", false, 0, false},
      {R"({"stop":{"stopped_at":1000},"transcript_at":1121})", false, 0, true},
      {R"({"stop":{"stopped_at":1000},"live":{"status":"busy"}})", true, 1120, false},
      {R"({"stop":{"stopped_at":1000},"live":{"status":"busy"}})", true, 1121, true},
      {R"({"stop":{"stopped_at":1000},"live":{"status":"busy"}})", false, 5000, false},
      {R"({"stop":{"stopped_at":1000},"live":{"status":"idle"}})", true, 5000, false},
      {R"({"continued":true})", false, 0, true},
      {R"({"stop":{"stopped_at":1000.5},"transcript_at":5000})", false, 0, false},
      {R"({"stop":{"stopped_at":9223372036854775807},"transcript_at":9223372036854775807})", false, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(continued_since_stop(parse(c.entry), c.has_now, c.now), c.continued) << c.entry;
}

TEST(SessionRows, StopRowsByTheirState) {
  SessionRowInputs in = inputs(
      R"({"observed_at":10000})",
      R"({"sessions":[)"
      R"({"stop":{"event":"a","session":"A","provider":"claude","state":"waiting"},"transcript_at":null,"continued":true},)"
      R"({"stop":{"event":"b","session":"B","provider":"claude","state":"waiting","stopped_at":1}},)"
      R"({"stop":{"event":"c","session":"C","state":"waiting","stopped_at":9000},"continued":true},)"
      R"({"stop":{"event":"d","session":"D","state":"waiting","stopped_at":9000},"ready":true},)"
      R"({"stop":{"event":"e","session":"E","state":"waiting","stopped_at":9000},"ready":"true"},)"
      R"({"stop":{"event":"x","session":"E","state":"waiting","stopped_at":9500},"ready":true},)"
      R"({"stop":{"event":"f","session":"F","state":"finished"}},)"
      R"({"stop":{"event":"g","session":7,"state":"waiting"}}]})");
  EXPECT_EQ(summary(build_session_rows(in)), (std::vector<std::string>{
                                                 R"(stop:d needs_you/ready_to_continue ["continue"])",
                                                 R"(stop:e waiting/limit [])",
                                                 R"(stop:b waiting/limit [])",
                                                 R"(stop:c ended/moved_on ["continue"])",
                                                 R"(stop:a ended/no_transcript [])",
                                             }));
}

TEST(SessionRows, LaunchAndClosedRowsOfSessionsNotShownYet) {
  SessionRowInputs in = inputs(
      R"({"live":[{"session_id":"LIVE","pid":1,"started_at":100}],"launches":[)"
      R"({"launch_id":"Lr","state":"running","session_id":"R"},)"
      R"({"launch_id":"Lg","state":"gone","ended":{"kind":"limit"},"session_id":"G","provider":"claude","launched_at":40},)"
      R"({"launch_id":"Lk","state":"ended","ended":"crash","session_id":"K","launched_at":30},)"
      R"({"launch_id":"Ln","state":"ended","ended":{"at":20}},)"
      R"({"launch_id":"Ldup","state":"ended","session_id":"LIVE"},)"
      R"({"launch_id":"Ln2","state":"ended"}]})",
      R"({"sessions":[]})");
  in.resumable = {
      parse(R"({"session":"R","reason":"stuck","at":90})"),
      parse(R"({"session":"G","reason":"restart"})"),
      parse(R"({"session":"B","reason":"restart_back","at":95})"),
      parse(R"({"session":"B","reason":"host_idle","at":80})"),
      parse(R"({"session":"C","reason":"duplicate","at":70})"),
      parse(R"({"session":"C","reason":"seen_live","at":71})"),
      parse(R"({"session":"V","reason":"seen_live","at":60.5})"),
      parse(R"({"session":"W","reason":"seen_gone","at":50})"),
      parse(R"({"session":"N","reason":7,"at":40})"),
      parse(R"({"session":9,"reason":"stuck","at":30})"),
  };
  EXPECT_EQ(summary(build_session_rows(in)), (std::vector<std::string>{
                                                 R"(launch:Lg needs_you/gone ["continue"])",
                                                 R"(pid:1 running/working [])",
                                                 R"(closed:R ended/closed_stuck ["continue"])",
                                                 R"(closed:B ended/closed_idle_window ["continue"])",
                                                 R"(closed:C ended/closed_duplicate ["continue"])",
                                                 R"(closed:W ended/ended [])",
                                                 R"(closed:N ended/closed_idle ["continue"])",
                                                 R"(launch:Lk ended/crash [])",
                                                 R"(launch:Ln ended/ended [])",
                                                 R"(launch:Ln2 ended/ended [])",
                                                 R"(closed:V ended/ended_seen ["continue"])",
                                             }));
}

TEST(SessionRows, RowsSortByGroupThenNewestSince) {
  auto row = [](const char* group, const char* since) {
    return parse(std::string(R"({"group":")") + group + R"(","since":)" + since + "}");
  };
  std::vector<json::Value> rows = {row("ended", "5"), row("needs_you", "null"), row("needs_you", "10"),
                                   row("running", "3"), row("other", "99"), row("needs_you", "1.5")};
  std::stable_sort(rows.begin(), rows.end(), row_order);
  std::vector<std::string> order;
  for (const json::Value& r : rows) order.push_back(r.find("group")->as_string() + ":" + text(*r.find("since")));
  EXPECT_EQ(order, (std::vector<std::string>{"needs_you:10", "needs_you:null", "needs_you:1.5", "running:3",
                                             "ended:5", "other:99"}));
}

}  // namespace
}  // namespace lanternwick
