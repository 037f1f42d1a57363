// The stop spool: what it keeps, when it is full, and what listing keeps, drops and orders.
#include "core/sessions/stop_spool.h"

#include <gtest/gtest.h>

#include <limits>

#include <chrono>
#include <ctime>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string spooled(const std::string& session, int64_t at) {
  return R"({"session":")" + session + R"(","directory":"/w","billing":false,"at":)" + std::to_string(at) + "}";
}

TEST(StopSpool, KeepsOneFilePerSessionAndRefusesBadInput) {
  TempDir dir;
  ASSERT_TRUE(spool_stop(dir.path(), std::string(64, 'a'), "/w", true, 10).ok());
  EXPECT_EQ(TempDir::read(dir / ("stop-spool/" + std::string(64, 'a') + ".json")),
            R"({"session":")" + std::string(64, 'a') + R"(","directory":"/w","billing":true,"at":10})");
  ASSERT_TRUE(spool_stop(dir.path(), "S2", "/w", false, 11).ok());
  ASSERT_TRUE(spool_stop(dir.path(), "S2", "/x", true, 12).ok());
  EXPECT_EQ(TempDir::read(dir / "stop-spool/S2.json"), R"({"session":"S2","directory":"/x","billing":true,"at":12})");
  for (const auto& [session, folder] : std::vector<std::pair<std::string, std::string>>{
           {std::string(65, 'a'), "/w"}, {"", "/w"}, {"a_b", "/w"}, {"a.b", "/w"}, {"../x", "/w"}, {"ok", "w"},
           {"ok", ""}}) {
    Status refused = spool_stop(dir.path(), session, folder, false, 1);
    ASSERT_FALSE(refused.ok()) << session << " " << folder;
    EXPECT_EQ(refused.message(), spool_message::kNoAccount);
  }
  EXPECT_FALSE(fs::exists(dir / "stop-spool/a_b.json"));
}

TEST(StopSpool, AFullSpoolTakesNoNewSessionButReplacesAKeptOne) {
  TempDir dir;
  ASSERT_TRUE(spool_stop(dir.path(), "kept", "/w", false, 1).ok());
  for (int i = 0; i < 255; ++i) dir.write("stop-spool/other-" + std::to_string(i), "x");
  Status full = spool_stop(dir.path(), "new", "/w", false, 2);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.message(), spool_message::kNotKept);
  EXPECT_FALSE(fs::exists(dir / "stop-spool/new.json"));
  ASSERT_TRUE(spool_stop(dir.path(), "kept", "/v", false, 3).ok());
  EXPECT_NE(TempDir::read(dir / "stop-spool/kept.json").find(R"("directory":"/v")"), std::string::npos);
}

TEST(StopSpool, ListingKeepsFreshWholeStopsOldestFirstAndDropsTheRest) {
  TempDir dir;
  const int64_t now = wall_now();
  fs::create_directories(dir / "stop-spool");
  dir.write("stop-spool/c.json", spooled("c", now - 10));
  dir.write("stop-spool/a.json", spooled("a", now - 30));
  dir.write("stop-spool/b.json", R"(["b","/w",true,)" + std::to_string(now - 20) + "]");
  dir.write("stop-spool/edge.json", spooled("edge", now - 86'399));
  dir.write("stop-spool/future.json", spooled("future", now + 500));
  dir.write("stop-spool/extra.json", R"({"session":"extra","directory":"/w","billing":false,"at":)" +
                                         std::to_string(now - 5) + R"(,"note":1})");
  dir.write("stop-spool/old.json", spooled("old", now - 86'400));
  dir.write("stop-spool/earliest.json", spooled("earliest", std::numeric_limits<int64_t>::min()));
  dir.write("stop-spool/nobilling.json", R"({"session":"n","directory":"/w","at":1})");
  dir.write("stop-spool/big.json", spooled("big", now) + std::string(8200, ' '));
  const fs::path young = dir.write("stop-spool/.private-young", "x");
  const fs::path stale = dir.write("stop-spool/.private-stale", "x");
  fs::last_write_time(young, fs::last_write_time(young) - std::chrono::seconds(50));
  fs::last_write_time(stale, fs::last_write_time(stale) - std::chrono::seconds(70));

  std::vector<std::string> sessions;
  for (const SpooledStop& stop : list_stop_spool(dir.path(), now)) sessions.push_back(stop.session);
  EXPECT_EQ(sessions, (std::vector<std::string>{"edge", "a", "b", "c", "extra", "future"}));
  for (const char* gone : {"old.json", "earliest.json", "nobilling.json", "big.json", ".private-stale"}) {
    EXPECT_FALSE(fs::exists(dir / "stop-spool" / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(young));
  const std::vector<SpooledStop> again = list_stop_spool(dir.path(), now);
  ASSERT_EQ(again.size(), 6u);
  EXPECT_TRUE(again[2].billing);
  EXPECT_EQ(again[2].file, dir / "stop-spool/b.json");
}

// A temporary file's age is told by the file system's clock, whatever time the listing is told.
TEST(StopSpool, TemporaryFilesAgeByTheFileClock) {
  TempDir dir;
  fs::create_directories(dir / "stop-spool");
  const fs::path young = dir.write("stop-spool/.private-young", "x");
  fs::last_write_time(young, fs::last_write_time(young) - std::chrono::seconds(50));
  EXPECT_TRUE(list_stop_spool(dir.path(), wall_now() + 1'000'000).empty());
  EXPECT_TRUE(fs::exists(young));
}

}  // namespace
}  // namespace lanternwick
