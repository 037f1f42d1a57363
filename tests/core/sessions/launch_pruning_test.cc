#include "core/sessions/launch_pruning.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/text.h"
#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kDay = 86'400;

// A run home's name as a busy launch makes it: the home's name, ".run-" and 12 hexadecimal digits.
std::string run_name(uint64_t n) {
  char digits[13];
  std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(n));
  return std::string("claude-web.run-") + digits;
}

int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LaunchPruningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    home_ = tmp_.path() / "home";
    fs::create_directories(data_ / "launches");
    fs::create_directories(data_ / "homes");
    ASSERT_TRUE(log_.install(LogSettings{.folder = tmp_.path() / "logs"}));
  }
  // Sets the modification time `days` before the clock's present.
  void age(const fs::path& path, double days) {
    const auto when = std::chrono::system_clock::from_time_t(clock_now_) -
                      std::chrono::seconds(static_cast<int64_t>(days * kDay));
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
  }
  fs::path run_home(const std::string& name, const std::string& transcript) {
    const fs::path home = data_ / "homes" / name;
    fs::create_directories(home / "projects" / "p");
    std::ofstream(home / "projects" / "p" / "t.jsonl") << transcript;
    age(home / "projects" / "p" / "t.jsonl", 2);
    age(home, 2);
    return home;
  }
  void archive(const std::string& transcript) {
    fs::create_directories(home_ / "Backups" / "transcripts");
    std::ofstream(home_ / "Backups" / "transcripts" / "index-1.jsonl")
        << "{\"size\":" << transcript.size() << ",\"plain_sha\":\"" << ascii_upper(sha256_hex(transcript))
        << "\"}\r\n\nnot json\n";
  }
  static std::string ascii_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  bool prune(int64_t now) {
    PruneInputs inputs{clock_, [this](const char* name) -> std::optional<std::string> {
                         if (std::string_view(name) == "HOME") return home_.string();
                         return std::nullopt;
                       }, log_};
    return prune_launch_records(state_, data_, now, inputs);
  }
  std::string events() { return TempDir::read(tmp_.path() / "logs" / "lanternwick.log"); }

  TempDir tmp_;
  fs::path data_, home_;
  // Two days ahead of the real clock, so files written now are two days old and a live
  // ".session-pid" written now still names this running process.
  int64_t clock_now_ = real_now() + 2 * kDay;
  ManualClock clock_{clock_now_};
  EventLog log_{clock_};
  PruneState state_;
};

TEST_F(LaunchPruningTest, RemovesOldRecordsKeepsOtherNamesAndRunsOnceAnHour) {
  std::ofstream(data_ / "launches" / "abc-1.json") << "{}";
  std::ofstream(data_ / "launches" / "abc-2.json") << "{}";
  std::ofstream(data_ / "launches" / "my_notes.json") << "{}";
  age(data_ / "launches" / "abc-1.json", 91);
  age(data_ / "launches" / "abc-2.json", 89);
  age(data_ / "launches" / "my_notes.json", 400);
  fs::create_symlink(data_ / "launches" / "abc-2.json", data_ / "launches" / "abc-3.json");
  fs::create_directories(data_ / "launches" / "homeless");
  std::ofstream(data_ / "launches" / "homeless" / "abc-1") << "";
  std::ofstream(data_ / "launches" / "homeless" / "abc-2") << "";

  ASSERT_TRUE(prune(1000));
  EXPECT_FALSE(fs::exists(data_ / "launches" / "abc-1.json"));
  EXPECT_TRUE(fs::exists(data_ / "launches" / "abc-2.json"));
  EXPECT_TRUE(fs::exists(data_ / "launches" / "my_notes.json"));
  EXPECT_TRUE(fs::is_symlink(data_ / "launches" / "abc-3.json"));
  EXPECT_FALSE(fs::exists(data_ / "launches" / "homeless" / "abc-1"));
  EXPECT_TRUE(fs::exists(data_ / "launches" / "homeless" / "abc-2"));
  EXPECT_NE(events().find("\"count\":1,\"event\":\"launch_records_pruned\""), std::string::npos) << events();

  EXPECT_FALSE(prune(1000 + 3599));
  EXPECT_TRUE(prune(1000 + 3600));
}

// Dated past 2262 (2263, 2400), beyond what nanoseconds since 1970 hold in 64 bits: ahead of the
// clock, so it has no age and stays.
TEST_F(LaunchPruningTest, ARecordOrAHomeDatedPastTheNanosecondRangeStays) {
  auto date = [](const fs::path& path, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const fs::path home = data_ / "homes" / run_name(0xd1);
  fs::create_directories(home);
  for (const int64_t seconds : {int64_t{9'246'182'400}, int64_t{13'569'465'600}}) {
    const fs::path record = data_ / "launches" / ("abc-" + std::to_string(seconds) + ".json");
    std::ofstream(record) << "{}";
    date(record, seconds);
  }
  date(home, 13'569'465'600);
  std::ofstream(data_ / "launches" / "abc-old.json") << "{}";
  age(data_ / "launches" / "abc-old.json", 91);

  ASSERT_TRUE(prune(1000));
  EXPECT_FALSE(fs::exists(data_ / "launches" / "abc-old.json"));
  EXPECT_TRUE(fs::exists(data_ / "launches" / "abc-9246182400.json"));
  EXPECT_TRUE(fs::exists(data_ / "launches" / "abc-13569465600.json"));
  EXPECT_TRUE(fs::exists(home));
}

TEST_F(LaunchPruningTest, RemovesOnlyRunHomesWhoseTranscriptsAreArchivedAndFree) {
  archive("archived transcript");
  const fs::path archived = run_home(run_name(0xa1), "archived transcript");
  const fs::path unarchived = run_home(run_name(0xa2), "something else");
  const fs::path live = run_home(run_name(0xa3), "archived transcript");
  {
    auto fd = open_private_new((live / ".session-pid").string());
    ASSERT_TRUE(fd.ok());
    const std::string pid = std::to_string(getpid());
    ASSERT_TRUE(write_all(fd->get(), pid));
  }
  age(live / ".session-pid", 2);
  // A named pipe among the transcripts is never opened for hashing.
  const fs::path piped = run_home(run_name(0xa4), "archived transcript");
  ASSERT_EQ(::mkfifo((piped / "projects" / "p" / "pipe.jsonl").c_str(), 0600), 0);
  age(piped, 2);

  ASSERT_TRUE(prune(1000));
  EXPECT_FALSE(fs::exists(archived));
  EXPECT_TRUE(fs::exists(unarchived));
  EXPECT_TRUE(fs::exists(piped));
  EXPECT_TRUE(fs::exists(live));
  const std::string log = events();
  EXPECT_NE(log.find("\"count\":1,\"event\":\"run_homes_pruned\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"count\":2,\"event\":\"run_homes_kept\",\"reason\":\"not_archived\""), std::string::npos) << log;
  // Nothing is left beside the homes from the removal.
  for (const auto& entry : fs::directory_iterator(data_ / "homes")) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("claude-web.run-")) << entry.path();
  }
}

// The archive's index is read a chunk at a time within its bound: an entry too long is passed over
// and the reading goes on after it, and an entry past the bound counts as not archived.
TEST_F(LaunchPruningTest, TheArchiveIndexIsReadWithinItsBoundPastAnEntryTooLong) {
  const fs::path archive = home_ / "Backups" / "transcripts";
  fs::create_directories(archive);
  auto entry = [](const std::string& transcript, const std::string& more) {
    return "{\"size\":" + std::to_string(transcript.size()) + ",\"plain_sha\":\"" + sha256_hex(transcript) + "\"" +
           more + "}\n";
  };
  std::ofstream(archive / "index-1.jsonl") << entry("too long", ",\"note\":\"" + std::string(5000, 'n') + "\"")
                                           << entry("after it", "");
  {
    std::ofstream past(archive / "index-2.jsonl");
    past.seekp(static_cast<std::streamoff>(kArchiveIndexLimit));  // a hole of zero bytes first
    past << "\n" << entry("past the bound", "");
  }
  const fs::path too_long = run_home(run_name(0xb1), "too long");
  const fs::path after = run_home(run_name(0xb2), "after it");
  const fs::path past = run_home(run_name(0xb3), "past the bound");
  ASSERT_TRUE(prune(1000));
  EXPECT_TRUE(fs::exists(too_long));
  EXPECT_FALSE(fs::exists(after));
  EXPECT_TRUE(fs::exists(past));
  EXPECT_NE(events().find("\"count\":2,\"event\":\"run_homes_kept\",\"reason\":\"not_archived\""), std::string::npos)
      << events();
}

TEST_F(LaunchPruningTest, WithoutAnArchiveHomesWithTranscriptsStay) {
  const fs::path kept = run_home(run_name(0xc1), "text");
  const fs::path empty = data_ / "homes" / run_name(0xc2);
  fs::create_directories(empty);
  age(empty, 2);
  ASSERT_TRUE(prune(1000));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_NE(events().find("\"reason\":\"no_archive\""), std::string::npos) << events();
}

// A run home is the sibling a busy launch takes: its home's name, ".run-" and 12 lower-case
// hexadecimal digits, in "runtimes" or "homes". The home itself and any other name stay.
TEST_F(LaunchPruningTest, ARunHomeIsItsHomesNameWithARunSuffix) {
  fs::create_directories(data_ / "runtimes");
  const std::vector<std::pair<fs::path, bool>> cases = {
      {data_ / "runtimes" / "claude-web.run-478ef31cdf2c", true},
      {data_ / "homes" / "8f14e45f-ceea-4e7a-9a3b-1c2d3e4f5a6b.run-0123456789ab", true},
      {data_ / "runtimes" / "claude-web", false},
      {data_ / "runtimes" / "claude-web.run-478ef31cdf2", false},
      {data_ / "runtimes" / "claude-web.run-478ef31cdf2c0", false},
      {data_ / "runtimes" / "claude-web.run-478EF31CDF2C", false},
      {data_ / "runtimes" / "claude-web.run-478ef31cdf2g", false},
  };
  for (const auto& [home, pruned] : cases) {
    fs::create_directories(home);
    age(home, 2);
  }
  ASSERT_TRUE(prune(1000));
  for (const auto& [home, pruned] : cases) EXPECT_EQ(fs::exists(home), !pruned) << home;
}

TEST_F(LaunchPruningTest, DispatchHomesGoByAgeAndRecordButATargetsNewestAndAFolderStay) {
  const fs::path dispatch = data_ / "remote-dispatch";
  auto home = [&](const std::string& id, const std::string& target, double days, bool ended) {
    const fs::path folder = dispatch / id;
    fs::create_directories(folder);
    EXPECT_TRUE(write_private_file((folder / ".session.json").string(),
                                   R"({"dispatch":{"target":")" + target + R"("}})")
                    .ok());
    age(folder / ".session.json", days);
    auto record = json::read_strict(ended ? R"({"ended":5})" : R"({"ended":null})");
    EXPECT_TRUE(write_launch_record(data_, id, *record).ok());
    return folder;
  };
  const fs::path newer = home("d-newer", "box", 3, true);
  const fs::path older = home("d-older", "box", 8, true);
  const fs::path running = home("d-running", "other", 3, false);
  home("d-running-newest", "other", 2.5, false);
  const fs::path old_running = home("d-old-running", "other", 8, false);
  const fs::path holds_folder = home("d-folder", "other", 9, true);
  fs::create_directories(holds_folder / "sub");

  ASSERT_TRUE(prune(1000));
  EXPECT_TRUE(fs::exists(newer)) << "its target's newest";
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(running)) << "a running launch keeps its home seven days";
  EXPECT_FALSE(fs::exists(old_running));
  EXPECT_TRUE(fs::exists(holds_folder));
  EXPECT_NE(events().find("\"count\":2,\"event\":\"remote_dispatch_homes_pruned\""), std::string::npos) << events();
}

// A home dated ahead has an age of 0: it is its target's newest and stays, and an older home of
// the same target is no longer the newest.
TEST_F(LaunchPruningTest, ADispatchHomeDatedAheadIsItsTargetsNewest) {
  const fs::path dispatch = data_ / "remote-dispatch";
  for (const auto& [id, days] : {std::pair{"d-ahead", -1.0}, std::pair{"d-old", 8.0}}) {
    const fs::path folder = dispatch / id;
    fs::create_directories(folder);
    ASSERT_TRUE(write_private_file((folder / ".session.json").string(), R"({"dispatch":{"target":"box"}})").ok());
    age(folder / ".session.json", days);
    ASSERT_TRUE(write_launch_record(data_, id, *json::read_strict(R"({"ended":5})")).ok());
  }

  ASSERT_TRUE(prune(1000));
  EXPECT_TRUE(fs::exists(dispatch / "d-ahead"));
  EXPECT_FALSE(fs::exists(dispatch / "d-old"));
}

}  // namespace
}  // namespace lanternwick
