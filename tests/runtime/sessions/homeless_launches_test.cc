#include "runtime/sessions/homeless_launches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

int64_t wall_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HomelessLaunches : public ::testing::Test {
 protected:
  // A launch record of `id` with the given "home_path" member text (empty: none), written `days` ago.
  void record(const std::string& id, const std::string& home, int days) {
    const std::string text = R"({"launch_id":")" + id + "\"" + (home.empty() ? "" : R"(,"home_path":)" + home) + "}";
    const fs::path file = launch_record_path(data.path(), id);
    ASSERT_TRUE(write_private_file(file.string(), text).ok());
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(clock.wall_now() - std::chrono::hours(24 * days)));
  }
  std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  fs::path index() const { return data.path() / "launches" / "homeless"; }

  testing::TempDir data;
  // Near the real time, since the records the code writes itself bear the file system's times.
  ManualClock clock{wall_secs()};
};

TEST_F(HomelessLaunches, BuildsTheIndexOnceFromNinetyDaysOfRecords) {
  record("ten", "null", 10);
  record("eighty", "null", 80);
  record("hundred", "null", 100);
  record("no-home-key", "", 1);
  record("with-home", R"("homes/x")", 1);
  ASSERT_TRUE(write_private_file(launch_record_path(data.path(), "odd").string(), R"({"launch_id":"a_b","home_path":null})").ok());
  ASSERT_TRUE(write_private_file(launch_record_path(data.path(), "long").string(),
                                 R"({"launch_id":")" + std::string(65, 'a') + R"(","home_path":null})")
                  .ok());

  EXPECT_EQ(sorted(homeless_launch_ids(data.path(), clock)), (std::vector<std::string>{"eighty", "ten"}));
  EXPECT_TRUE(fs::exists(index() / ".complete"));
  EXPECT_EQ(fs::status(index()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Once built, the index alone answers: names with a dot are never ids.
  record("later", "null", 1);
  ASSERT_TRUE(write_private_file((index() / "x.y").string(), "").ok());
  EXPECT_EQ(sorted(homeless_launch_ids(data.path(), clock)), (std::vector<std::string>{"eighty", "ten"}));
}

TEST_F(HomelessLaunches, RecordsALaunchWithoutAHome) {
  record("old", "null", 3);
  LaunchedBy by;
  by.surface = "cli";
  ASSERT_TRUE(record_homeless_launch(data.path(), "resumed", json::read_strict(R"({"home_path":"homes/x","k":1})").value(),
                                     by, clock)
                  .ok());
  EXPECT_EQ(json::write_value(*read_launch_record(data.path(), "resumed")),
            R"({"home_path":null,"k":1,"launch_id":"resumed","launched_by":{"by":null,"caller_launch_id":null,)"
            R"("caller_program":null,"caller_project":null,"parent":null,"surface":"cli"}})");
  // The index was built before the new mark, so it holds the earlier homeless launch too.
  EXPECT_EQ(sorted(homeless_launch_ids(data.path(), clock)), (std::vector<std::string>{"old", "resumed"}));
}

TEST_F(HomelessLaunches, AnUnwritableIndexWritesNoRecord) {
  ASSERT_TRUE(write_private_file((data.path() / "launches").string(), "not a folder").ok());
  EXPECT_FALSE(record_homeless_launch(data.path(), "resumed", json::Value::object(), LaunchedBy{}, clock).ok());
  EXPECT_TRUE(homeless_launch_ids(data.path(), clock).empty());
}

}  // namespace
}  // namespace lanternwick
