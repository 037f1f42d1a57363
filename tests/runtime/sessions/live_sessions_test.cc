#include "runtime/sessions/live_sessions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;

std::string host_word(uint32_t pid) { return "host-" + std::to_string(pid); }

class LiveRegistry : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "live-sessions.json"; }
  std::string text() const { return testing::TempDir::read(file()); }
  uint64_t inode() const {
    struct stat facts {};
    return ::stat(file().c_str(), &facts) == 0 ? facts.st_ino : 0;
  }
  FoundSession found(std::string id, uint32_t pid, std::string cwd = "/w", std::string config = "/h/.claude") {
    return {std::move(id), std::move(config), std::move(cwd), "interactive", pid};
  }
  void update(std::vector<FoundSession> sessions, int64_t now = kNow) {
    facts_.found = std::move(sessions);
    update_live_sessions(dir_.path(), facts_, now, host_word);
  }

  testing::TempDir dir_;
  LiveSessionFacts facts_;
};

TEST_F(LiveRegistry, FirstUpdateWritesAndASteadyOneDoesNot) {
  update({});
  EXPECT_EQ(text(), R"({"version":1,"sessions":{}})");
  const uint64_t before = inode();
  update({});
  EXPECT_EQ(inode(), before);
}

TEST_F(LiveRegistry, OneEntryPerSessionUnderTheLowerOrHeldPid) {
  update({found("S1", 812), found("S1", 95)});
  const LiveSessions once = read_live_sessions_file(dir_.path());
  ASSERT_EQ(once.sessions.size(), 1u);
  EXPECT_EQ(once.sessions.at("S1").pid, 95u);
  EXPECT_EQ(once.sessions.at("S1").host, "host-95");
  EXPECT_EQ(text(), R"({"version":1,"sessions":{"S1":{"config":"/h/.claude","cwd":"/w","host":"host-95","pid":95,)"
                    R"("first_seen":1800000000,"last_seen":1800000000,"kind":"interactive"}}})");
  // The registry's own pid wins over a lower one.
  update({found("S2", 812)});
  update({found("S2", 95), found("S2", 812)});
  EXPECT_EQ(read_live_sessions_file(dir_.path()).sessions.at("S2").pid, 812u);
}

TEST_F(LiveRegistry, IgnoresWhatIsNotAnInteractiveSession) {
  update({found("S1", 5)});
  FoundSession other_kind = found("S1", 5);
  other_kind.kind = "sdk";
  update({other_kind, found("a/b", 6), found("a.b", 7), found("S3", 8, "relative"), found("S4", 9, "")});
  const LiveSessions registry = read_live_sessions_file(dir_.path());
  ASSERT_EQ(registry.sessions.size(), 1u);
  EXPECT_EQ(registry.sessions.at("S1").ended, "watched");  // no longer found
}

TEST_F(LiveRegistry, LastSeenAdvancesInBatches) {
  update({found("S1", 5)});
  const uint64_t written = inode();
  update({found("S1", 5)}, kNow + 3599);
  EXPECT_EQ(inode(), written);
  update({found("S1", 5)}, kNow + 3600);
  EXPECT_EQ(read_live_sessions_file(dir_.path()).sessions.at("S1").last_seen, kNow + 3600);
}

TEST_F(LiveRegistry, EndsByBootOrWatchAndAgesOut) {
  update({found("early", 5), found("late", 6)});
  update({found("late", 6)}, kNow + 10);
  facts_.boot_time = kNow + 100;
  update({}, kNow + 200);
  const LiveSessions registry = read_live_sessions_file(dir_.path());
  EXPECT_EQ(registry.sessions.at("early").ended, "watched");
  EXPECT_EQ(registry.sessions.at("early").ended_at, kNow + 10);
  EXPECT_EQ(registry.sessions.at("late").ended, "boot");
  EXPECT_EQ(registry.sessions.at("late").ended_at, kNow + 100);
  // Found again under another pid: a new host, the old first sighting.
  update({found("late", 7)}, kNow + 300);
  const LiveSession again = read_live_sessions_file(dir_.path()).sessions.at("late");
  EXPECT_EQ(again.host, "host-7");
  EXPECT_EQ(again.first_seen, kNow);
  EXPECT_FALSE(again.ended);
  // Seven days after "last_seen" an entry goes; exactly seven days it stays.
  update({found("late", 7)}, kNow + 604800);
  EXPECT_TRUE(read_live_sessions_file(dir_.path()).sessions.contains("early"));
  update({found("late", 7)}, kNow + 604801);
  EXPECT_FALSE(read_live_sessions_file(dir_.path()).sessions.contains("early"));
}

TEST_F(LiveRegistry, OwnSignInOffKeepsOtherFoldersAsTheyAre) {
  const std::string data = dir_.path().string();
  update({found("mine", 5, "/w", data + "/homes/a"), found("theirs", 6, "/w", data + "2/homes/a")});
  facts_.own_sign_in_off = true;
  update({}, kNow + 10);
  const LiveSessions registry = read_live_sessions_file(dir_.path());
  EXPECT_EQ(registry.sessions.at("mine").ended, "watched");
  // A folder beside the data folder whose name only begins the same is not inside it.
  EXPECT_FALSE(registry.sessions.at("theirs").ended);
}

TEST_F(LiveRegistry, OversizedFileReadsAsEmpty) {
  dir_.write("live-sessions.json", std::string(1048577, ' '));
  ::chmod(file().c_str(), 0600);
  EXPECT_FALSE(read_live_sessions_file(dir_.path()).read);
  update({});
  EXPECT_EQ(text(), R"({"version":1,"sessions":{}})");
}

}  // namespace
}  // namespace lanternwick
