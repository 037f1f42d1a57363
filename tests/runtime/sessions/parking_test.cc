// Parking against real agent processes: the compiled stand-in copied as "claude", started through
// a shell that leaves it behind (so no terminal or test program hosts it), in agent homes of a
// temporary data folder. The person's own Claude folder and the protected-session registry point
// into the test's folder, so only the test's sessions are seen.
#include "runtime/sessions/parking.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "core/files/private_storage.h"
#include "core/records/store_file.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/session_journals.h"
#include "platform/process_facts.h"
#include "runtime/sessions/parking_tick.h"
#include "runtime/sessions/resume_session.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/detached_stand_in.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_runs.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

std::string text_at(const json::Value& object, const char* key) {
  const std::string* text = json::text_of(object, key);
  return text != nullptr ? *text : std::string();
}

class Parking : public ::testing::Test {
 protected:
  // Wakes start sessions, which the disk floor would refuse on a test machine short of space.
  Parking() { EXPECT_TRUE(write_private_file((data() / "disk.json").string(), R"({"floor_gb":0})").ok()); }

  fs::path data() const { return dir_ / "data"; }
  // Continues the session at the real time these tests' records are dated by.
  Result<json::Value> resume(const std::string& id, const ResumeOptions& options = {}) {
    const int64_t now = wall_now();
    return resume_session(data(), id, now, ManualClock(now), options);
  }

  // Starts stand-in session `id` in `folder` (home "data/homes/<id>"), idle for 16 minutes by its
  // status and its transcript; gives its pid.
  uint32_t idle_session(const std::string& id, const fs::path& folder, const std::string& extra_env = "") {
    const testing::DetachedStandIn stand_in =
        testing::start_detached_stand_in(dir_ / "bin", id, data() / "homes" / id, folder, extra_env);
    testing::write_stand_in_status(stand_in, id, folder, "idle", wall_now() - 16 * 60);
    fs::last_write_time(stand_in.transcript, fs::file_time_type::clock::now() - 16min);
    pids_.push_back(stand_in.pid);
    return stand_in.pid;
  }

  // Four sessions idle 16 minutes: A parkable, B in a protected folder, C writing to git, D with
  // the protection marker in its environment.
  void four_sessions() {
    ASSERT_TRUE(save_parking_settings(data(), {false, 15, {(dir_ / "keep").string()}}).ok());
    a_ = idle_session("A", dir_ / "a");
    idle_session("B", dir_ / "keep" / "b");
    fs::create_directories(dir_ / "c" / ".git");
    dir_.write("c/.git/index.lock", "");
    c_ = idle_session("C", dir_ / "c");
    idle_session("D", dir_ / "d", "ORVANE_SESSION_PROTECTED=1");
  }

  Result<json::Value> pass(bool dry_run) {
    ParkingWorld world;
    world.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return find_parking_candidates(data(), wall_now(), dry_run, world);
  }

  TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::ScopedEnv registry_{"LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry" / "registry.json").string()};
  // "claude" is the recording stand-in (its runs in "data/stand-in-runs"), "lanternwick" the tool.
  testing::ScopedEnv path_{"PATH", std::string(testing::kStandInsDir) + ":" + fs::path(testing::kToolPath).parent_path().string() +
                           ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  testing::ScopedEnv terminal_{"LANTERNWICK_TERMINAL", "/bin/true"};
  std::vector<uint32_t> pids_;
  uint32_t a_ = 0;
  uint32_t c_ = 0;
};

TEST_F(Parking, FreshReportAndSettingsThroughTheOperation) {
  Result<json::Value> report = run_parking(data(), {}, wall_now());
  ASSERT_TRUE(report.ok()) << report.message();
  json::Value shown = *report;
  ASSERT_TRUE(shown.find("disk") != nullptr && shown.find("disk")->is_object());
  json::put_member(shown, "disk", json::Value::object());
  EXPECT_EQ(json::write_value(shown), R"({"disk":{},"idle_minutes":30,"on":false,"parked":[],"protect_folders":[]})");

  ParkingRequest change;
  change.on = true;
  change.idle_minutes = 15;
  change.protect_folders = std::vector<std::string>{(dir_ / "keep").string()};
  ASSERT_TRUE(run_parking(data(), change, wall_now()).ok());
  const std::string saved = R"({"on":true,"idle_minutes":15,"protect_folders":[")" + (dir_ / "keep").string() + R"("]})";
  EXPECT_EQ(TempDir::read(data() / "parking.json"), saved);
  ParkingRequest too_short;
  too_short.idle_minutes = 10;
  EXPECT_EQ(run_parking(data(), too_short, wall_now()).message(), parking_message::kOutOfRange);
  EXPECT_EQ(TempDir::read(data() / "parking.json"), saved);
  ParkingRequest wake;
  wake.wake = "nope";
  EXPECT_EQ(run_parking(data(), wake, wall_now()).message(), parking_message::kNoParked);
}

// A damaged settings file is kept as it is: a change is refused with its own message and the
// report with the reader's, and nothing is written from the defaults.
TEST_F(Parking, ADamagedSettingsFileIsRefusedAndKept) {
  const auto said = [](const Result<json::Value>& r) { return r.ok() ? std::string("(answered)") : r.message(); };
  fs::create_directories(data());
  for (const std::string damaged : {R"({"on":true,"idle_minutes":)", R"({"on":true,"idle_minutes":5,"protect_folders":[]})"}) {
    dir_.write("data/parking.json", damaged);
    ParkingRequest change;
    change.on = false;
    EXPECT_EQ(said(run_parking(data(), change, wall_now())), parking_message::kUnreadableKept) << damaged;
    EXPECT_EQ(said(run_parking(data(), {}, wall_now())), parking_message::kUnreadable) << damaged;
    EXPECT_EQ(TempDir::read(data() / "parking.json"), damaged);
  }
}

TEST_F(Parking, DryRunLeavesProtectedAndGitWritingSessionsAndTouchesNothing) {
  four_sessions();
  Result<json::Value> report = pass(true);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(json::write_value(*report->find("left")), R"({"git_write":1,"protected":2})");
  const json::Value& candidates = *report->find("candidates");
  ASSERT_EQ(candidates.items().size(), 1u);
  EXPECT_EQ(text_at(candidates.items()[0], "session"), "A");
  EXPECT_TRUE(candidates.items()[0].find("rss_kb")->is_integer());
  EXPECT_EQ(json::write_value(*report->find("parked")),
            R"([{"folder":")" + (dir_ / "a").string() + R"(","pid":)" + std::to_string(a_) + R"(,"session":"A"}])");
  EXPECT_FALSE(fs::exists(data() / "parking.jsonl"));
  EXPECT_FALSE(fs::exists(data() / "resumable.jsonl"));
  EXPECT_TRUE(platform::process_start_time(a_).has_value());
}

// The store file is read for its snapshot alone: another member or no version, and the one-item
// array form, still place the session's folder in a layer.
TEST_F(Parking, TheStoreFileIsReadForItsSnapshotAlone) {
  ASSERT_TRUE(save_parking_settings(data(), {false, 15, {}}).ok());
  const fs::path folder = dir_ / "s";
  idle_session("S", folder);
  ASSERT_TRUE(write_private_file((data() / "balancing.json").string(), R"({"groups":["g"],"critical":["g"]})").ok());
  Snapshot snapshot;
  Project group;
  group.pool = "g";
  group.name = "G";
  group.folders = {folder.string()};
  snapshot.projects.push_back(group);
  Result<std::string> stored = store_file_text(snapshot);
  ASSERT_TRUE(stored.ok()) << stored.message();
  const std::string inner = json::write_value(*parse(*stored).find("snapshot"));
  for (const std::string& file : {R"({"snapshot":)" + inner + R"(,"note":1})", "[" + inner + "]"}) {
    ASSERT_TRUE(write_private_file((data() / "accounts.json").string(), file).ok());
    Result<json::Value> report = pass(true);
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(json::write_value(*report->find("left")), R"({"layer":1})") << file;
  }
}

// A subagent still writing keeps its session from parking, though the transcript itself is quiet.
TEST_F(Parking, ASessionWhoseSubagentWroteRecentlyIsLeftAsWritten) {
  ASSERT_TRUE(save_parking_settings(data(), {false, 15, {}}).ok());
  const fs::path folder = dir_ / "s";
  idle_session("S", folder);
  const fs::path transcript = *agent_transcript_path(data() / "homes" / "S", folder.string(), "S");
  fs::create_directories(transcript.parent_path() / "S" / "subagents");
  std::ofstream(transcript.parent_path() / "S" / "subagents" / "agent-1.jsonl") << "{}\n";
  Result<json::Value> report = pass(true);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(json::write_value(*report->find("left")), R"({"written":1})");
  EXPECT_EQ(json::write_value(*report->find("parked")), "[]");
}

TEST_F(Parking, ARealPassParksWritesAheadAndHonoursTheRegistry) {
  four_sessions();
  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json", R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"pm",)"
                                       R"("match":{"pids":[)" + std::to_string(c_) + "]}}]}");
  Result<json::Value> report = pass(false);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(json::write_value(*report->find("left")), R"({"protected":3})");
  EXPECT_EQ(json::write_value(*report->find("refused")),
            R"([{"folder":")" + (dir_ / "c").string() + R"(","refused":"protected m1","session":"C"}])");
  EXPECT_EQ(json::write_value(*report->find("parked")),
            R"([{"folder":")" + (dir_ / "a").string() + R"(","outcome":"parked","session":"A"}])");
  testing::wait_until_ended(static_cast<int>(a_));

  const std::vector<json::Value> log = read_parking_log(data());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(text_at(log[0], "phase"), "intent");
  EXPECT_EQ(text_at(log[1], "outcome"), "parked");
  EXPECT_EQ(text_at(log[1], "config"), (data() / "homes" / "A").string());
  const std::vector<json::Value> resumable = read_resumable_log(data(), 0);
  ASSERT_EQ(resumable.size(), 1u);
  EXPECT_EQ(text_at(resumable[0], "reason"), "parked");
  EXPECT_EQ(text_at(resumable[0], "cwd"), (dir_ / "a").string());

  const std::vector<json::Value> parked = list_parked_sessions(data(), wall_now());
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked_session_in_folder(data(), (dir_ / "a").string() + "/", wall_now()), "A");
}

// A member's expiry is judged by the clock when the registry is read, not by the time the pass
// began: a member that ran out in between protects nothing.
TEST_F(Parking, ARegistryMemberThatExpiredSinceThePassBeganProtectsNothing) {
  ASSERT_TRUE(save_parking_settings(data(), {false, 15, {}}).ok());
  idle_session("S", dir_ / "s");
  const int64_t began = wall_now();
  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json", R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"pm",)"
                                       R"("match":{"folders":[")" + (dir_ / "s").string() + R"("]},"expiresAt":")" +
                                       *format_unix_time(began + 50) + R"("}]})");
  const ManualClock at_the_load(began + 100);
  ParkingWorld world{&at_the_load};
  Result<json::Value> report = find_parking_candidates(data(), began, true, world);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(json::write_value(*report->find("refused")), "[]");
  EXPECT_EQ(json::write_value(*report->find("left")), "{}");
}

// Without the tool no host can run the session: the wake says so and the session stays parked.
TEST_F(Parking, AWakeWithoutTheToolNamesItAndLeavesTheSessionParked) {
  testing::ScopedEnv no_tool{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"};
  fs::create_directories(dir_ / "z");
  parking_log_locked(data(), parse(R"({"session":"Z","folder":")" + (dir_ / "z").string() +
                                   R"(","outcome":"parked","at":)" + std::to_string(wall_now()) + "}"));
  const int64_t now = wall_now();
  EXPECT_EQ(wake_parked_session(data(), "Z", "person", now, ManualClock(now)).message(), parking_message::kNoTool);
  EXPECT_EQ(read_parking_log(data()).size(), 1u);
  EXPECT_EQ(list_parked_sessions(data(), wall_now()).size(), 1u);
}

TEST_F(Parking, BoardPicksTheNewestParkedSessionOfTheFolderOnce) {
  const int64_t now = wall_now();
  const std::string p = (dir_ / "p").string();
  parking_log_locked(data(), parse(R"({"session":"S1","folder":")" + p + R"(","outcome":"parked","at":)" +
                                   std::to_string(now - 200) + "}"));
  parking_log_locked(data(), parse(R"({"session":"S2","folder":")" + p + R"(/","outcome":"parked","at":)" +
                                   std::to_string(now - 100) + "}"));
  parking_log_locked(data(), parse(R"({"session":"S3","folder":")" + p + R"(","outcome":"parked","at":)" +
                                   std::to_string(now - 604'800) + "}"));
  // A time of the log may be any 64-bit number: the earliest is as long past as a time can be.
  parking_log_locked(data(), parse(R"({"session":"S4","folder":")" + p + R"(","outcome":"parked","at":-9223372036854775808})"));
  EXPECT_EQ(list_parked_sessions(data(), now).size(), 2u) << "S3 was parked 7 days ago, S4 far longer ago";
  BoardPick pick = pick_board_session(data(), p, now);
  ASSERT_TRUE(std::holds_alternative<std::string>(pick));
  EXPECT_EQ(std::get<std::string>(pick), "S2");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(pick_board_session(data(), p + "/sub", now)));
  parking_log_locked(data(), parse(R"({"session":"S2","folder":")" + p + R"(","outcome":"woken","by":"board","at":)" +
                                   std::to_string(now - 599) + "}"));
  EXPECT_TRUE(std::holds_alternative<BoardBusy>(pick_board_session(data(), p, now)));
  pick = pick_board_session(data(), p, now + 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(pick));
  EXPECT_EQ(std::get<std::string>(pick), "S1");
}

// A status entry shows a live folder only while its session's running process is the entry's own
// pid: of two entries naming one session, the later one holds it.
TEST_F(Parking, BoardCountsALiveFolderOnlyForTheProcessHoldingItsSession) {
  const std::string p = (dir_ / "p").string();
  const testing::DetachedStandIn a =
      testing::start_detached_stand_in(dir_ / "bin", "A", data() / "homes" / "A", dir_ / "p" / "sub");
  pids_.push_back(a.pid);
  const testing::DetachedStandIn b = testing::start_detached_stand_in(dir_ / "bin", "B", data() / "homes" / "B", dir_ / "other");
  pids_.push_back(b.pid);
  // The person's own folder is read before the agent homes.
  testing::DetachedStandIn earlier = a;
  fs::create_directories(dir_ / "person" / ".claude" / "sessions");
  earlier.status = dir_ / "person" / ".claude" / "sessions" / "a.json";
  fs::remove(a.status);
  testing::write_stand_in_status(earlier, "S", dir_ / "p" / "sub", "idle", wall_now());
  testing::write_stand_in_status(b, "S", dir_ / "other", "idle", wall_now());
  parking_log_locked(data(), parse(R"({"session":"P","folder":")" + p + R"(","outcome":"parked","at":)" +
                                   std::to_string(wall_now() - 100) + "}"));
  BoardPick pick = pick_board_session(data(), p, wall_now());
  ASSERT_TRUE(std::holds_alternative<std::string>(pick));
  EXPECT_EQ(std::get<std::string>(pick), "P");
  testing::write_stand_in_status(b, "T", dir_ / "other", "idle", wall_now());
  EXPECT_TRUE(std::holds_alternative<BoardBusy>(pick_board_session(data(), p, wall_now())));
}

// An ended session known from the resumable log, with its folder and transcript.
void ended_session(const TempDir& dir, const fs::path& data, const std::string& id) {
  const fs::path folder = dir / ("w-" + id);
  fs::create_directories(folder);
  std::string project = folder.string();
  for (char& c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const fs::path home = data / "homes" / id;
  fs::create_directories(home / "projects" / project);
  std::ofstream(home / "projects" / project / (id + ".jsonl")) << "{}\n";
  append_resumable_log(data, parse(R"({"at":)" + std::to_string(wall_now()) + R"(,"config":")" + home.string() +
                                   R"(","cwd":")" + folder.string() + R"(","reason":"parked","session":")" + id + R"("})"));
}

TEST_F(Parking, ContinuingAnEndedSessionInANewWindowAndItsRefusals) {
  ended_session(dir_, data(), "E");
  const std::string folder = (dir_ / "w-E").string();
  Result<json::Value> continued = resume("E");
  ASSERT_TRUE(continued.ok()) << continued.message();
  EXPECT_EQ(json::write_value(*continued), R"({"continued":"E","folder":")" + folder + R"("})");
  const fs::path script = data() / "duty" / "continue-E.command";
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string text = TempDir::read(script);
  EXPECT_NE(text.find("--resume 'E'"), std::string::npos) << text;
  EXPECT_NE(text.find("export CLAUDE_CONFIG_DIR='" + (data() / "homes" / "E").string() + "'"), std::string::npos);
  // The window is on its way: a second continue within two minutes is refused.
  EXPECT_EQ(resume("E").message(), resume_message::kStillRunning);

  const struct {
    std::string id;
    const char* message;
  } refused[] = {{"a_b", resume_message::kNoRecord},
                 {std::string(65, 'a'), resume_message::kNoRecord},
                 {std::string(64, 'a'), resume_message::kNoRecord},
                 {"G", resume_message::kFolderGone},
                 {"H", resume_message::kHistoryGone}};
  ended_session(dir_, data(), "G");
  fs::remove_all(dir_ / "w-G");
  std::ofstream(dir_ / "w-G") << "now a file";
  ended_session(dir_, data(), "H");
  fs::remove_all(data() / "homes" / "H" / "projects");
  // A session host that holds the session (this test's own process stands in for it) still runs it.
  ended_session(dir_, data(), "K");
  ASSERT_TRUE(write_launch_record(data(), "L-K", parse(R"({"launch_id":"L-K","provider_session_id":"K"})")).ok());
  fs::create_directories(data() / "sessions");
  ASSERT_TRUE(write_private_file((data() / "sessions" / "L-K.json").string(),
                                 R"({"pid":)" + std::to_string(::getpid()) + "}")
                  .ok());
  const Result<json::Value> hosted = resume("K");
  ASSERT_FALSE(hosted.ok());
  EXPECT_EQ(hosted.message(), resume_message::kStillRunning);
  for (const auto& c : refused) EXPECT_EQ(resume(c.id).message(), c.message) << c.id;
}

TEST_F(Parking, AHostedContinueInPlaceRecordsItsLaunchAndOpensNoWindow) {
  ended_session(dir_, data(), "E");
  ResumeOptions options;
  options.in_place = true;
  Result<json::Value> plain = resume("E", options);
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_TRUE(plain->find("launch_id")->is_null());
  EXPECT_FALSE(fs::exists(data() / "resuming" / "E"));
  options.hosted = true;
  Result<json::Value> hosted = resume("E", options);
  ASSERT_TRUE(hosted.ok()) << hosted.message();
  const std::string launch_id = text_at(*hosted, "launch_id");
  ASSERT_EQ(launch_id.size(), 36u);
  EXPECT_NE(TempDir::read(text_at(*hosted, "script")).find("export LANTERNWICK_LAUNCH_ID='" + launch_id + "'"),
            std::string::npos);
  const std::string record = TempDir::read(data() / "launches" / (launch_id + ".json"));
  EXPECT_NE(record.find(R"("provider_session_id":"E")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("home_dir":"homes/E")"), std::string::npos) << record;
}

// The hosted continue builds the index of launches without a home from the launch records of the
// 90 days before the clock given: at a clock 200 days back, a run recorded 150 days before the real
// time is still in them.
TEST_F(Parking, AHostedContinueIndexesTheLaunchesOfTheClocksLastNinetyDays) {
  const ManualClock clock(wall_now() - 200 * 86'400);
  ended_session(dir_, data(), "E");
  ASSERT_TRUE(write_launch_record(data(), "L-old", parse(R"({"launch_id":"L-old","home_path":null})")).ok());
  fs::last_write_time(data() / "launches" / "L-old.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 150));
  ResumeOptions options;
  options.in_place = true;
  options.hosted = true;
  Result<json::Value> hosted = resume_session(data(), "E", clock.unix_now_secs(), clock, options);
  ASSERT_TRUE(hosted.ok()) << hosted.message();
  EXPECT_TRUE(fs::exists(data() / "launches" / "homeless" / "L-old"));
}

// Only a folder the registry's members name, or the built-in protected folder, wakes past the disk
// floor; a registry that cannot be trusted names no folder.
TEST_F(Parking, AWakePassesTheDiskFloorOnlyForAProtectedFolder) {
  ASSERT_TRUE(write_private_file((data() / "disk.json").string(), R"({"floor_gb":1000000000})").ok());
  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json", "{not json");
  const std::string plain = (dir_ / "u").string();
  const std::string builtin = (dir_ / "@orvane" / "desktop" / "ceo").string();
  for (const auto& [session, folder] : {std::pair<std::string, std::string>{"U", plain}, {"V", builtin}}) {
    parking_log_locked(data(), parse(R"({"session":")" + session + R"(","folder":")" + folder +
                                     R"(","outcome":"parked","at":)" + std::to_string(wall_now() - 60) + "}"));
  }
  auto wake = [&](const std::string& session) {
    ParkingRequest request;
    request.wake = session;
    return run_parking(data(), request, wall_now());
  };
  Result<json::Value> held = wake("U");
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.message().starts_with("This computer's disk has ")) << held.message();
  Result<json::Value> past = wake("V");  // no record of the session to resume, but past the floor
  ASSERT_FALSE(past.ok());
  EXPECT_FALSE(past.message().starts_with("This computer's disk has ")) << past.message();
  EXPECT_EQ(list_parked_sessions(data(), wall_now()).size(), 2u);
}

// A parked session wakes as itself under a session host, with the message that says why.
TEST_F(Parking, WakingAParkedSessionResumesItUnderAHost) {
  ASSERT_TRUE(save_parking_settings(data(), {false, 15, {}}).ok());
  a_ = idle_session("A", dir_ / "a");
  ASSERT_TRUE(pass(false).ok());
  testing::wait_until_ended(static_cast<int>(a_));
  // A wake by name looks at no folder given beside it.
  ParkingRequest named;
  named.wake = "nope";
  named.wake_folder = (dir_ / "a").string();
  EXPECT_EQ(run_parking(data(), named, wall_now()).message(), parking_message::kNoParked);
  EXPECT_EQ(list_parked_sessions(data(), wall_now()).size(), 1u);
  ParkingRequest wake;
  wake.wake = "A";
  Result<json::Value> woken = run_parking(data(), wake, wall_now());
  ASSERT_TRUE(woken.ok()) << woken.message();
  const std::string launch_id = text_at(*woken, "launch_id");
  EXPECT_EQ(json::write_value(*woken), R"({"by":"person","folder":")" + (dir_ / "a").string() + R"(","launch_id":")" +
                                           launch_id + R"(","woken":"A"})");
  EXPECT_EQ(text_at(read_parking_log(data()).back(), "outcome"), "woken");
  EXPECT_TRUE(list_parked_sessions(data(), wall_now()).empty());

  // The stand-in records the run the host started (written aside and renamed into place, so only a
  // finished record is read).
  const testing::StandInRun run = testing::wait_for_stand_in_run(data() / "stand-in-runs", 1);
  const json::Value& recorded = run.run;
  const std::string argv = json::write_value(*recorded.find("argv"));
  EXPECT_NE(argv.find(R"("--resume","A")"), std::string::npos) << argv;
  // Claude Code refuses its full-access flag under root: woken by root, it asks.
  EXPECT_EQ(argv.find(R"("--dangerously-skip-permissions")") != std::string::npos, ::geteuid() != 0) << argv;
  EXPECT_NE(argv.find("woke it on request"), std::string::npos) << argv;
  EXPECT_EQ(text_at(*recorded.find("env"), "CLAUDE_CONFIG_DIR"), (data() / "homes" / "A").string());
  EXPECT_EQ(text_at(*recorded.find("env"), "LANTERNWICK_LAUNCH_ID"), launch_id);
}

// The wake's answer gives the parked line's folder as the line holds it.
TEST_F(Parking, AWakeAnswersTheParkedLinesFolderAsItIs) {
  ASSERT_TRUE(save_parking_settings(data(), {false, 15, {}}).ok());
  a_ = idle_session("A", dir_ / "a");
  ASSERT_TRUE(pass(false).ok());
  testing::wait_until_ended(static_cast<int>(a_));
  parking_log_locked(data(), parse(R"({"session":"A","folder":5,"outcome":"parked","at":)" + std::to_string(wall_now()) + "}"));
  ParkingRequest wake;
  wake.wake = "A";
  Result<json::Value> woken = run_parking(data(), wake, wall_now());
  ASSERT_TRUE(woken.ok()) << woken.message();
  EXPECT_EQ(json::write_value(*woken->find("folder")), "5");
  testing::wait_for_stand_in_run(data() / "stand-in-runs", 1);
}

// The tick's parking turn: a cut-short parking of a session that no longer runs is settled as
// parked, and a parked session whose wake time has come wakes "by" "schedule"; wake times that
// are no whole number wake nothing.
TEST_F(Parking, TheTicksTurnSettlesCutShortParkingsAndWakesSessionsAtTheirTime) {
  const int64_t now = wall_now();
  ended_session(dir_, data(), "W");
  const std::string folder = (dir_ / "w-W").string();
  parking_log_locked(data(), parse(R"({"phase":"intent","session":"I","folder":"/i","at":1})"));
  parking_log_locked(data(), parse(R"({"phase":"intent","session":"J","at":2})"));
  parking_log_locked(data(), parse(R"({"session":"J","outcome":"parked","at":3})"));
  parking_log_locked(data(), parse(R"({"session":"W","folder":")" + folder + R"(","outcome":"parked","at":)" +
                                   std::to_string(now - 100) + R"(,"wake_at":)" + std::to_string(now) + "}"));
  parking_log_locked(data(), parse(R"({"session":"X","folder":")" + folder + R"(","outcome":"parked","at":)" +
                                   std::to_string(now - 100) + R"(,"wake_at":1.5})"));
  parking_log_locked(data(), parse(R"({"session":"Y","folder":")" + folder + R"(","outcome":"parked","at":)" +
                                   std::to_string(now - 100) + R"(,"wake_at":"100"})"));
  const size_t before = read_parking_log(data()).size();

  run_parking_turn(data(), now);  // parking is off: nothing
  EXPECT_EQ(read_parking_log(data()).size(), before);

  ASSERT_TRUE(save_parking_settings(data(), {true, 15, {}}).ok());
  run_parking_turn(data(), now);
  const std::vector<json::Value> log = read_parking_log(data());
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(json::write_value(log[before]), R"({"session":"I","folder":"/i","at":1,"outcome":"parked","settled":true})");
  EXPECT_EQ(text_at(log[before + 1], "session"), "W");
  EXPECT_EQ(text_at(log[before + 1], "outcome"), "woken");
  EXPECT_EQ(text_at(log[before + 1], "by"), "schedule");
  const std::vector<json::Value> parked = list_parked_sessions(data(), now);
  ASSERT_EQ(parked.size(), 2u);
  EXPECT_EQ(text_at(parked[0], "session"), "X");
  EXPECT_EQ(text_at(parked[1], "session"), "Y");

  // Settled once: another turn adds no second settling line.
  settle_interrupted_parkings(data());
  EXPECT_EQ(read_parking_log(data()).size(), before + 2);
}

}  // namespace
}  // namespace lanternwick
