// Another machine's answers are taken word by word: what does not conform is dropped, a missing
// account list alone fails the reading, and the older rows answer is summed up like the status.
#include "core/remote/remote_answers.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::read_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::vector<Account> local_accounts() {
  std::vector<Account> accounts(3);
  accounts[0] = Account{.id = "c1", .label = "work", .provider = Provider::claude, .pool = "machine_peer"};
  accounts[1] = Account{.id = "x1", .label = "work", .provider = Provider::codex, .pool = "machine_peer"};
  accounts[2] = Account{.id = "h1", .label = "home", .provider = Provider::claude, .pool = "default"};
  return accounts;
}

TEST(RemoteAnswers, MatchesAccountsByLabelAndProviderInTheMachinesGroup) {
  const json::Value list = parse(R"([
    {"label":"home","provider":"claude","usage":{"used_percent":1}},
    {"label":"work","provider":"codex","usage":{"used_percent":"x","observed_at":5.5},"enabled":"yes"},
    {"label":"work","provider":"claude","usage":{"used_percent":150,"observed_at":9,"resets_at":20,
      "windows":[{"name":"five_hour","used_percent":10,"resets_at":2.5},
                 {"name":"seven_day","used_percent":100,"resets_at":30}]},
     "usage_health":{"status":"ok"},"enabled":false},
    {"label":"work","provider":"claude","usage":{"used_percent":99}}])");
  auto reads = build_account_reads(local_accounts(), std::string("machine_peer"), list.items());
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (AccountRead{"c1", 150.0, 9, "ok", false,
                                   {UsageWindow{"five_hour", 10, std::nullopt}, UsageWindow{"seven_day", 100, 30}},
                                   20}));
  EXPECT_EQ(reads[1], (AccountRead{"x1", {}, {}, {}, {}, {}, {}}));
  EXPECT_TRUE(build_account_reads(local_accounts(), std::nullopt, list.items()).empty());
}

// One window that breaks the form empties the account's windows: leaving it out alone would show
// the account's usage lower than the other computer saw it. Past 16 windows nothing is looked at.
TEST(RemoteAnswers, OneBadWindowEmptiesTheWindows) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + R"({"name":"w)" + std::to_string(i) + R"(","used_percent":1})";
  const struct {
    std::string windows;
    size_t kept;
  } cases[] = {
      {R"([{"name":"five_hour","used_percent":10},{"name":"seven_day","used_percent":0}])", 2},
      {R"([{"name":"five_hour","used_percent":10},{"name":"seven_day","used_percent":101}])", 0},
      {R"([{"name":"five_hour","used_percent":10},{"name":"five_hour","used_percent":20}])", 0},
      {R"([{"name":"five_hour","used_percent":10},{"name":"Weekly","used_percent":1}])", 0},
      {R"([{"name":"five_hour","used_percent":10},{"name":"week","used_percent":"1"}])", 0},
      {R"([{"name":"five_hour","used_percent":10},7])", 0},
      {"[" + twenty + "]", 16},
      {"[" + twenty + R"(,{"name":"late","used_percent":101}])", 16},
  };
  for (const auto& c : cases) {
    const json::Value list =
        parse(R"([{"label":"work","provider":"claude","usage":{"used_percent":50,"windows":)" + c.windows + "}}]");
    auto reads = build_account_reads(local_accounts(), std::string("machine_peer"), list.items());
    ASSERT_EQ(reads.size(), 1u) << c.windows;
    EXPECT_EQ(reads[0].windows.size(), c.kept) << c.windows;
    EXPECT_EQ(reads[0].used_percent, 50.0) << c.windows;
  }
}

TEST(RemoteAnswers, StatusAnswerParts) {
  const auto accounts = local_accounts();
  const std::optional<std::string> pool = "machine_peer";
  auto r = reading_from_status(parse(R"({"accounts":{"accounts":[]},
      "sessions":{"rows":[{"id":"s","group":"running","why":"x"}]},
      "health":{"schema":"agent-health/2","state":"ok","pool":{"used":3,"cap":null}},
      "short":[{"pool":"p","provider":"claude","critical":true,"since":4},{"pool":"p","provider":"claude","since":5},
               {"pool":"q","provider":"codex"}],
      "at_risk":[{"pool":"p","provider":"claude","critical":1}]})"),
                               accounts, pool);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->sessions);  // rows without counts are no sessions
  EXPECT_FALSE(r->health);    // another schema gives no health, but still the capacity
  EXPECT_EQ(r->pool, (PoolRead{std::nullopt, 3}));
  EXPECT_EQ(r->short_groups, (std::vector<ShortGroup>{{"p", "claude", true, 4}}));
  EXPECT_EQ(r->at_risk_groups, (std::vector<ShortGroup>{{"p", "claude", false, 0}}));

  const struct {
    const char* health;
    std::optional<PoolRead> pool;
    std::optional<std::string> state;
  } health_cases[] = {
      {R"({"schema":"agent-health/1","state":"Ok","pool":{"used":3,"cap":0}})", std::nullopt, "unknown"},
      {R"({"schema":"agent-health/1","state":"warn","pool":{"used":3,"cap":501}})", std::nullopt, "warn"},
      {R"({"schema":"agent-health/1","pool":{"used":3,"cap":500}})", PoolRead{500, 3}, "unknown"},
      {R"({"pool":{"used":-1}})", std::nullopt, std::nullopt},
      {R"({"pool":{"used":4294967296}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : health_cases) {
    auto h = reading_from_status(parse(std::string(R"({"accounts":[],"health":)") + c.health + "}"), accounts, pool);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->pool, c.pool) << c.health;
    EXPECT_EQ(h->health ? std::optional<std::string>(h->health->state) : std::nullopt, c.state) << c.health;
  }
  auto checks = reading_from_status(
      parse(R"({"accounts":[],"health":{"schema":"agent-health/1","state":"ok","checks":[
        {"id":"owner","state":"ok"},{"id":"Disk","state":"ok"},{"id":"proxy","state":7},{"id":"owner","state":"fail"}]}})"),
      accounts, pool);
  EXPECT_EQ(checks->health->checks, (std::map<std::string, std::string>{{"owner", "fail"}}));

  for (const char* bad : {R"([1])", R"({"sessions":{}})", R"({"accounts":{"list":[]}})", R"("x")"}) {
    auto failed = reading_from_status(parse(bad), accounts, pool);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error().message, kAccountListUnreadable);
  }
}

TEST(RemoteAnswers, SessionsKeepOnlyConformingWords) {
  const std::string long_word(41, 'a');
  auto s = read_sessions_answer(parse(R"({"counts":{"running":2,"Bad":1,"waiting":-1,"ended":1.5},
      "rows":[{"id":7,"group":"running","why":"busy","agent":"Claude","launch_id":"l-1","session_id":"a b","since":3},
              {"id":"s","group":"ended","why":"done"},{"id":"","group":"running","why":"x"},{"id":"t","group":"running"}],
      "degraded":["watch","Watch",7,")" + long_word + R"("]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counts, (std::map<std::string, uint64_t>{{"running", 2}}));
  EXPECT_EQ(s->rows, (std::vector<SessionRead>{{"7", "running", "busy", std::nullopt, "l-1", std::nullopt, 3}}));
  EXPECT_EQ(s->degraded, std::vector<std::string>{"watch"});
}

// An id is text or a whole number in the signed 64-bit range, written in decimal; the launch and
// session ids follow the same rule.
TEST(RemoteAnswers, RowIdsTakeSignedWholeNumbers) {
  struct Case {
    const char* id;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"42", "42"},
      {"-42", "-42"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"4.5", std::nullopt},
      {"\"a:b.c_D-1\"", "a:b.c_D-1"},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string id = c.id;
    const json::Value rows =
        parse(R"([{"id":)" + id + R"(,"group":"running","why":"busy","launch_id":)" + id + R"(,"session_id":)" + id + "}]");
    std::vector<SessionRead> read = read_session_rows(rows, 100);
    if (!c.expected) {
      EXPECT_TRUE(read.empty()) << id;
      continue;
    }
    ASSERT_EQ(read.size(), 1u) << id;
    EXPECT_EQ(read[0].id, *c.expected);
    EXPECT_EQ(read[0].launch_id, c.expected) << id;
    EXPECT_EQ(read[0].session_id, c.expected) << id;
  }
}

TEST(RemoteAnswers, RowsAnswerIsSummedUpAndCut) {
  std::string rows;
  for (int i = 0; i < 150; ++i) rows += R"({"id":"r)" + std::to_string(i) + R"(","group":"running","why":"busy"},)";
  for (int i = 0; i < 10; ++i) rows += R"({"id":"e","group":"ended","why":"done"},)";
  rows += "7";  // not an object: not ended, and dropped by the row check
  const json::Value rows_answer = parse(R"({"rows":[)" + rows + R"(]})");
  auto reading = reading_from_account_list(parse("[]"), &rows_answer, {}, std::nullopt);
  ASSERT_TRUE(reading.ok());
  ASSERT_TRUE(reading->sessions);
  EXPECT_EQ(reading->sessions->counts,
            (std::map<std::string, uint64_t>{{"ended", 10}, {"needs_you", 0}, {"running", 150}, {"waiting", 0}}));
  ASSERT_EQ(reading->sessions->rows.size(), 100u);
  EXPECT_EQ(reading->sessions->rows.back().id, "r99");
  EXPECT_FALSE(reading->health || reading->pool || reading->short_groups);

  const json::Value object_rows = parse(R"({"rows":{}})");
  auto no_rows = reading_from_account_list(parse(R"({"accounts":[]})"), &object_rows, {}, std::nullopt);
  ASSERT_TRUE(no_rows.ok());
  EXPECT_FALSE(no_rows->sessions);
  EXPECT_FALSE(reading_from_account_list(parse("{}"), nullptr, {}, std::nullopt).ok());
}

}  // namespace
}  // namespace lanternwick
