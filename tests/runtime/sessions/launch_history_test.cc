// One launch's lineage over real launch records, and the names a record is answered with.
#include "runtime/sessions/launch_history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class LaunchLineage : public ::testing::Test {
 protected:
  void record(const std::string& id, const std::string& extra = "") {
    const std::string text = R"({"launch_id":")" + id + "\"" + extra + "}";
    ASSERT_TRUE(write_launch_record(data_.path(), id, json::read_strict(text).value()).ok());
  }
  std::vector<std::string> walk(const json::Value& lineage, const char* side, const char* member) {
    std::vector<std::string> out;
    for (const json::Value& entry : lineage.find(side)->items()) {
      const json::Value* value = entry.find(member);
      out.push_back(value ? json::write_value(*value) : "-");
    }
    return out;
  }

  testing::TempDir data_;
  ManualClock clock_{1'700'000'000};
};

TEST_F(LaunchLineage, WalksUpAndDownWithinTheirCaps) {
  // c0 <- c1 <- ... <- c69 by "parent"; the walk up from c69 stops at 64 entries.
  record("c0");
  for (int i = 1; i < 70; ++i) record("c" + std::to_string(i), R"(,"launched_by":{"parent":"c)" + std::to_string(i - 1) + R"("})");
  Result<json::Value> from_top = launch_history(data_.path(), "c69", clock_);
  ASSERT_TRUE(from_top.ok());
  EXPECT_EQ(from_top->find("up")->items().size(), 64u);
  EXPECT_EQ(walk(*from_top, "up", "launch_id").front(), R"("c68")");
  Result<json::Value> from_root = launch_history(data_.path(), "c0", clock_);
  ASSERT_EQ(from_root->find("down")->items().size(), 64u);
  EXPECT_EQ(walk(*from_root, "down", "depth").back(), "64");

  // A parent without a record ends the walk up; a continuation leads down (and up) as well.
  record("m1", R"(,"launched_by":{"parent":"gone"},"continued_as":{"kind":"launch","id":"m2"})");
  record("m2");
  Result<json::Value> orphan = launch_history(data_.path(), "m1", clock_);
  EXPECT_EQ(json::write_value(*orphan->find("up")), R"([{"launch_id":"gone","missing":true,"via":"parent"}])");
  EXPECT_EQ(walk(*orphan, "down", "via"), std::vector<std::string>{R"("continued_as")"});
  Result<json::Value> continued = launch_history(data_.path(), "m2", clock_);
  EXPECT_EQ(walk(*continued, "up", "launch_id"), (std::vector<std::string>{R"("m1")", R"("gone")"}));
  EXPECT_EQ(walk(*continued, "up", "via"), (std::vector<std::string>{R"("continued_as")", R"("parent")"}));

  for (const char* id : {"no_such", "missing-launch"}) {
    EXPECT_EQ(launch_history(data_.path(), id, clock_).message(), launch_history_message::kNoSuchLaunch) << id;
  }
  EXPECT_EQ(launch_history(data_.path(), std::string(65, 'a'), clock_).message(), launch_history_message::kNoSuchLaunch);
}

// The newest launches first, page by page: a record without "launched_at" counts 0, `before`
// leaves out what was launched at it or later, and a full page names where the next begins.
TEST_F(LaunchLineage, ListsTheNewestLaunchesPageByPage) {
  record("a", R"(,"launched_at":300)");
  record("b", R"(,"launched_at":100)");
  record("c", R"(,"launched_at":200)");
  record("d");
  ASSERT_TRUE(write_private_file(launch_record_path(data_.path(), "e").string(), "not json").ok());
  auto ids = [](const LaunchPage& page) {
    std::vector<std::string> out;
    for (const json::Value& launch : page.launches) out.push_back(launch.find("launch_id")->as_string());
    return out;
  };
  const LaunchPage all = list_recent_launches(data_.path(), std::nullopt, std::nullopt, clock_);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "c", "b", "d"}));
  EXPECT_EQ(all.total, 5u) << "an unreadable record still counts";
  EXPECT_FALSE(all.next_before);
  const LaunchPage one = list_recent_launches(data_.path(), 0, std::nullopt, clock_);
  EXPECT_EQ(ids(one), std::vector<std::string>{"a"});
  EXPECT_EQ(one.next_before, 300);
  const LaunchPage older = list_recent_launches(data_.path(), 2, 300, clock_);
  EXPECT_EQ(ids(older), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(older.next_before, 100);
  const LaunchPage last = list_recent_launches(data_.path(), 1, 0, clock_);
  EXPECT_TRUE(last.launches.empty());
  EXPECT_FALSE(last.next_before);
}

// A launch file dated exactly at the epoch sorts as the oldest file, not as one of unknown time.
TEST_F(LaunchLineage, AFileDatedAtTheEpochIsWalkedLast) {
  record("a", R"(,"launched_at":100)");
  record("b", R"(,"launched_at":200)");
  fs::last_write_time(launch_record_path(data_.path(), "b"),
                      fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{}));
  const LaunchPage one = list_recent_launches(data_.path(), 1, std::nullopt, clock_);
  ASSERT_EQ(one.launches.size(), 1u);
  EXPECT_EQ(one.launches.front().find("launch_id")->as_string(), "a");
  EXPECT_EQ(one.next_before, 100);
}

// Files dated past 2262 still sort by their own seconds: of two launches with the same
// "launched_at", the one in the later-dated file comes first.
TEST_F(LaunchLineage, FilesDatedFarInTheFutureSortByTheirOwnSeconds) {
  record("a", R"(,"launched_at":100)");
  record("b", R"(,"launched_at":100)");
  const auto date = [](const fs::path& path, int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    struct stat kept {};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && ::stat(path.c_str(), &kept) == 0 &&
           kept.st_mtim.tv_sec == seconds;
  };
  if (!date(launch_record_path(data_.path(), "a"), 13'569'465'600) ||   // 2400-01-01
      !date(launch_record_path(data_.path(), "b"), 10'413'792'000)) {  // 2300-01-01
    GTEST_SKIP() << "the test folder's file system does not keep modification times past 2262";
  }
  const LaunchPage page = list_recent_launches(data_.path(), std::nullopt, std::nullopt, clock_);
  std::vector<std::string> ids;
  for (const json::Value& launch : page.launches) ids.push_back(launch.find("launch_id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// Session events keep the launch's own provider session current and count other sessions seen
// inside the launch, up to 16.
TEST_F(LaunchLineage, SessionEventsFollowTheLaunchsOwnSession) {
  record("l1", R"(,"ended":"exit","turns":"many")");
  auto event = [&](op::LaunchEventKind kind, std::optional<std::string> session, std::optional<std::string> transcript,
                   std::optional<std::string> source, int64_t now) {
    return json::write_value(apply_launch_event(data_.path(), "l1", kind, std::move(session), std::move(transcript),
                                                source, now));
  };
  auto field = [&](const char* key) {
    const std::optional<json::Value> held = read_launch_record(data_.path(), "l1");
    const json::Value* value = held ? held->find(key) : nullptr;
    return value ? json::write_value(*value) : "absent";
  };
  using Kind = op::LaunchEventKind;
  EXPECT_EQ(event(Kind::start, std::nullopt, "relative/path", std::nullopt, 5), R"({"recorded":false})");
  EXPECT_EQ(event(Kind::start, "s1", "/t/one", std::nullopt, 10), R"({"recorded":true})");
  EXPECT_EQ(event(Kind::start, "s1", "/t/two", std::nullopt, 11), R"({"recorded":true})");
  EXPECT_EQ(field("transcript"), R"("/t/two")");
  EXPECT_EQ(field("session_started_at"), "11");
  EXPECT_EQ(event(Kind::turn, "s1", std::nullopt, std::nullopt, 12), R"({"recorded":true})");
  EXPECT_EQ(event(Kind::turn, std::nullopt, std::nullopt, std::nullopt, 13), R"({"recorded":true})");
  EXPECT_EQ(field("turns"), "2");
  EXPECT_EQ(field("last_turn_at"), "13");
  EXPECT_EQ(event(Kind::turn, "other", std::nullopt, std::nullopt, 14), R"({"nested":true,"recorded":false})");
  EXPECT_EQ(event(Kind::limit, "s1", std::nullopt, std::nullopt, 15), R"({"recorded":true})");
  EXPECT_EQ(field("ended"), R"("limit")");
  EXPECT_EQ(field("ended_at"), "15");
  // A resumed session takes the launch over; other starts are nested sessions, at most 16.
  EXPECT_EQ(event(Kind::start, "s2", std::nullopt, "resume", 16), R"({"recorded":true})");
  EXPECT_EQ(field("provider_session_id"), R"("s2")");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(event(Kind::start, "n" + std::to_string(i), std::nullopt, "startup", 17),
              R"({"nested":true,"recorded":true})");
  }
  EXPECT_EQ(event(Kind::start, "n0", std::nullopt, std::nullopt, 18), R"({"nested":true,"recorded":false})");
  EXPECT_EQ(event(Kind::start, "n16", std::nullopt, std::nullopt, 18), R"({"nested":true,"recorded":false})");
  EXPECT_EQ(json::read_strict(field("nested_sessions"))->items().size(), 16u);
  EXPECT_EQ(field("provider_session_id"), R"("s2")");
}

// A record names its account, its organization context and its agent for a person; what the
// store no longer knows falls back to the record's own text or to null.
// A run home tells the state of the launch its ".session.json" names, and of no other; a start
// time the record leaves null is filled from the home's ".session-pid".
TEST_F(LaunchLineage, ARunHomeSpeaksOnlyForItsOwnLaunch) {
  const std::filesystem::path home = data_.path() / "homes" / ".run-a";
  // A pid marker that cannot be judged: the home's own word is "unknown".
  ASSERT_TRUE(write_private_file((home / ".session-pid").string(), "not a pid").ok());
  struct Case {
    const char* session_json;
    const char* started_at;
    const char* state;
    bool started_filled;
  };
  const Case cases[] = {
      {R"({"launch_id":"l-1"})", "null", "unknown", true},
      {R"({"launch_id":"l-1"})", "5", "unknown", false},
      {R"({"launch_id":"l-2"})", "null", "ended", false},
      {R"({})", "null", "ended", false},
      {"not json", "null", "ended", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_private_file((home / ".session.json").string(), c.session_json).ok());
    const json::Value record = json::read_strict(std::string(R"({"launch_id":"l-1","home_path":"homes/.run-a","started_at":)") +
                                                 c.started_at + "}")
                                   .value();
    const json::Value read = launch_with_state(data_.path(), record, clock_);
    EXPECT_EQ(read.find("state")->as_string(), c.state) << c.session_json;
    const json::Value& started = *read.find("started_at");
    if (c.started_filled) {
      EXPECT_TRUE(started.is_integer()) << c.session_json << " " << json::write_value(started);
    } else if (std::string(c.started_at) == "5") {
      EXPECT_EQ(json::write_value(started), "5");
    } else {
      EXPECT_TRUE(started.is_null()) << c.session_json;
    }
  }
}

// One pass reads a run home's ".session.json" and its state once, and the logs folder once:
// what changes on disk during the pass is seen only by the next one.
TEST_F(LaunchLineage, OnePassReadsEachRunHomeAndTheLogsOnce) {
  const std::filesystem::path home = data_.path() / "homes" / ".run-a";
  ASSERT_TRUE(write_private_file((home / ".session-pid").string(), "not a pid").ok());
  ASSERT_TRUE(write_private_file((home / ".session.json").string(), R"({"launch_id":"l-1"})").ok());
  const std::filesystem::path logs = data_.path() / "launches" / "logs";
  ASSERT_TRUE(write_private_file((logs / "other.log").string(), "out").ok());
  const auto launch = [](const char* id) {
    return json::read_strict(std::string(R"({"launch_id":")") + id +
                             R"(","home_path":"homes/.run-a","launched_by":{"dispatch":"d"}})")
        .value();
  };
  const auto read = [&](LaunchReadCache& cache, const char* id) {
    const json::Value record = launch_with_state(data_.path(), launch(id), clock_, cache);
    return record.find("state")->as_string() + (record.find("log") ? "+log" : "");
  };
  LaunchReadCache pass(data_.path());
  EXPECT_EQ(read(pass, "l-1"), "unknown");
  EXPECT_EQ(read(pass, "l-2"), "ended");

  ASSERT_TRUE(write_private_file((home / ".session.json").string(), R"({"launch_id":"l-2"})").ok());
  ASSERT_TRUE(write_private_file((logs / "l-1.log").string(), "out").ok());
  ASSERT_TRUE(std::filesystem::remove(home / ".session-pid"));
  EXPECT_EQ(read(pass, "l-1"), "unknown");
  EXPECT_EQ(read(pass, "l-2"), "ended");

  ASSERT_TRUE(write_private_file((home / ".session-pid").string(), "not a pid").ok());
  LaunchReadCache next(data_.path());
  EXPECT_EQ(read(next, "l-1"), "ended+log");
  EXPECT_EQ(read(next, "l-2"), "unknown");
}

// Repeated ids count once, first seen first; from 1 to 64 distinct ids are taken.
// The rows keep the order of the ids; an id without a readable record (none written, one that is
// not JSON, one that is no launch id) is named among the missing ones, in order too.
TEST_F(LaunchLineage, CollectsTheRowsOfTheIdsAndNamesTheMissingOnes) {
  record("c");
  record("a");
  ASSERT_TRUE(write_private_file(launch_record_path(data_.path(), "d").string(), "not json").ok());
  const NamedLaunches named = collect_launch_rows(data_.path(), {"c", "b", "a", "d", "a b"}, clock_);
  std::vector<std::string> rows;
  for (const json::Value& row : named.launches) rows.push_back(json::write_value(*row.find("launch_id")));
  EXPECT_EQ(rows, (std::vector<std::string>{R"("c")", R"("a")"}));
  EXPECT_EQ(named.missing, (std::vector<std::string>{"b", "d", "a b"}));

  const NamedLaunches none = collect_launch_rows(data_.path(), {}, clock_);
  EXPECT_TRUE(none.launches.empty());
  EXPECT_TRUE(none.missing.empty());
}

TEST(CheckLaunchIds, CountsDistinctIdsInFirstSeenOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back("l" + std::to_string(i));
  std::vector<std::string> repeated = ids;
  repeated.insert(repeated.begin() + 1, "l0");
  EXPECT_EQ(check_launch_ids(repeated).value(), ids);
  EXPECT_EQ(check_launch_ids({"b", "a", "b"}).value(), (std::vector<std::string>{"b", "a"}));
  std::vector<std::string> too_many = ids;
  too_many.push_back("l64");
  for (const std::vector<std::string>& refused : {too_many, std::vector<std::string>{}}) {
    EXPECT_EQ(check_launch_ids(refused).message(), launch_history_message::kLaunchIdCount);
  }
}

TEST(LaunchRecordValue, NamesTheAccountTheContextAndTheAgent) {
  Snapshot snapshot;
  Account account;
  account.id = "acct";
  account.label = "Work";
  snapshot.accounts.push_back(account);
  snapshot.kimi_accounts.push_back(KimiAccount{.id = "kimi-1", .label = "Moon"});
  snapshot.organizations.push_back(Organization{.id = "org-1", .name = "Acme"});
  const struct {
    const char* record;
    const char* label;
    const char* context_name;
    const char* agent;
  } cases[] = {
      {R"({"account_id":"acct","label":"old","provider":"claude"})", R"("Work")", "null", R"("claude-code")"},
      {R"({"account_id":"kimi-1","provider":"kimi"})", R"("Moon")", "null", R"("kimi-code")"},
      {R"({"account_id":"gone","label":"kept","provider":"codex"})", R"("kept")", "null", R"("codex")"},
      {R"({"account_id":"gone","provider":"hermes"})", "null", "null", R"("hermes")"},
      {R"({"provider":"opencode","context":"org:org-1"})", "null", R"("Acme")", R"("opencode")"},
      {R"({"provider":"other","context":"org:org-9"})", "null", "null", "null"},
      {R"({"context":"org-1","agent":"pi","provider":"claude"})", "null", "null", R"("pi")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const json::Value value = launch_record_value(snapshot, json::read_strict(c.record).value());
    EXPECT_EQ(json::write_value(*value.find("label")), c.label);
    EXPECT_EQ(json::write_value(*value.find("context_name")), c.context_name);
    EXPECT_EQ(json::write_value(*value.find("agent")), c.agent);
  }
}

}  // namespace
}  // namespace lanternwick
