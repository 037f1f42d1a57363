#include "core/log/event_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "tests/support/fixed_env.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNoon = 1'700'049'600;  // 2023-11-15T12:00:00Z

class EventLogTest : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_ / "logs"; }
  fs::path file(const std::string& name = "lanternwick.log") const { return folder() / name; }
  void install(uint64_t size_limit = 5'242'880) {
    ASSERT_TRUE(log_.install(LogSettings{.folder = folder(), .size_limit = size_limit}));
  }
  void log(std::string_view name, std::initializer_list<EventField> fields = {}) {
    log_.log(name, std::span<const EventField>(fields.begin(), fields.size()));
  }
  OutcomeCounts counted(const std::string& name) {
    OutcomeCounts out;
    log_.with_digest_state([&](DigestState& ops) {
      if (ops.current && ops.current->by_operation.contains(name)) out = ops.current->by_operation.at(name);
    });
    return out;
  }

  testing::TempDir temp_;
  ManualClock clock_{kNoon};
  EventLog log_{clock_};
};

TEST_F(EventLogTest, WritesOneLineWithKeysInByteOrder) {
  install();
  log("owner_started", {{"zeta", "z"}, {"alpha", int64_t{-3}}, {"at", "x"}, {"event", "y"}, {"b", true},
                        {"Z", "upper"}, {"zeta", "later"}, {"quote", "a\"b\n"}});
  EXPECT_EQ(testing::TempDir::read(file()),
            "{\"Z\":\"upper\",\"alpha\":-3,\"at\":\"2023-11-15T12:00:00Z\",\"b\":true,\"event\":\"owner_started\","
            "\"quote\":\"a\\\"b\\n\",\"zeta\":\"later\"}\n");
}

// A field holding bytes that are no UTF-8 (a folder's name, say) still makes a line of JSON.
TEST_F(EventLogTest, AFieldThatIsNoUtf8StillMakesALineOfJson) {
  install();
  log("serve_nonces_damaged", {{"file", "/d/a\xff\xfe" "b"}});
  std::string line = testing::TempDir::read(file());
  ASSERT_FALSE(line.empty());
  line.pop_back();
  const auto read = json::read_strict(line);
  ASSERT_TRUE(read.ok()) << line;
  EXPECT_EQ(read->find("file")->as_string().substr(0, 4), "/d/a");
}

TEST_F(EventLogTest, AppendsLinesAndMakesFolderAndFilePrivate) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0755));
  install();
  log("a");
  log("b");
  EXPECT_EQ(testing::TempDir::read(file()),
            "{\"at\":\"2023-11-15T12:00:00Z\",\"event\":\"a\"}\n{\"at\":\"2023-11-15T12:00:00Z\",\"event\":\"b\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EventLogTest, WritesNothingThroughSymbolicLinks) {
  const fs::path real = temp_ / "real";
  fs::create_directories(real);
  fs::permissions(real, fs::perms(0700));
  fs::create_directory_symlink(real, folder());
  install();
  log("a");
  EXPECT_TRUE(fs::is_empty(real));

  // A link in place of the file itself is not followed either.
  fs::remove(folder());
  fs::create_directories(folder());
  const fs::path target = temp_ / "target";
  temp_.write("target", "");
  fs::create_symlink(target, file());
  log("b");
  EXPECT_EQ(testing::TempDir::read(target), "");
}

TEST_F(EventLogTest, CountsButWritesNothingUntilInstalledAndInstallsOnce) {
  log("early");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(counted("early").ok, 1u);

  install();
  EXPECT_FALSE(log_.install(LogSettings{.folder = temp_ / "other"}));
  log("late");
  EXPECT_FALSE(fs::exists(temp_ / "other"));
  EXPECT_NE(testing::TempDir::read(file()).find("late"), std::string::npos);
}

TEST_F(EventLogTest, RotatesBeforeALineWouldPassTheLimit) {
  const std::string line = "{\"at\":\"2023-11-15T12:00:00Z\",\"event\":\"x\"}\n";  // 42 bytes
  install(/*size_limit=*/137);
  log("x");
  log("x");
  // 84 + 53 = 137: a file of exactly the limit after the write is not rotated.
  log("x", {{"p", "1234"}});
  EXPECT_FALSE(fs::exists(file("lanternwick.log.1")));
  EXPECT_EQ(fs::file_size(file()), 137u);
  log("x");
  EXPECT_EQ(testing::TempDir::read(file()), line);
  EXPECT_EQ(fs::file_size(file("lanternwick.log.1")), 137u);
}

TEST_F(EventLogTest, KeepsFiveFilesAcrossRotations) {
  install(/*size_limit=*/50);
  for (int i = 0; i < 8; ++i) log("x", {{"n", i}});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lanternwick.log", "lanternwick.log.1", "lanternwick.log.2",
                                             "lanternwick.log.3", "lanternwick.log.4"}));
  EXPECT_NE(testing::TempDir::read(file()).find("\"n\":7"), std::string::npos);
  EXPECT_NE(testing::TempDir::read(file("lanternwick.log.1")).find("\"n\":6"), std::string::npos);
  EXPECT_NE(testing::TempDir::read(file("lanternwick.log.4")).find("\"n\":3"), std::string::npos);
}

TEST_F(EventLogTest, LinesFromManyThreadsStayWhole) {
  install(/*size_limit=*/4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) log("burst", {{"thread", t}, {"i", i}, {"pad", std::string(40, 'p')}});
    });
  }
  for (auto& thread : threads) thread.join();
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(folder())) {
    std::istringstream in(testing::TempDir::read(entry.path()));
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(json::read_strict(l).ok()) << l;
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(counted("burst").ok, 400u);
}

TEST_F(EventLogTest, CountsOutcomes) {
  log("usage_check", {{"result", "rate_limited"}});
  log("usage_check", {{"result", "rate_limited "}});
  log("usage_check", {{"attempt", int64_t{2}}, {"result", "unreachable"}});
  log("usage_check", {{"held", true}});
  EXPECT_EQ(counted("usage_check"), (OutcomeCounts{.ok = 2, .failed = 1, .unknown = 1}));
  EXPECT_EQ(log_.problem_counts(),
            (ProblemCounts{{{kNoon / 86400, "usage_check", "unreachable"}, 1}}));
}

TEST_F(EventLogTest, OperationCountsFollowTheHourAndIgnoreIllFormedNames) {
  install();
  log("sync");
  clock_.advance(std::chrono::hours(1));
  log("sync");
  log("sync");
  clock_.advance(-std::chrono::hours(2));  // the clock went back: the later hour stays current
  log("sync");
  log("Owner-Started");
  log_.with_digest_state([](DigestState& ops) {
    ASSERT_EQ(ops.finished.size(), 1u);
    EXPECT_EQ(ops.finished[0].start, kNoon);
    EXPECT_EQ(ops.finished[0].by_operation.at("sync").ok, 1u);
    ASSERT_TRUE(ops.current);
    EXPECT_EQ(ops.current->start, kNoon + 3600);
    EXPECT_EQ(ops.current->by_operation.at("sync").ok, 3u);
    EXPECT_EQ(ops.current->by_operation.size(), 1u);
  });
  EXPECT_NE(testing::TempDir::read(file()).find("Owner-Started"), std::string::npos);
}

TEST_F(EventLogTest, CapsDistinctNamesPerDay) {
  for (size_t i = 0; i < kMaxOperationNamesPerDay; ++i) log("op_" + std::to_string(i));
  log("op_0");
  log("one_too_many");
  EXPECT_EQ(counted("op_0").ok, 2u);
  EXPECT_EQ(counted("one_too_many").ok, 0u);
  EXPECT_EQ(counted("other_operations").ok, 1u);
  // A new day starts a new set.
  clock_.advance(std::chrono::hours(24));
  log("one_too_many");
  EXPECT_EQ(counted("one_too_many").ok, 1u);
}

TEST(EventLogSettings, FollowTheLogFolder) {
  auto settings = event_log_settings(testing::env_with({{"HOME", "/home/ada"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->folder, "/home/ada/.local/state/Orvane Lanternwick");
  EXPECT_EQ(settings->size_limit, 5'242'880u);
  EXPECT_EQ(settings->file_count, 5);
  EXPECT_EQ(event_log_settings(testing::env_with({{"HOME", "/home/ada"}, {"LANTERNWICK_LOG_DIR", "/var/log/lw"}}))->folder,
            "/var/log/lw");
  EXPECT_FALSE(event_log_settings(testing::env_with({{"HOME", "/home/ada"}, {"LANTERNWICK_LOG_DIR", "logs"}})));
}

// The process's own log, whose destination is installed once (for every test of the program, by
// the shared log folder): a later install changes nothing.
TEST(ProcessEventLog, InstallsOnceAndLogs) {
  testing::TempDir temp;
  testing::process_log_folder();
  install_event_log(LogSettings{.folder = temp / "ignored"});
  const size_t before = testing::process_log_text().size();
  log_event("owner_started", {{"pid", 42}});
  const std::vector<EventField> fields = {{"ok", true}};
  log_event("owner_ready", fields);
  const std::string text = testing::process_log_text().substr(before);
  EXPECT_NE(text.find("\"event\":\"owner_started\",\"pid\":42}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"event\":\"owner_ready\",\"ok\":true}\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(temp / "ignored"));
}

}  // namespace
}  // namespace lanternwick
