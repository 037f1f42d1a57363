// "statistics.json" on real files, and the fold of the proxy's pending tallies into the record.
#include "core/statistics/statistics_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/statistics/session_statistics.h"
#include "core/statistics/statistics_flush.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kAt = 1'797'502'050;  // 2026-12-17 10:07:30 UTC
const std::string kKey = "2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app";

class StatisticsFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.install(LogSettings{.folder = logs_.path()})); }
  std::string log_text() const { return TempDir::read(logs_ / "lanternwick.log"); }
  std::string file() const { return TempDir::read(data_ / kStatisticsFileName); }
  std::unique_ptr<Statistics> load() { return load_statistics(data_.path(), kAt, log_); }

  TempDir data_;
  TempDir logs_;
  ManualClock clock_;
  EventLog log_{clock_};
};

TEST_F(StatisticsFile, WritesCompactSortedMembersAndReadsThemBack) {
  StatisticsContent content;
  content.tallies[kKey] = {.requests = 1, .ok = 1, .input_tokens = 12, .output_tokens = 3};
  content.tallies["2026-12-16\tacct-1\tdefault\tcli"] = {.requests = 1, .failed = 1, .mismatched = 3};
  content.sessions["2026-12-17\tabc-1"] = {.requests = 1, .ok = 1, .cost_micros = 5400, .cost_estimated = 1};
  content.names["/src/app"] = "app \"one\"";
  const std::string text = statistics_file_text(content);
  EXPECT_EQ(text,
            R"({"version":1,"tallies":{"2026-12-16\tacct-1\tdefault\tcli":{"requests":1,"ok":0,"limited":0,)"
            R"("failed":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
            R"("mismatched":3},"2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app":{"requests":1,"ok":1,)"
            R"("limited":0,"failed":0,"input_tokens":12,"output_tokens":3,"cache_read_tokens":0,)"
            R"("cache_write_tokens":0}},"names":{"/src/app":"app \"one\""},"sessions":{"2026-12-17\tabc-1":)"
            R"({"requests":1,"ok":1,"limited":0,"failed":0,"input_tokens":0,"output_tokens":0,)"
            R"("cache_read_tokens":0,"cache_write_tokens":0,"cost_micros":5400,"cost_estimated":1}}})");
  auto back = parse_statistics_file(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, content);
  EXPECT_EQ(statistics_file_text({}), R"({"version":1,"tallies":{}})");
}

TEST_F(StatisticsFile, ReadingRules) {
  const std::string tally = R"({"requests":1,"ok":1,"limited":0,"failed":0,"input_tokens":0,"output_tokens":0,)"
                            R"("cache_read_tokens":0,"cache_write_tokens":0})";
  struct Case {
    std::string text;
    bool valid;
    size_t tallies = 0;
    size_t sessions = 0;
  } cases[] = {
      {R"({"version":1,"tallies":{}} )", true},
      {R"({"tallies":{}})", false},
      {R"({"version":1})", false},
      {R"({"version":4294967296,"tallies":{}})", false},
      {R"({"version":-1,"tallies":{}})", false},
      {R"({"version":1,"version":1,"tallies":{}})", false},
      {R"({"version":1,"tallies":{}} x)", false},
      {R"({"version":1,"tallies":{"2026-12-17\ta\tp\tc":{"requests":1}}})", false},
      {R"({"version":1,"tallies":{"2026-12-17\ta\tp\tc":)" + tally.substr(0, tally.size() - 1) + R"(,"ok":2}}})",
       false},
      {R"({"version":1,"other":[],"tallies":{"2026-12-17\ta\tp\tc":)" + tally + "}}", true, 1},
      // A session key among the tallies, and a sessions key whose day has 11 characters, are dropped.
      {R"({"version":1,"tallies":{"2026-12-17\ta\tp\tc\t/f\ts-1":)" + tally + R"(},"sessions":{)"
           R"("2026-12-170\ts-1":)" + tally + R"(,"2026-12-17\ts-1":)" + tally + "}}",
       true, 0, 1},
      // A repeated key keeps its last value.
      {R"({"version":1,"tallies":{"d\ta\tp\tc":)" + tally + R"(,"d\ta\tp\tc":)" + tally + "}}", true, 1},
  };
  for (const Case& c : cases) {
    auto content = parse_statistics_file(c.text);
    ASSERT_EQ(content.ok(), c.valid) << c.text;
    if (!content.ok()) continue;
    EXPECT_EQ(content->tallies.size(), c.tallies) << c.text;
    EXPECT_EQ(content->sessions.size(), c.sessions) << c.text;
  }
}

// The day of a sessions key is ten characters, not ten bytes, at the load, the retention and the
// session's tallies alike.
TEST_F(StatisticsFile, ASessionsKeyHoldsADayOfTenCharacters) {
  const struct {
    std::string day;
    bool kept;
  } cases[] = {
      {"2026-12-1\u00e9", true},                  // ten characters in eleven bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", false},  // five characters in ten bytes
  };
  const int64_t now = kAt + 3 * 86'400;  // 2026-12-20: the last 30 days take the day as text
  for (const auto& c : cases) {
    auto content = parse_statistics_file(R"({"version":1,"tallies":{},"sessions":{")" + c.day +
                                         R"(\ts-1":{"requests":1,"ok":1,"limited":0,"failed":0,)"
                                         R"("input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
                                         R"("cache_write_tokens":0}}})");
    ASSERT_TRUE(content.ok()) << c.day;
    EXPECT_EQ(content->sessions.size(), c.kept ? 1u : 0u) << c.day;
    // Put back for the two readers after the load, so each has to judge the key itself.
    content->sessions[c.day + "\ts-1"] = {.requests = 1};
    StatisticsContent retained = *content;
    retain_statistics(retained, now);
    EXPECT_EQ(retained.sessions.size(), c.kept ? 1u : 0u) << c.day;
    json::Value answer = tally_sessions(Statistics(*content), {"s-1"}, 30, now);
    EXPECT_EQ(answer.find("found")->as_bool(), c.kept) << c.day;
  }
}

TEST_F(StatisticsFile, WrittenFileStaysWithinTheReadLimitByLeavingOutTheOldest) {
  StatisticsContent content;
  content.tallies["2026-12-15\ta\tp\tc"] = {.requests = 1};
  content.sessions["2026-12-16\ts-1"] = {.requests = 2};
  content.tallies["2026-12-17\ta\tp\tc\t/f"] = {.requests = 3};
  content.names["/f"] = "f";
  const std::string whole = statistics_file_text(content, 1 << 20);
  const std::string bounded = statistics_file_text(content, whole.size() - 1);
  auto back = parse_statistics_file(bounded);
  ASSERT_TRUE(back.ok());
  EXPECT_LE(bounded.size(), whole.size() - 1);
  EXPECT_FALSE(back->tallies.contains("2026-12-15\ta\tp\tc"));
  EXPECT_TRUE(back->tallies.contains("2026-12-17\ta\tp\tc\t/f"));
  EXPECT_EQ(back->names, content.names);
}

// The oldest day goes first by its whole first field, also where a day's last character takes two
// bytes and the first ten bytes of two days are equal.
TEST_F(StatisticsFile, TheOldestDayIsLeftOutFirstByItsWholeFirstField) {
  StatisticsContent content;
  content.tallies["2026-12-1\u00e5\ta\tp\tc"] = {.requests = 1};
  content.sessions["2026-12-1\u00e4\ts-1"] = {.requests = 2};
  const std::string whole = statistics_file_text(content, 1 << 20);
  auto back = parse_statistics_file(statistics_file_text(content, whole.size() - 1));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->sessions.empty());
  EXPECT_EQ(back->tallies.size(), 1u);
}

TEST_F(StatisticsFile, SavesWhenDueAndLoadsWhatItSaved) {
  auto statistics = load();
  EXPECT_EQ(statistics->content(), StatisticsContent{});
  flush_statistics(*statistics, data_.path(), kAt, true, log_);  // clean: nothing written, nothing logged
  EXPECT_FALSE(fs::exists(data_ / kStatisticsFileName));
  EXPECT_EQ(log_text(), "");

  statistics->merge({{kKey + "\tabc-1", {.requests = 1, .ok = 1, .output_tokens = 7}}}, kAt);
  flush_statistics(*statistics, data_.path(), kAt, false, log_);  // never saved yet: due
  EXPECT_NE(log_text().find(R"("outcome":"written","rows":1)"), std::string::npos) << log_text();
  struct stat facts{};
  ASSERT_EQ(::stat((data_ / kStatisticsFileName).c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  EXPECT_FALSE(statistics->dirty());

  statistics->merge({{kKey, {.requests = 1, .failed = 1}}}, kAt + 1);
  flush_statistics(*statistics, data_.path(), kAt + 899, false, log_);
  EXPECT_TRUE(statistics->dirty());
  flush_statistics(*statistics, data_.path(), kAt + 900, false, log_);
  EXPECT_FALSE(statistics->dirty());

  auto loaded = load();
  EXPECT_EQ(loaded->content(), statistics->content());
  EXPECT_EQ(loaded->content()->sessions.at("2026-12-17\tabc-1").output_tokens, 7u);
  EXPECT_FALSE(loaded->dirty());
}

TEST_F(StatisticsFile, FailedWriteStaysUnsaved) {
  auto statistics = load();
  statistics->merge({{kKey, {.requests = 1}}}, kAt);
  const fs::path blocked = data_ / "not-a-folder";
  data_.write("not-a-folder", "");
  flush_statistics(*statistics, blocked, kAt, true, log_);
  EXPECT_NE(log_text().find(R"("outcome":"failed")"), std::string::npos) << log_text();
  EXPECT_TRUE(statistics->dirty());
}

TEST_F(StatisticsFile, DamagedFileIsSetAsideBeforeAnythingReplacesIt) {
  const std::string damaged = R"({"version":1,"tallies":{"d\ta\tp\tc":{"requests":1}}})";
  data_.write(kStatisticsFileName, damaged);
  auto statistics = load();
  EXPECT_EQ(statistics->content(), StatisticsContent{});
  const fs::path aside = data_ / ("statistics.json.damaged-" + std::to_string(kAt));
  EXPECT_EQ(TempDir::read(aside), damaged);
  EXPECT_NE(log_text().find(R"("statistics_set_aside")"), std::string::npos) << log_text();

  statistics->merge({{kKey, {.requests = 1}}}, kAt);
  flush_statistics(*statistics, data_.path(), kAt, true, log_);
  EXPECT_EQ(TempDir::read(aside), damaged);
  EXPECT_EQ(load()->content()->tallies.size(), 1u);
}

TEST_F(StatisticsFile, OversizedFileLoadsEmptyAndIsKept) {
  data_.write(kStatisticsFileName, std::string(kStatisticsReadLimit + 1, ' '));
  EXPECT_EQ(load()->content(), StatisticsContent{});
  EXPECT_EQ(fs::file_size(data_ / ("statistics.json.damaged-" + std::to_string(kAt))), kStatisticsReadLimit + 1);
}

TEST_F(StatisticsFile, FlushReKeysFoldersByRootAndLogsTheProxyCounters) {
  PendingTallies pending;
  Statistics statistics;
  RootIndex roots;
  roots.folder_aliases = {{"/src/app/web", "/src/app"}, {"/src/app/api", "/src/app"}};
  roots.root_names = {{"/src/app", "app"}};
  std::vector<std::vector<std::string>> asked;  // the folders of each build of the index
  const RootIndexSource index_for = [&](const std::vector<std::string>& folders) {
    asked.push_back(folders);
    return std::make_shared<const RootIndex>(roots);
  };
  flush_proxy_tallies(pending, statistics, index_for, clock_, log_);
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(statistics.dirty());
  EXPECT_TRUE(asked.empty());  // an idle fold builds no index

  const RequestTallyKey web{.at = kAt, .account = "acct-1", .pool = "default", .client = "claude-code",
                            .folder = "/src/app/web", .session = ""};
  RequestTallyKey api = web;
  api.folder = "/src/app/api";
  RequestTallyKey elsewhere = web;
  elsewhere.folder = "/tmp/x";
  RequestTallyKey none = web;
  none.folder = "";
  pending.record(web, {.status = 200, .input_tokens = 5});
  pending.record(api, {.status = 200, .mismatched = true, .input_tokens = 6});
  pending.record(elsewhere, {.status = 429});
  pending.record(none, {.status = 200});
  for (int i = 0; i < 3; ++i) pending.count_refused_foreign_user();
  flush_proxy_tallies(pending, statistics, index_for, clock_, log_);
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"", "/src/app/api", "/src/app/web", "/tmp/x"}}));

  EXPECT_NE(log_text().find(R"("proxy_refused_foreign_user")"), std::string::npos);
  EXPECT_NE(log_text().find(R"("count":3)"), std::string::npos);
  EXPECT_NE(log_text().find(R"("proxy_group_mismatch")"), std::string::npos);
  EXPECT_EQ(pending.take_refused_foreign_user(), 0u);
  auto content = statistics.content();
  EXPECT_EQ(content->tallies,
            (std::map<std::string, Tally>{
                {kKey, {.requests = 2, .ok = 2, .input_tokens = 11, .mismatched = 1}},
                {"2026-12-17\tacct-1\tdefault\tclaude-code\t", {.requests = 1, .ok = 1}},
                {"2026-12-17\tacct-1\tdefault\tclaude-code\t/tmp/x", {.requests = 1, .limited = 1}}}));
  EXPECT_EQ(content->names, (std::map<std::string, std::string>{{"/src/app", "app"}}));
  EXPECT_TRUE(pending.take().empty());
}

// Without an index (the store cannot be read) the tallies keep the folders the proxy recorded.
TEST_F(StatisticsFile, FlushWithoutAnIndexKeepsTheRecordedFolders) {
  PendingTallies pending;
  Statistics statistics;
  const RequestTallyKey web{.at = kAt, .account = "acct-1", .pool = "default", .client = "claude-code",
                            .folder = "/src/app/web", .session = ""};
  pending.record(web, {.status = 200});
  flush_proxy_tallies(pending, statistics, [](const std::vector<std::string>&) { return nullptr; }, clock_, log_);
  EXPECT_EQ(statistics.content()->tallies,
            (std::map<std::string, Tally>{{kKey + "/web", {.requests = 1, .ok = 1}}}));
  EXPECT_TRUE(statistics.content()->names.empty());
}

// A batch whose keys cannot be read still counts as a change (so a save follows), while its
// tallies are dropped.
TEST_F(StatisticsFile, FlushOfOnlyUnreadableKeysMarksTheRecordChanged) {
  PendingTallies pending;
  Statistics statistics;
  const RequestTallyKey seven_fields{.at = kAt, .account = "acct-1", .pool = "default", .client = "claude-code",
                                     .folder = "/src/a\tb", .session = "s1"};
  pending.record(seven_fields, {.status = 200});
  flush_proxy_tallies(pending, statistics, [](const std::vector<std::string>&) { return nullptr; }, clock_, log_);
  EXPECT_TRUE(statistics.dirty());
  EXPECT_TRUE(statistics.content()->tallies.empty());
  EXPECT_TRUE(statistics.content()->sessions.empty());
}

// The quarter hour is the one the clock shows at the merge: an index that took the time past a
// quarter-hour boundary files the batch under the later bucket.
TEST_F(StatisticsFile, FlushFilesTheBatchUnderTheQuarterHourOfTheMerge) {
  PendingTallies pending;
  Statistics statistics;
  constexpr int64_t kStart = 1'797'503'395;  // 10:29:55, the fold's start
  constexpr int64_t kMerged = kStart + 25;    // 10:30:20, once the index is built
  clock_.set_unix_secs(kStart);
  const RequestTallyKey web{.at = kStart, .account = "acct-1", .pool = "default", .client = "claude-code",
                            .folder = "/src/app/web", .session = ""};
  pending.record(web, {.status = 200});
  flush_proxy_tallies(pending, statistics, [&](const std::vector<std::string>&) {
    clock_.set_unix_secs(kMerged);
    return nullptr;
  }, clock_, log_);
  // A window of 20 seconds ending at the merge overlaps only the 10:30 bucket.
  const GroupAccountCounts counts = statistics.recent_counts(20, kMerged, false);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->second.requests, 1u);
}

}  // namespace
}  // namespace lanternwick
