// The `events` page: filters, newest first, a page that never splits a second, the cursor that
// continues without gap or repeat, and the kinds of the whole store.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/event_commands.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

json::Value event(int64_t at, const char* action, const char* account, const char* detail = "") {
  return json::Value::object({{"at", json::Value::signed_integer(at)},
                              {"action", json::Value::string(action)},
                              {"account_id", json::Value::string(account)},
                              {"detail", json::Value::string(detail)}});
}

json::Value store(json::Value::Items events) {
  return json::Value::object({{"events", json::Value::array(std::move(events))}});
}

EventsQuery query(const std::string& args) {
  auto parsed = json::read_strict(args);
  EXPECT_TRUE(parsed.ok());
  auto read = read_events_query(*parsed);
  EXPECT_TRUE(read.ok()) << read.message();
  return read.ok() ? *read : EventsQuery{};
}

std::vector<int64_t> times(const json::Value& page) {
  std::vector<int64_t> out;
  for (const json::Value& e : page.find("events")->items()) {
    int64_t at = 0;
    if (const json::Value* given = e.find("at")) {
      EXPECT_TRUE(given->get_i64(at));
    }
    out.push_back(at);
  }
  return out;
}

// Sixty events, one a second, except that the 50th to the 52nd newest share one second.
json::Value sixty() {
  json::Value::Items events;
  for (int i = 0; i < 60; ++i) {
    const int newest_rank = 60 - i;  // 1 is the newest
    const int64_t at = newest_rank >= 50 && newest_rank <= 52 ? 1000 + 60 - 52 : 1000 + i;
    events.push_back(event(at, i % 2 ? "rotation" : "login", i % 3 ? "a" : "b"));
  }
  return store(std::move(events));
}

TEST(EventsPage, APageNeverEndsInsideASecondAndTheCursorContinuesWithoutGapOrRepeat) {
  const json::Value all = sixty();
  auto first = events_page(all, query("{}"));
  ASSERT_TRUE(first.ok());
  const std::vector<int64_t> page1 = times(*first);
  EXPECT_EQ(page1.size(), 52u);
  EXPECT_TRUE(std::is_sorted(page1.rbegin(), page1.rend()));
  const json::Value* next = first->find("next_before");
  ASSERT_TRUE(next->is_integer());

  auto second = events_page(all, query("{\"before\":" + json::write_value(*next) + "}"));
  ASSERT_TRUE(second.ok());
  const std::vector<int64_t> page2 = times(*second);
  EXPECT_EQ(page1.size() + page2.size(), 60u);
  EXPECT_LT(page2.front(), page1.back());
  EXPECT_TRUE(second->find("next_before")->is_null());
}

TEST(EventsPage, FiltersLimitsAndKinds) {
  json::Value::Items events = {event(5, "login", "a"), event(5, "project", "b", "timeout"), event(7, "", "a"),
                               json::Value::object({{"action", json::Value::string("machine")}})};
  const json::Value all = store(std::move(events));
  struct Case {
    const char* args;
    std::vector<int64_t> times;
  };
  const Case cases[] = {
      {R"({"kind":"errors"})", {5}},
      {R"({"kind":"other"})", {7}},
      {R"({"accountId":"a"})", {7, 5}},
      {R"({"account_id":"b","accountId":"a"})", {5}},
      {R"({"before":0})", {}},
      {R"({"before":6})", {5, 5, 0}},
      {R"({"limit":-5})", {7}},
      {R"({"limit":2})", {7, 5, 5}},
  };
  for (const Case& c : cases) {
    auto page = events_page(all, query(c.args));
    ASSERT_TRUE(page.ok()) << c.args;
    EXPECT_EQ(times(*page), c.times) << c.args;
    EXPECT_EQ(json::write_value(*page->find("kinds")), R"(["sign_ins","groups","moves","errors","other"])") << c.args;
  }
  // Of one second, the event later in the store's list comes first.
  auto page = events_page(all, query(R"({"before":6})"));
  EXPECT_EQ(page->find("events")->items()[0].find("action")->as_string(), "project");

  EXPECT_EQ(events_page(all, query(R"({"kind":"Errors"})")).message(), kEventsKind);
  EXPECT_EQ(json::write_value(*events_page(store({}), query("{}"))), R"({"events":[],"next_before":null,"kinds":[]})");
}

TEST(EventsPage, ArgumentsOfTheWrongKindGiveOneText) {
  for (const char* args : {R"({"limit":2.5})", R"({"limit":"10"})", R"({"before":"1"})", R"({"kind":3})",
                           R"({"accountId":true})", R"({"limit":9223372036854775808})"}) {
    auto parsed = json::read_strict(args);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(read_events_query(*parsed).message(), kEventsArgs) << args;
  }
}

TEST(EventsPage, LimitAboveFiveHundredGivesFiveHundred) {
  json::Value::Items events;
  for (int i = 0; i < 600; ++i) events.push_back(event(i, "login", "a"));
  auto page = events_page(store(std::move(events)), query(R"({"limit":1000})"));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(times(*page).size(), 500u);
}

}  // namespace
}  // namespace lanternwick
