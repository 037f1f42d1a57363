// The statistics answer and its session form, from records built in memory.
#include "core/statistics/statistics_answer.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/sessions/launch_records.h"
#include "core/statistics/session_statistics.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'797'508'800;  // 2026-12-17 12:00:00 UTC

std::string key(const std::string& day, const std::string& account, const std::string& pool,
                const std::string& folder, const std::string& client = "claude-code") {
  return statistics_key({day, account, pool, client, folder, ""});
}

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* found = v.find(name);
  return found ? json::write_value(*found) : "absent";
}

// One line per row: the named members of each, in order.
std::string rows(const json::Value& answer, std::string_view list, std::initializer_list<std::string_view> names) {
  std::string out;
  for (const json::Value& row : answer.find(list)->items()) {
    for (std::string_view name : names) out += member(row, name) + " ";
    out += "\n";
  }
  return out;
}

Snapshot store_copy() {
  Snapshot s;
  Account a;
  a.id = "acct-a";
  a.label = "Alpha";
  a.pool = "g";
  Account b = a;
  b.id = "acct-b";
  b.label = "Beta";
  b.provider = Provider::codex;
  b.kind = AccountKind::api_key;
  s.accounts = {a, b};
  Project g;
  g.pool = "g";
  g.name = "Group G";
  Project h = g;
  h.pool = "h";
  h.name = "Group H";
  s.projects = {g, h};
  s.organizations = {Organization{.id = "org-1", .name = "Acme"}};
  s.assigned_to = {{"acct-a", "claude-code"}};
  s.memberships = {{"acct-a", "org-1"}};
  return s;
}

TEST(StatisticsAnswer, TheWindowIsClampedAndAnEmptyRecordGivesZeroes) {
  const Statistics empty;
  for (const auto& [days, used, from] : std::vector<std::tuple<int64_t, int64_t, std::string>>{
           {0, 1, "2026-12-17"}, {-5, 1, "2026-12-17"}, {7, 7, "2026-12-11"}, {1000, 90, "2026-09-19"}}) {
    const json::Value answer = run_statistics(empty, Snapshot{}, RootIndex{}, days, kNow);
    EXPECT_EQ(member(answer, "days"), std::to_string(used));
    EXPECT_EQ(member(answer, "from"), "\"" + from + "\"");
    EXPECT_EQ(member(answer, "to"), R"("2026-12-17")");
  }
  EXPECT_EQ(json::write_value(run_statistics(empty, Snapshot{}, RootIndex{}, 30, kNow)),
            R"({"accounts":[],"agents":[],"by_day":[],"days":30,"from":"2026-11-18","groups":[],)"
            R"("organizations":[],"projects":[],"routes":[],"since":null,"to":"2026-12-17","total":)"
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"failed":0,"input_tokens":0,"limited":0,"ok":0,)"
            R"("output_tokens":0,"requests":0}})");
}

TEST(StatisticsAnswer, RowsByEveryBreakdownOrderedByWeight) {
  StatisticsContent content;
  content.tallies = {
      {key("2026-12-01", "acct-a", "g", "/old"), {.requests = 50}},  // before the window: only "since"
      {key("2026-12-16", "acct-a", "g", "/src/app/sub"), {.requests = 2, .ok = 2, .input_tokens = 10}},
      {key("2026-12-17", "acct-a", "g", "/src/app-fix"), {.requests = 1, .ok = 1, .cost_micros = 500}},
      {key("2026-12-17", "openrouter", "h", "/tmp/alpha/"), {.requests = 3, .failed = 3}},
      {key("2026-12-17", "acct-b", "z", "", "codex"), {.requests = 13, .cache_write_tokens = 100}},
      {"2026-12-17\tacct-b\th\tcodex", {.requests = 7, .ok = 7}},  // four fields: no folder
  };
  // A name saved under the empty folder key never names the rows without a folder.
  content.names = {{"/tmp/alpha/", "Alpha (saved)"}, {"", "saved for no folder"}};
  const Statistics statistics(content, kNow);
  RootIndex index;
  index.folder_aliases = {{"/src/app/sub", "github.com/acme/app"}, {"/src/app-fix", "github.com/acme/app"}};
  index.root_names = {{"github.com/acme/app", "app"}};

  const json::Value a = run_statistics(statistics, store_copy(), index, 7, kNow);
  EXPECT_EQ(member(a, "since"), R"("2026-12-01")");
  EXPECT_EQ(member(a, "total"), R"({"cache_read_tokens":0,"cache_write_tokens":100,"cost_micros":500,"failed":3,)"
                                R"("input_tokens":10,"limited":0,"ok":10,"output_tokens":0,"requests":26})");
  // Group z's cache writes do not weigh: it ties with g and stays after it.
  EXPECT_EQ(rows(a, "groups", {"pool", "name", "requests"}), "\"g\" \"Group G\" 3 \n\"z\" null 13 \n\"h\" \"Group H\" 10 \n");
  EXPECT_EQ(rows(a, "projects", {"project", "name", "groups", "requests"}),
            "\"\" null [{\"name\":\"Group H\",\"pool\":\"h\"},{\"name\":null,\"pool\":\"z\"}] 20 \n"
            "\"github.com/acme/app\" \"app\" [{\"name\":\"Group G\",\"pool\":\"g\"}] 3 \n"
            "\"/tmp/alpha/\" \"Alpha (saved)\" [{\"name\":\"Group H\",\"pool\":\"h\"}] 3 \n");
  EXPECT_EQ(rows(a, "accounts", {"account_id", "label", "provider", "kind", "assigned_to", "requests"}),
            "\"acct-b\" \"Beta\" \"codex\" \"api_key\" null 20 \n"
            "\"acct-a\" \"Alpha\" \"claude\" \"oauth\" \"claude-code\" 3 \n"
            "\"openrouter\" null null null null 3 \n");
  EXPECT_EQ(rows(a, "agents", {"agent", "requests"}), "\"codex\" 20 \n\"claude-code\" 6 \n");
  EXPECT_EQ(rows(a, "routes", {"pool", "project", "project_name", "account_id", "agent", "requests"}),
            "\"g\" \"github.com/acme/app\" \"app\" \"acct-a\" \"claude-code\" 3 \n"
            "\"z\" \"\" null \"acct-b\" \"codex\" 13 \n"
            "\"h\" \"\" null \"acct-b\" \"codex\" 7 \n"
            "\"h\" \"/tmp/alpha/\" \"Alpha (saved)\" \"openrouter\" \"claude-code\" 3 \n");
  EXPECT_EQ(rows(a, "by_day", {"day", "groups", "requests"}),
            "\"2026-12-17\" [{\"pool\":\"g\",\"requests\":1,\"tokens\":0},{\"pool\":\"h\",\"requests\":10,\"tokens\":0},"
            "{\"pool\":\"z\",\"requests\":13,\"tokens\":100}] 24 \n"
            "\"2026-12-16\" [{\"pool\":\"g\",\"requests\":2,\"tokens\":10}] 2 \n");
}

TEST(StatisticsAnswer, OrganizationsOnlyWhenTheStoreHasSome) {
  StatisticsContent content;
  content.tallies = {{key("2026-12-17", "acct-a", "g", "/w"), {.requests = 4}},
                     {key("2026-12-17", "acct-b", "g", "/w"), {.requests = 2}},
                     {key("2026-12-17", "openrouter", "g", "/w"), {.requests = 1}}};
  const Statistics statistics(content, kNow);
  Snapshot s = store_copy();
  const json::Value with = run_statistics(statistics, s, RootIndex{}, 1, kNow);
  EXPECT_EQ(rows(with, "organizations", {"organization", "name", "requests"}),
            "\"org-1\" \"Acme\" 4 \n\"personal\" null 2 \n\"unknown\" null 1 \n");
  s.organizations.clear();
  EXPECT_EQ(member(run_statistics(statistics, s, RootIndex{}, 1, kNow), "organizations"), "[]");
}

class SessionStatistics : public ::testing::Test {
 protected:
  SessionStatistics() {
    StatisticsContent content;
    content.sessions = {{"2026-12-16\ts1", {.requests = 2, .ok = 2}},
                        {"2026-12-17\ts1", {.requests = 1, .ok = 1, .mismatched = 1}},
                        {"2026-12-17\ts2", {.requests = 4, .limited = 4}},
                        {"2026-12-17\ttokens-only", {.input_tokens = 9}},
                        {"2026-11-01\told", {.requests = 5}}};
    statistics_ = std::make_unique<Statistics>(content, kNow);
  }
  Result<json::Value> ask(std::optional<std::string> session, std::optional<std::string> launch, int64_t days = 30) {
    return session_statistics(*statistics_, dir_.path(), session, launch, days, kNow);
  }
  testing::TempDir dir_;
  std::unique_ptr<Statistics> statistics_;
};

TEST_F(SessionStatistics, OneSessionByDay) {
  auto answer = ask("s1", std::nullopt);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::write_value(*answer),
            R"({"by_day":[{"cache_read_tokens":0,"cache_write_tokens":0,"day":"2026-12-16","failed":0,)"
            R"("input_tokens":0,"limited":0,"ok":2,"output_tokens":0,"requests":2},{"cache_read_tokens":0,)"
            R"("cache_write_tokens":0,"day":"2026-12-17","failed":0,"input_tokens":0,"limited":0,"mismatched":1,)"
            R"("ok":1,"output_tokens":0,"requests":1}],"by_session":[{"cache_read_tokens":0,"cache_write_tokens":0,)"
            R"("failed":0,"input_tokens":0,"limited":0,"mismatched":1,"ok":3,"output_tokens":0,"requests":3,)"
            R"("session":"s1"}],"days":30,"found":true,"from":"2026-11-18","sessions":["s1"],"to":"2026-12-17",)"
            R"("total":{"cache_read_tokens":0,"cache_write_tokens":0,"failed":0,"input_tokens":0,"limited":0,)"
            R"("mismatched":1,"ok":3,"output_tokens":0,"requests":3}})");
  EXPECT_EQ(member(*ask("s1", std::nullopt, 0), "by_day").find("2026-12-16"), std::string::npos);  // today only
  EXPECT_EQ(member(*ask("old", std::nullopt), "found"), "false");  // before "from"
  EXPECT_EQ(member(*ask("tokens-only", std::nullopt), "found"), "false");
  EXPECT_EQ(member(*ask("s1", std::nullopt, 365), "days"), "90");
}

TEST_F(SessionStatistics, Refusals) {
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> cases = {
      {"s1", "L1", statistics_message::kSessionOrLaunch},
      {"a/b", std::nullopt, statistics_message::kSessionId},
      {"", std::nullopt, statistics_message::kSessionId},
      {std::string(129, 'a'), std::nullopt, statistics_message::kSessionId},
      {std::nullopt, "L-none", statistics_message::kNoLaunch},
  };
  for (const auto& [session, launch, message] : cases) {
    auto answer = ask(session, launch);
    ASSERT_FALSE(answer.ok()) << session.value_or("") << launch.value_or("");
    EXPECT_EQ(answer.message(), message);
  }
}

TEST_F(SessionStatistics, ALaunchCountsItsSessionsOnce) {
  ASSERT_TRUE(write_launch_record(dir_.path(), "L1",
                                  json::Value::object({{"provider_session_id", json::Value::string("s1")},
                                                       {"nested_sessions",
                                                        json::Value::array({json::Value::string("s2"), json::Value(),
                                                                            json::Value::string("s1"),
                                                                            json::Value::string("bad id")})}}))
                  .ok());
  auto answer = ask(std::nullopt, "L1");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(member(*answer, "sessions"), R"(["s1","s2"])");
  EXPECT_EQ(member(*answer, "launch_id"), R"("L1")");
  EXPECT_NE(member(*answer, "total").find(R"("requests":7})"), std::string::npos);
  ASSERT_TRUE(write_launch_record(dir_.path(), "L2", json::Value::object({})).ok());
  EXPECT_EQ(member(*ask(std::nullopt, "L2"), "sessions"), "[]");
  EXPECT_EQ(member(*ask(std::nullopt, "L2"), "found"), "false");
}

}  // namespace
}  // namespace lanternwick
