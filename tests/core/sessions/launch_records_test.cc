#include "core/sessions/launch_records.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

json::Value parsed(std::string_view text) { return json::read_strict(text).value(); }

class LaunchRecords : public ::testing::Test {
 protected:
  fs::path record(const std::string& name, const std::string& text) {
    EXPECT_TRUE(write_private_file((launches() / name).string(), text).ok());
    return launches() / name;
  }
  fs::path launches() const { return data.path() / "launches"; }
  // Sets a file's (or the folder's) modification time `ago` before the clock's now.
  void age(const fs::path& path, std::chrono::seconds ago) const {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(clock.wall_now() - ago));
  }

  testing::TempDir data;
  ManualClock clock{static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count())};
};

TEST_F(LaunchRecords, ReadsOnlyValidIdsOfPrivateObjects) {
  const std::string id64(64, 'a');
  for (const std::string& name : {std::string("a_b"), std::string("a.b"), std::string(65, 'a'), id64}) {
    record(name + ".json", R"({"k":1})");
  }
  record(".json", R"({"k":1})");
  record("list.json", "[1]");
  EXPECT_FALSE(read_launch_record(data.path(), "a_b"));
  EXPECT_FALSE(read_launch_record(data.path(), "a.b"));
  EXPECT_FALSE(read_launch_record(data.path(), ""));
  EXPECT_FALSE(read_launch_record(data.path(), std::string(65, 'a')));
  EXPECT_FALSE(read_launch_record(data.path(), "list"));
  EXPECT_EQ(read_launch_record(data.path(), id64), parsed(R"({"k":1})"));
  // A rewrite of the same size in the same second is a new inode: read fresh.
  ASSERT_TRUE(write_launch_record(data.path(), id64, parsed(R"({"k":2})")).ok());
  EXPECT_EQ(read_launch_record(data.path(), id64), parsed(R"({"k":2})"));
}

TEST_F(LaunchRecords, WritesCompactJsonWithKeysInByteOrder) {
  ASSERT_TRUE(write_launch_record(data.path(), "x", parsed(R"({"b":{"z":1,"a":[{"d":1,"c":2}]},"a":null})")).ok());
  EXPECT_EQ(testing::TempDir::read(launches() / "x.json"), R"({"a":null,"b":{"a":[{"c":2,"d":1}],"z":1}})");
  struct stat facts {};
  ASSERT_EQ(::stat(launches().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
}

TEST_F(LaunchRecords, SinceTakesLargerRecordsArraysAndOddNamesButNoLinks) {
  const std::string big = R"({"pad":")" + std::string(70'000, 'x') + R"("})";
  record("big.json", big);
  record("huge.json", R"({"pad":")" + std::string(300'000, 'x') + R"("})");
  record("list.json", "[1]");
  record("odd_name.json", R"({"n":1})");
  record("old.json", R"({"old":1})");
  age(launches() / "old.json", std::chrono::hours(48));
  fs::create_symlink(launches() / "list.json", launches() / "link.json");
  EXPECT_FALSE(read_launch_record(data.path(), "big"));

  std::vector<json::Value> since = launch_records_since(data.path(), clock.unix_now_secs() - 86'400, clock);
  std::vector<std::string> texts;
  for (const json::Value& value : since) texts.push_back(json::write_value(value));
  std::sort(texts.begin(), texts.end());
  const std::vector<std::string> expected{"[1]", R"({"n":1})", json::write_value(parsed(big))};
  EXPECT_TRUE(texts == expected) << texts.size() << " values";

  bool link_listed = false;
  for (const ListedLaunch& entry : list_launches(data.path(), clock)) {
    if (entry.id == "link") link_listed = !entry.stamp.regular;
  }
  EXPECT_TRUE(link_listed);
}

// A record swapped after its listing was cached (the folder's time set back, so the listing is
// not read again) is read by path: a named pipe must not stall the read and a link is not
// followed.
TEST_F(LaunchRecords, SinceRefusesAFileSwappedBehindTheListing) {
  record("pipe.json", R"({"a":1})");
  record("link.json", R"({"a":1})");
  const fs::path secret = data.write("secret.json", R"({"secret":1})");
  age(launches() / "pipe.json", std::chrono::hours(1));
  age(launches() / "link.json", std::chrono::hours(1));
  age(launches(), std::chrono::hours(1));
  const auto folder_time = fs::last_write_time(launches());
  ASSERT_EQ(list_launches(data.path(), clock).size(), 2u);

  fs::remove(launches() / "pipe.json");
  ASSERT_EQ(::mkfifo((launches() / "pipe.json").c_str(), 0600), 0);
  fs::remove(launches() / "link.json");
  fs::create_symlink(secret, launches() / "link.json");
  fs::last_write_time(launches(), folder_time);

  EXPECT_TRUE(launch_records_since(data.path(), 0, clock).empty());
}

// Once listed, a settled record keeps its cached stamp while the folder still names the same
// inode, and only records the listing does not know are stamped. A folder that may be read but
// not searched shows it: no file in it can be stamped, so only the known record is listed.
TEST_F(LaunchRecords, ListingStampsOnlyRecordsItDoesNotKnow) {
  record("known.json", R"({"a":1})");
  age(launches() / "known.json", std::chrono::hours(1));
  const std::vector<ListedLaunch> first = list_launches(data.path(), clock);
  ASSERT_EQ(first.size(), 1u);
  record("new.json", R"({"b":1})");
  fs::permissions(launches(), fs::perms::owner_read, fs::perm_options::replace);

  const pid_t child = ::fork();
  if (child == 0) {
    // Without its file capabilities even root is held to the folder's mode.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    const std::vector<ListedLaunch> listed = list_launches(data.path(), clock);
    ::_exit(listed.size() == 1 && listed[0].id == "known" && listed[0].stamp == first[0].stamp ? 0 : 1);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  fs::permissions(launches(), fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A folder that can be stamped but not read (no descriptor left) lists nothing that time; the
// next listing reads it again instead of taking the empty listing for the unchanged folder.
TEST_F(LaunchRecords, AFolderThatCouldNotBeReadIsReadAgain) {
  record("one.json", R"({"a":1})");
  age(launches() / "one.json", std::chrono::hours(1));
  age(launches(), std::chrono::hours(1));

  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(2);
    // The lowest free descriptor is the next one given out: below it, no open can succeed.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) ::_exit(2);
    ::close(lowest);
    rlimit lowered = limits;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    const size_t starved = list_launches(data.path(), clock).size();
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(2);
    const std::vector<ListedLaunch> again = list_launches(data.path(), clock);
    ::_exit(starved == 0 && again.size() == 1 && again[0].id == "one" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Times past 2262 do not fit in 64 bits of nanoseconds; a record changed in place from one such
// time to another is still read anew.
TEST_F(LaunchRecords, ARecordChangedInPlaceFarInTheFutureIsReadAgain) {
  const auto date = [](const fs::path& path, int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const fs::path file = record("x.json", R"({"v":1})");
  date(file, 10'413'792'000);  // 2300-01-01
  EXPECT_EQ(read_launch_record(data.path(), "x"), parsed(R"({"v":1})"));
  {
    std::ofstream same_file(file, std::ios::in | std::ios::out);
    same_file << R"({"v":2})";
  }
  date(file, 13'569'465'600);  // 2400-01-01
  struct stat facts {};
  ASSERT_EQ(::stat(file.c_str(), &facts), 0);
  ASSERT_EQ(facts.st_mtim.tv_sec, 13'569'465'600) << "the file system keeps no such time";
  EXPECT_EQ(read_launch_record(data.path(), "x"), parsed(R"({"v":2})"));
}

TEST_F(LaunchRecords, WorkflowIndexKeepsValidIdsOnly) {
  const fs::path index = workflow_launch_path(data.path(), "flow");
  EXPECT_EQ(index, data.path() / "launches" / "by-workflow" / "flow.json");
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> ids;
  };
  const Case cases[] = {
      {R"(["a","b_c","d"])", std::vector<std::string>{"a", "d"}},
      {"[\"a\"] \n", std::vector<std::string>{"a"}},
      {R"(["a",1])", std::nullopt},
      {R"(["a"]x)", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_private_file(index.string(), c.text).ok());
    EXPECT_EQ(read_workflow_launch(data.path(), "flow"), c.ids) << c.text;
  }
}

}  // namespace
}  // namespace lanternwick
