#include "runtime/sessions/session_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "async/task_context.h"
#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "runtime/control/control_server.h"
#include "runtime/control/step_timing.h"
#include "runtime/sessions/session_watch.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

std::string text(const json::Value& value) { return json::write_value(value); }

SessionList list_of(const std::string& sessions, std::vector<json::Value> launches = {},
                    std::vector<std::pair<std::string, uint32_t>> processes = {}) {
  return SessionList{parse(R"({"degraded":[],"observed_at":1,"sessions":)" + sessions + "}"), std::move(launches),
                     std::move(processes)};
}

TEST(SessionWatchDocument, EmptyListGivesEmptyRowsAndCounts) {
  const json::Value doc = run_session_watch(SessionList{json::Value(), {}, {}}, kNow);
  EXPECT_EQ(text(doc), R"({"counts":{"by_pool":{},"by_surface":{},"live":0,"managed":0,"quiet":0,"working":0},)"
                       R"("degraded":null,"findings":[],"launches":[],"live":[],"observed_at":null})");
}

TEST(SessionWatchDocument, RowsJoinTheirLaunchAndLaunchesComeNewestFirst) {
  const std::vector<json::Value> launches = {
      parse(R"({"launch_id":"L1","launched_at":1799999000,"pool":"p1","account_id":"a1","launched_by":)"
            R"({"surface":"cli"},"continued_from":["L0"],"ended":{"kind":"exit"}})"),
      parse(R"({"launch_id":"L2","launched_at":1799999500,"launched_by":{"parent":"L1"},"provider_session_id":"S2",)"
            R"("ended":{"kind":"exit"}})"),
      parse(R"({"launch_id":"L-old","launched_at":1799913599})"),  // 86401 s old
      parse(R"({"launch_id":"L-day","launched_at":1799913600})"),
      parse(R"({"launch_id":"L-frac","launched_at":1799999999.5})"),
  };
  const SessionList list = list_of(R"([{"pid":7,"agent":"claude-code","launch_id":"L1","managed":true,"quiet":true},)"
                                   R"({"pid":8,"agent":"codex"}])",
                                   launches, {{"S-other", 7}, {"S7", 7}});
  const json::Value doc = run_session_watch(list, kNow);
  const json::Value& live = *doc.find("live");
  EXPECT_EQ(text(live.items()[0]),
            R"({"account_id":"a1","agent":"claude-code","folder":null,"launch_id":"L1","managed":true,"parent":"L0",)"
            R"("pid":7,"pool":"p1","quiet":true,"quiet_minutes":null,"session_id":"S7","started_at":null,)"
            R"("surface":"cli","task":{"project":null,"request":null,"workflow":null}})");
  EXPECT_EQ(text(live.items()[1]),
            R"({"account_id":null,"agent":"codex","folder":null,"launch_id":null,"managed":null,"parent":null,)"
            R"("pid":8,"pool":null,"quiet":null,"quiet_minutes":null,"session_id":null,"started_at":null,)"
            R"("surface":null,"task":null})");
  EXPECT_EQ(text(*doc.find("counts")), R"({"by_pool":{"p1":1,"unmanaged":1},"by_surface":{"cli":1,"unmanaged":1},)"
                                       R"("live":2,"managed":1,"quiet":1,"working":1})");
  std::vector<std::string> items;
  for (const json::Value& item : doc.find("launches")->items()) {
    items.push_back(item.find("launch_id")->as_string() + ":" + item.find("state")->as_string() + ":" +
                    text(*item.find("surface")) + ":" + text(*item.find("parent")));
  }
  // A live launch runs even though its record says it ended.
  EXPECT_EQ(items, (std::vector<std::string>{R"(L2:ended:"unknown":"L1")", R"(L1:running:"cli":"L0")",
                                             R"(L-day:gone:"unknown":null)"}));
}

class SessionTree : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_private_file((data / name).string(), content).ok());
  }
  json::Value context_of(const SessionList& list) {
    return *session_tree_rows(data.path(), list, kNow, ManualClock(kNow)).find("context");
  }
  static std::string row(const std::string& folder, const std::string& pool, const std::string& context) {
    return R"({"folder":")" + folder + R"(","pool":")" + pool + R"(","context":")" + context +
           R"(","claude":true,"codex":false})";
  }
  testing::TempDir data;
};

TEST_F(SessionTree, HookAndMapWordsWithoutAUsableMap) {
  const SessionList list = list_of("[]");
  EXPECT_EQ(text(context_of(list)), R"({"hook":"default_off","map":"missing","organizations":[]})");
  put("shell-hook", " on\n");
  EXPECT_EQ(text(*context_of(list).find("hook")), R"("on")");
  put("shell-hook", "off");
  EXPECT_EQ(text(*context_of(list).find("hook")), R"("off")");
  put("shell-hook", "maybe");
  const std::pair<std::string, std::string> maps[] = {
      {R"({"version":2,"rows":[]})", "unknown_version"},
      {R"({"rows":[]})", "unknown_version"},
      {R"({"version":1,"rows":[{"folder":"/a","pool":"p","context":"c","claude":true}]})", "unreadable"},
      {R"({"version":1,"rows":[)" + row("/a\\\"b", "p", "c") + "]}", "ok"},
      {R"({"version":1,"rows":[)" + row("/a\\u0085b", "p", "c") + "]}", "ok"},
  };
  for (const auto& [map, word] : maps) {
    put("shell/map.json", map);
    EXPECT_EQ(text(context_of(list)), R"({"hook":"default_off","map":")" + word + R"(","organizations":[]})") << map;
  }
  put("shell/map.json", R"({"version":1,"rows":[)" + row("/a", "p", "c") + "]}");
  EXPECT_EQ(text(*context_of(list).find("hook")), R"("default_on")");
}

TEST_F(SessionTree, CarriesTheCapacityOfThisComputer) {
  const json::Value empty = session_tree_rows(data.path(), list_of("[]"), kNow, ManualClock(kNow));
  EXPECT_TRUE(empty.find("capacity")->find("cap")->is_null());
  put("capacity.json", R"({"cap":12,"board":3})");
  const json::Value capacity = *session_tree_rows(data.path(), list_of("[]"), kNow, ManualClock(kNow)).find("capacity");
  EXPECT_EQ(text(*capacity.find("cap")), "12");
  EXPECT_EQ(text(*capacity.find("used")), "0");
  EXPECT_EQ(text(*capacity.find("free")), "12");
}

TEST_F(SessionTree, LiveSessionsCountUnderTheDeepestCoveringRow) {
  put("shell/map.json", R"({"version":1,"rows":[)" + row("/Users/a/work", "p1", "Work") + "," +
                            row("/Users/a/work/app", "p2", "App") + "," + row("/Users/a/quo\\\"te", "p3", "Quote") +
                            "]}");
  const std::vector<json::Value> launches = {parse(R"({"launch_id":"L1","launched_at":1799999000,"pool":"p2"})"),
                                             parse(R"({"launch_id":"L2","launched_at":1799999000,"pool":"p1"})")};
  const SessionList list = list_of(R"([{"pid":1,"folder":"/Users/a/work/app/src","launch_id":"L1","managed":true},)"
                                   R"({"pid":2,"folder":"/Users/a/work/app","launch_id":"L2","managed":true},)"
                                   R"({"pid":3,"folder":"/Users/a/workshop"},)"
                                   R"({"pid":4,"folder":"/Users/a/work/../work/x"},)"
                                   R"({"pid":5,"folder":"/Users/a/quo\"te/x"},)"
                                   R"({"pid":6,"folder":"/Users/a/work/notes"}])",
                                   launches);
  EXPECT_EQ(text(*context_of(list).find("organizations")),
            R"([{"context":"App","live":2,"managed":1,"other":1},{"context":"Work","live":1,"managed":0,"other":1}])");
}

TEST_F(SessionTree, StepsAreTimedIntoTheOperationBeingServed) {
  const SessionList list = list_of("[]");
  (void)session_tree_rows(data.path(), list, kNow, ManualClock(kNow));  // outside an operation: nothing to record into
  auto measurements = std::make_shared<RequestMeasurements>();
  TaskContext context;
  context.put(measurements);
  {
    ScopedTaskContext installed(context);
    (void)session_tree_rows(data.path(), list, kNow, ManualClock(kNow));
    (void)session_tree_rows(data.path(), list, kNow, ManualClock(kNow));
    record_step_ms("later_ms", std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  std::vector<std::string> names;
  for (const auto& step : measurements->steps()) names.push_back(step.first);
  EXPECT_EQ(names, (std::vector<std::string>{"tree_rows_ms", "tree_capacity_ms", "tree_context_ms", "later_ms"}));
  EXPECT_EQ(measurements->steps().back().second, 0u);
}

}  // namespace
}  // namespace lanternwick
