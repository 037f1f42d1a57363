#include "core/sessions/restart_waves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

WaveEntry entry(std::string session, std::string state) {
  WaveEntry e;
  e.session = std::move(session);
  e.pid = 4242;
  e.config = "/h/.claude";
  e.cwd = "/w";
  e.state = std::move(state);
  return e;
}

RestartWave wave(std::string id, int64_t at, std::vector<WaveEntry> sessions) {
  RestartWave w;
  w.id = std::move(id);
  w.reason = "token_rotated";
  w.at = at;
  w.digest = plan_digest(sessions, {}, std::nullopt);
  w.sessions = std::move(sessions);
  return w;
}

TEST(RestartWaves, WritesInRecordOrderAndReadsBack) {
  testing::TempDir data;
  RestartWave w = wave("6f1c-a2", 1800000000, {entry("S1", "ending")});
  w.sessions[0].launch_id = "L1";
  w.sessions[0].ended_at = 1800000050;
  w.skipped = {{"S2", "/x", "busy"}};
  ASSERT_TRUE(restart_wave_record(data.path(), w).ok());
  const std::string text = testing::TempDir::read(restart_wave_path(data.path(), "6f1c-a2"));
  EXPECT_EQ(text, R"({"id":"6f1c-a2","reason":"token_rotated","at":1800000000,"digest":")" + w.digest +
                      R"(","caller":null,"sessions":[{"session":"S1","pid":4242,"config":"/h/.claude","cwd":"/w",)"
                      R"("launch_id":"L1","in_place":false,"caller":false,"state":"ending","reason":null,)"
                      R"("ended_at":1800000050,"back_at":null}],"skipped":[{"session":"S2","cwd":"/x","reason":"busy"}],)"
                      R"("done_at":null})");
  EXPECT_EQ(read_restart_wave(restart_wave_path(data.path(), "6f1c-a2")), w);
}

TEST(RestartWaves, RefusesBadIdsAndTextsWithoutWriting) {
  testing::TempDir data;
  for (const std::string& id : {std::string(65, 'a'), std::string("a_b"), std::string("a/b"), std::string()}) {
    auto written = restart_wave_record(data.path(), wave(id, 1, {}));
    ASSERT_FALSE(written.ok()) << id;
    EXPECT_EQ(written.error().message, "The restart wave could not be saved.");
  }
  RestartWave bad_path = wave("w1", 1, {entry("S1", "pending")});
  bad_path.sessions[0].config = "/h/\xff";
  EXPECT_FALSE(restart_wave_record(data.path(), bad_path).ok());
  EXPECT_FALSE(fs::exists(data / "restarts"));
  EXPECT_TRUE(restart_wave_record(data.path(), wave(std::string(64, 'a'), 1, {})).ok());
}

TEST(RestartWaves, EntryReaderTakesObjectsOrArraysAndRefusesGaps) {
  auto read = [](const std::string& text) { return restart_wave_entries(*json::read_strict(text)); };
  const std::string common = R"("session":"S","pid":7,"config":"/c","cwd":"/w","in_place":true,"caller":false)";
  const auto with_null = read("[{" + common + R"(,"state":"back","launch_id":null,"extra":1}])");
  const auto without = read("[{" + common + R"(,"state":"back"}])");
  ASSERT_TRUE(with_null && without);
  EXPECT_EQ(*with_null, *without);
  EXPECT_FALSE(with_null->front().launch_id);
  const auto as_array = read(R"([["S",7,"/c","/w",null,true,false,"back",null,null,null]])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(*as_array, *without);

  for (const std::string& broken : {"[{" + common + "}]",                                  // no state
                                    "[{" + common + R"(,"state":"back","state":"back"}])",  // repeated key
                                    "[{" + common + R"(,"state":"back","ended_at":1.5}])",
                                    std::string(R"([["S",7,"/c","/w",null,true,false,"back"]])"),
                                    std::string(R"([["S",7,"/c","/w",null,true,false,"back",null,null,null,1]])"),
                                    std::string(R"([{"session":"S","pid":-1}])")}) {
    EXPECT_FALSE(read(broken)) << broken;
  }
}

// A passed-over session is an object of its three texts; anything else makes the list unreadable.
TEST(RestartWaves, SkippedReaderTakesObjectsOfThreeTexts) {
  testing::TempDir data;
  auto read = [&](const std::string& skipped) -> std::optional<std::vector<WaveSkip>> {
    const fs::path file = data / "restarts" / "w1.json";
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(write_private_file(file.string(), R"({"id":"w1","reason":"r","at":1,"digest":"d","caller":null,)"
                                                  R"("sessions":[],"skipped":)" + skipped + R"(,"done_at":null})")
                    .ok());
    std::optional<RestartWave> wave = read_restart_wave(file);
    if (!wave) return std::nullopt;
    return wave->skipped;
  };
  const std::vector<WaveSkip> expected = {{"S2", "/x", "busy"}};
  EXPECT_EQ(read(R"([{"session":"S2","cwd":"/x","reason":"busy","at":5}])"), expected);
  // A member the record does not know is dropped however often it comes.
  EXPECT_EQ(read(R"([{"at":5,"session":"S2","at":6,"cwd":"/x","reason":"busy"}])"), expected);
  EXPECT_EQ(read("[]"), std::vector<WaveSkip>{});
  for (const std::string& broken : {R"([{"session":"S2","reason":"busy"}])", R"([["S2","/x","busy"]])", R"([["S2","/x"]])",
                                    R"([["S2","/x","busy","more"]])", R"([{"session":"S2","cwd":"/x","reason":3}])",
                                    R"([{"session":"S2","cwd":"/x","cwd":"/y","reason":"busy"}])", R"(["S2"])",
                                    R"({"session":"S2"})"}) {
    EXPECT_FALSE(read(broken)) << broken;
  }
}

TEST(RestartWaves, DigestIgnoresOrderButNotReasonsOrCaller) {
  const std::vector<WaveEntry> ab = {entry("A", "pending"), entry("B", "pending")};
  const std::vector<WaveEntry> ba = {entry("B", "pending"), entry("A", "pending")};
  const std::vector<WaveSkip> skips = {{"C", "/c", "busy"}, {"D", "/d", "protected"}};
  const std::vector<WaveSkip> skips_swapped = {{"D", "/d", "protected"}, {"C", "/c", "busy"}};
  EXPECT_EQ(plan_digest(ab, skips, "A"), plan_digest(ba, skips_swapped, "A"));
  EXPECT_NE(plan_digest(ab, skips, "A"), plan_digest(ab, {{"C", "/c", "other"}, {"D", "/d", "protected"}}, "A"));
  EXPECT_NE(plan_digest(ab, skips, "A"), plan_digest(ab, skips, "B"));
  // The lines sorted bytewise, then the caller line, empty without a caller.
  EXPECT_EQ(plan_digest(ba, {{"C", "/c", "busy"}}, std::nullopt), sha256_hex("A|restart|\nB|restart|\nC|skip|busy\ncaller|"));
}

TEST(RestartWaves, SessionsInMotionComeFromTheNewestUnfinishedWave) {
  testing::TempDir data;
  EXPECT_TRUE(wave_sessions_in_motion(data.path()).empty());
  RestartWave finished = wave("w-new", 300, {entry("S-done", "ending")});
  finished.done_at = 310;
  RestartWave older = wave("w-old", 100, {entry("S-old", "ending")});
  RestartWave newest = wave("w-mid", 200, {entry("S1", "ending"), entry("S2", "resuming"), entry("S3", "pending"),
                                           entry("S4", "back")});
  for (const RestartWave& w : {finished, older, newest}) ASSERT_TRUE(restart_wave_record(data.path(), w).ok());
  EXPECT_EQ(wave_sessions_in_motion(data.path()), (std::set<std::string>{"S1", "S2"}));
  // A broken record counts as none.
  ASSERT_TRUE(write_private_file((data / "restarts" / "w-zzz.json").string(), R"({"id":"w-zzz","at":900})").ok());
  EXPECT_EQ(wave_sessions_in_motion(data.path()), (std::set<std::string>{"S1", "S2"}));
}

TEST(RestartWaves, ScriptNamesNeverShareAFolder) {
  EXPECT_EQ(sanitize_session_id("ab-12"), "ab-12");
  EXPECT_EQ(sanitize_session_id("a/b:c"), "abc-" + sha256_hex("a/b:c").substr(0, 8));
  EXPECT_NE(sanitize_session_id("a:b"), sanitize_session_id("ab"));
  const fs::path data = "/d";
  EXPECT_EQ(resume_script_path(data, "w1", "a/b:c").string(),
            "/d/restarts/w1/" + sanitize_session_id("a/b:c") + "/resume.command");
  EXPECT_EQ(in_place_script_path(data, "w1", "ab").string(), "/d/restarts/w1-ab.command");
}

TEST(RestartWaves, ListingKeepsTheNewestWithinThirtyDaysAndDeletesTheRest) {
  testing::TempDir data;
  constexpr int64_t kNow = 1'800'000'000;
  ASSERT_TRUE(restart_wave_record(data.path(), wave("w-a", kNow - 10, {})).ok());
  ASSERT_TRUE(restart_wave_record(data.path(), wave("w-b", kNow - 10, {})).ok());
  ASSERT_TRUE(restart_wave_record(data.path(), wave("w-edge", kNow - 2'592'000, {})).ok());
  ASSERT_TRUE(restart_wave_record(data.path(), wave("w-old", kNow - 2'592'001, {entry("S:1", "back")})).ok());
  ASSERT_TRUE(restart_wave_record(data.path(), wave("w-ancient", std::numeric_limits<int64_t>::min(), {})).ok());
  const fs::path old_script = in_place_script_path(data.path(), "w-old", "S:1");
  const fs::path old_folder = resume_script_path(data.path(), "w-old", "S:1").parent_path();
  fs::create_directories(old_folder);
  data.write("restarts/w-old-" + sanitize_session_id("S:1") + ".command", "#!/bin/sh\n");
  data.write("restarts/bad id.json", "{}");
  data.write("restarts/w-broken.json", R"({"id":"w-broken"} trailing)");

  std::vector<std::string> ids;
  for (const RestartWave& w : restart_records(data.path(), kNow)) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w-b", "w-a", "w-edge"}));
  EXPECT_FALSE(fs::exists(restart_wave_path(data.path(), "w-old")));
  EXPECT_FALSE(fs::exists(restart_wave_path(data.path(), "w-ancient")));
  EXPECT_FALSE(fs::exists(old_script));
  EXPECT_FALSE(fs::exists(data / "restarts" / "w-old"));
  EXPECT_TRUE(fs::exists(data / "restarts" / "bad id.json"));
  EXPECT_TRUE(fs::exists(data / "restarts" / "w-broken.json"));
  EXPECT_FALSE(restart_wave_status(data.path(), "w-broken"));
  EXPECT_FALSE(restart_wave_status(data.path(), "bad id"));
}

// A record whose "id" is not its file's name is damaged: it reads as no wave and stays on disk, and
// its id never names what the listing deletes (an empty one would name the whole folder).
TEST(RestartWaves, ARecordNamingAnotherIdReadsAsNoWaveAndDeletesNothing) {
  testing::TempDir data;
  constexpr int64_t kNow = 1'800'000'000;
  ASSERT_TRUE(restart_wave_record(data.path(), wave("w-a", kNow - 10, {})).ok());
  const std::string old_record = R"(","reason":"r","at":1,"digest":"d","caller":null,"sessions":[],"skipped":[],"done_at":null})";
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{{"w-empty", ""}, {"w-twin", "w-a"}}) {
    ASSERT_TRUE(write_private_file((data / "restarts" / (name + ".json")).string(), R"({"id":")" + id + old_record).ok());
    EXPECT_FALSE(restart_wave_status(data.path(), name)) << name;
  }

  std::vector<std::string> ids;
  for (const RestartWave& w : restart_records(data.path(), kNow)) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w-a"}));
  EXPECT_TRUE(fs::exists(restart_wave_path(data.path(), "w-a")));
  for (const char* name : {"w-empty.json", "w-twin.json"}) EXPECT_TRUE(fs::exists(data / "restarts" / name)) << name;
}

TEST(RestartWaves, ListingKeepsAtMostTwoHundred) {
  testing::TempDir data;
  for (int i = 0; i < 203; ++i) ASSERT_TRUE(restart_wave_record(data.path(), wave("w" + std::to_string(i), 1000 + i, {})).ok());
  const std::vector<RestartWave> kept = restart_records(data.path(), 2000);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().id, "w202");
  EXPECT_EQ(kept.back().id, "w3");
  EXPECT_FALSE(fs::exists(restart_wave_path(data.path(), "w2")));
  EXPECT_TRUE(fs::exists(restart_wave_path(data.path(), "w3")));
}

TEST(RestartWaves, WaveLockIsExclusiveAndPrivate) {
  testing::TempDir data;
  // A folder an earlier build left open to others is closed again.
  fs::create_directories(data / "restarts");
  fs::permissions(data / "restarts", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  std::optional<UniqueFd> held = lock_waves(data.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(fs::status(data / "restarts").permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path lock = data / "restarts" / "waves.lock";
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  auto other = platform::open_file(lock.string(), options);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(platform::try_lock_exclusive(other->get()), platform::LockOutcome::would_block);
  held.reset();
  EXPECT_EQ(platform::try_lock_exclusive(other->get()), platform::LockOutcome::taken);
}

}  // namespace
}  // namespace lanternwick
