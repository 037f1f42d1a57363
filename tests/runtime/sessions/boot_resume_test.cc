// Continuing sessions after a restart, from hand-written records of the boot before: the ledger
// "boot-live.json", launch records and transcripts in agent homes of a temporary data folder.
// The boot is a chosen time ten minutes ago, so every record lies in the past. Without the tool
// on the path a chosen session fails with "no_cli", which shows the choice without starting
// anything; with it, the recording "claude" stand-in runs under a real session host.
#include "runtime/sessions/boot_resume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/boot_resume_log.h"
#include "core/sessions/launch_records.h"
#include "tests/support/build_paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_runs.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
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

// What the journal says, one "phase/outcome session" word per line.
std::vector<std::string> journal_words(const fs::path& data) {
  std::vector<std::string> words;
  for (const json::Value& line : read_boot_resume_log(data)) {
    std::string word = text_at(line, "phase") == "intent" ? "intent" : text_at(line, "outcome");
    if (line.find("reason") != nullptr) word += "(" + text_at(line, "reason") + ")";
    words.push_back(word + " " + text_at(line, "session"));
  }
  return words;
}

class BootResume : public ::testing::Test {
 protected:
  BootResume() { set_data(dir_ / "data"); }

  void set_data(const fs::path& data) {
    data_ = data;
    fs::create_directories(data_);
    EXPECT_TRUE(write_private_file((data_ / "disk.json").string(), R"({"floor_gb":0})").ok());
  }

  // Session `id` ran under launch "L-<id>" in the boot before, its last turn 400 s before the
  // restart and its transcript written `written_before` seconds before it; `change` edits the
  // launch record.
  void cut_off(const std::string& id, int64_t written_before = 90,
               const std::function<void(json::Value&)>& change = nullptr) {
    const fs::path folder = dir_ / ("w-" + id);
    fs::create_directories(folder);
    std::string project = folder.string();
    for (char& c : project) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    const fs::path transcript = data_ / "homes" / id / "projects" / project / (id + ".jsonl");
    fs::create_directories(transcript.parent_path());
    std::ofstream(transcript) << R"({"type":"user","message":{"role":"user","content":"go on"}})" << "\n";
    // Dated at that very second, so a case at a boundary never slides by one across a tick.
    fs::last_write_time(transcript, fs::file_time_type::clock::from_sys(
                                        std::chrono::system_clock::from_time_t(boot_ - written_before)));
    json::Value record = parse(R"({"launch_id":"L-)" + id + R"(","provider":"claude","provider_session_id":")" + id +
                               R"(","launched_at":)" + std::to_string(boot_ - 3000) + R"(,"last_turn_at":)" +
                               std::to_string(boot_ - 400) + R"(,"home_dir":"homes/)" + id +
                               R"(","working_directory":")" + folder.string() + R"("})");
    if (change) change(record);
    ASSERT_TRUE(write_launch_record(data_, "L-" + id, record).ok());
    ledger_.sessions.push_back({id, "L-" + id});
    save_boot_live(data_, ledger_);
  }

  json::Value pass() { return resume_after_boot(data_, boot_, boot_ + 600); }

  TempDir dir_;
  fs::path data_;
  const int64_t boot_ = wall_now() - 600;
  BootLedger ledger_{boot_ - 100, boot_ - 60, {}, std::nullopt};
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::ScopedEnv registry_{"LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry" / "registry.json").string()};
  testing::ScopedEnv path_{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"};
  testing::ScopedEnv terminal_{"LANTERNWICK_TERMINAL", "/bin/true"};
};

TEST_F(BootResume, NothingHappensWithoutALedgerOfAnEarlierBootOrTooLongAfterTheBoot) {
  EXPECT_EQ(json::write_value(pass()), R"({"continued":[],"reason":"no_earlier_boot"})");
  ledger_.boot = boot_;
  cut_off("S");
  EXPECT_EQ(json::write_value(pass()), R"({"continued":[],"reason":"no_earlier_boot"})");
  EXPECT_FALSE(fs::exists(data_ / kBootResumeLogFile));

  ledger_.boot = boot_ - 100;
  save_boot_live(data_, ledger_);
  EXPECT_EQ(json::write_value(resume_after_boot(data_, boot_, boot_ + 21601)),
            R"({"continued":[],"reason":"too_late"})");
  EXPECT_EQ(json::write_value(resume_after_boot(data_, boot_, boot_ + 21602)),
            R"({"continued":[],"reason":"too_late"})");
  ASSERT_EQ(read_boot_resume_log(data_).size(), 1u);  // one line for the boot
  EXPECT_EQ(json::write_value(read_boot_resume_log(data_)[0]),
            R"({"at":)" + std::to_string(boot_ + 21601) + R"(,"boot":)" + std::to_string(boot_) +
                R"(,"outcome":"too_late","phase":"outcome"})");
  // Exactly six hours after the boot it still chooses.
  EXPECT_EQ(journal_words(data_).size(), 1u);
  fs::remove(data_ / kBootResumeLogFile);
  resume_after_boot(data_, boot_, boot_ + 21600);
  EXPECT_EQ(journal_words(data_), (std::vector<std::string>{"intent S", "failed(no_cli) S"}));
}

// Each case is one session of the boot before in a data folder of its own; chosen means its
// continuation was tried.
TEST_F(BootResume, ChoosesOnlySessionsTheRestartCutOffMidTurn) {
  auto set = [](const char* key, const std::string& value) {
    return [=](json::Value& r) { json::put_member(r, key, parse(value)); };
  };
  const int64_t b = boot_;
  const struct {
    const char* what;
    std::function<void(json::Value&)> change;
    int64_t written_before;
    bool stopped_long_ago;
    bool chosen;
    int64_t handled_before = 0;  // seconds before the boot another path handled it; 0: none did
  } cases[] = {
      {"as written", nullptr, 90, false, true},
      {"no provider counts as Claude Code", [](json::Value& r) { json::put_member(r, "provider", json::Value()); }, 90,
       false, true},
      {"another provider", set("provider", R"("codex")"), 90, false, false},
      {"exited on its own", set("ended", R"({"kind":"exited","exit_code":0,"at":)" + std::to_string(b - 30) + "}"), 90,
       false, false},
      {"terminated by the restart",
       set("ended", R"({"kind":"exited","exit_code":143,"at":)" + std::to_string(b - 30) + "}"), 90, false, true},
      {"terminated before the ledger's last look",
       set("ended", R"({"kind":"exited","exit_code":143,"at":)" + std::to_string(b - 61) + "}"), 90, false, false},
      {"continued already", set("continued_as", R"({"kind":"launch","id":"X"})"), 90, false, false},
      {"a continuation of another type says nothing", set("continued_as", R"("L-X")"), 90, false, true},
      {"an end of another type says nothing", set("ended", R"("exited")"), 90, false, true},
      {"for the task board", set("dispatch", R"({"workflow":"w"})"), 90, false, false},
      {"launched after the boot", set("launched_at", std::to_string(b + 1)), 90, false, false},
      {"another session id", set("provider_session_id", R"("other")"), 90, false, false},
      {"written 31 s after its last turn", set("last_turn_at", std::to_string(b - 121)), 90, false, true},
      {"written 30 s after its last turn", set("last_turn_at", std::to_string(b - 120)), 90, false, false},
      {"no turn and no launch time", [](json::Value& r) {
         json::put_member(r, "last_turn_at", json::Value());
         json::put_member(r, "launched_at", json::Value());
       }, 90, false, false},
      {"no launch time, a turn time", [](json::Value& r) { json::put_member(r, "launched_at", json::Value()); }, 90,
       false, true},
      {"no launch time, handled since the window opened",
       [](json::Value& r) { json::put_member(r, "launched_at", json::Value()); }, 90, false, false, 100},
      {"handled before its launch", nullptr, 90, false, true, 3001},
      {"handled after its launch", nullptr, 90, false, false, 2999},
      {"last written before the window", nullptr, 7201, false, false},
      {"last written after the ordered stop", nullptr, 90, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    set_data(dir_ / ("case" + std::to_string(n++)));
    ledger_.sessions.clear();
    ledger_.stopped_at = c.stopped_long_ago ? std::optional<int64_t>(b - 3000) : std::nullopt;
    cut_off("S", c.written_before, c.change);
    if (c.handled_before != 0) {
      const std::string line = R"({"session":"S","at":)" + std::to_string(b - c.handled_before) + "}\n";
      ASSERT_TRUE(write_private_file((data_ / "resumable.jsonl").string(), line).ok());
    }
    const json::Value report = pass();
    EXPECT_EQ(json::write_value(report), R"({"continued":[],"skipped":[]})") << c.what;
    const std::vector<std::string> expected =
        c.chosen ? std::vector<std::string>{"intent S", "failed(no_cli) S"} : std::vector<std::string>{};
    EXPECT_EQ(journal_words(data_), expected) << c.what;
  }
}

TEST_F(BootResume, FiveNewestAreTriedTheRestAreOverTheLimitAndARefusalStopsTheRest) {
  for (int i = 0; i < 7; ++i) cut_off("S" + std::to_string(i), 300 - i * 10);  // S6 written last
  EXPECT_EQ(json::write_value(pass()), R"({"continued":[],"skipped":["S1","S0"]})");
  std::vector<std::string> expected;
  for (int i = 6; i >= 2; --i) {
    expected.push_back("intent S" + std::to_string(i));
    expected.push_back("failed(no_cli) S" + std::to_string(i));
  }
  expected.push_back("over_limit S1");
  expected.push_back("over_limit S0");
  EXPECT_EQ(journal_words(data_), expected);

  // Below the disk floor nothing is tried: no intent lines, every one of the five skipped.
  set_data(dir_ / "full");
  ledger_.sessions.clear();
  for (int i = 0; i < 6; ++i) cut_off("S" + std::to_string(i), 300 - i * 10);
  ASSERT_TRUE(write_private_file((data_ / "disk.json").string(), R"({"floor_gb":1000000000})").ok());
  EXPECT_EQ(json::write_value(pass()), R"({"continued":[],"skipped":["S5","S4","S3","S2","S1","S0"]})");
  EXPECT_EQ(journal_words(data_), (std::vector<std::string>{"at_capacity S5", "at_capacity S4", "at_capacity S3",
                                                            "at_capacity S2", "at_capacity S1", "over_limit S0"}));
}

TEST_F(BootResume, AProtectedFolderIsTriedBelowTheDiskFloor) {
  cut_off("P");
  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json", R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"pm",)"
                                       R"("match":{"folders":[")" + (dir_ / "w-P").string() + R"("]}}]})");
  ASSERT_TRUE(write_private_file((data_ / "disk.json").string(), R"({"floor_gb":1000000000})").ok());
  pass();
  EXPECT_EQ(journal_words(data_), (std::vector<std::string>{"intent P", "failed(no_cli) P"}));
}

TEST_F(BootResume, AnIntentLeftByAnEarlierRunIsSettledAndItsSessionNeverTriedAgain) {
  cut_off("S");
  cut_off("T");
  append_boot_resume_line(data_, parse(R"({"at":1,"boot":)" + std::to_string(boot_) +
                                       R"(,"folder":"f","launch_id":"L-S","phase":"intent","session":"S"})"));
  pass();
  EXPECT_EQ(journal_words(data_),
            (std::vector<std::string>{"intent S", "interrupted S", "intent T", "failed(no_cli) T"}));
  const json::Value settled = read_boot_resume_log(data_)[1];
  EXPECT_EQ(text_at(settled, "folder"), "f");
  EXPECT_EQ(*json::integer_of(settled, "at"), boot_ + 600);
}

// The session comes back under a session host as itself, once; its old launch record says the
// reboot ended it and names the new launch.
TEST_F(BootResume, ACutOffSessionIsContinuedOnceUnderASessionHost) {
  testing::ScopedEnv path{"PATH", std::string(testing::kStandInsDir) + ":" +
                                      fs::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin"};
  cut_off("S");
  const json::Value report = pass();
  const json::Value* continued = report.find("continued");
  ASSERT_TRUE(continued != nullptr && continued->items().size() == 1u) << json::write_value(report);
  const std::string new_launch = text_at(continued->items()[0], "launch_id");
  EXPECT_EQ(json::write_value(report),
            R"({"continued":[{"launch_id":")" + new_launch + R"(","session":"S"}],"skipped":[]})");
  EXPECT_EQ(journal_words(data_), (std::vector<std::string>{"intent S", "continued S"}));
  EXPECT_EQ(text_at(read_boot_resume_log(data_)[1], "new_launch_id"), new_launch);

  const std::optional<json::Value> old = read_launch_record(data_, "L-S");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(json::write_value(*old->find("ended")), R"({"at":)" + std::to_string(boot_ + 600) + R"(,"kind":"reboot"})");
  EXPECT_EQ(json::write_value(*old->find("continued_as")), R"({"id":")" + new_launch + R"(","kind":"launch"})");
  const std::optional<json::Value> fresh = read_launch_record(data_, new_launch);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(text_at(*fresh, "provider_session_id"), "S");

  const testing::StandInRun run = testing::wait_for_stand_in_run(data_ / "stand-in-runs", 1);
  const std::string argv = json::write_value(*run.run.find("argv"));
  EXPECT_NE(argv.find(R"("--resume","S")"), std::string::npos) << argv;

  // A second pass of the same boot finds the session in the journal.
  EXPECT_EQ(json::write_value(pass()), R"({"continued":[],"skipped":[]})");
  EXPECT_EQ(journal_words(data_).size(), 2u);
}

TEST_F(BootResume, TheReportShowsTheSettingTheLastLookAndRecentOutcomes) {
  Result<json::Value> report = boot_resume_command(data_);
  ASSERT_TRUE(report.ok());
  json::Value shown = *report;
  json::put_member(shown, "boot_time", json::Value());
  EXPECT_EQ(json::write_value(shown), R"({"boot_time":null,"last_look":null,"max_per_boot":5,"recent":[],)"
                                      R"("settings":{"on":true},"supported":true,"window_minutes":120})");
  EXPECT_TRUE(report->find("boot_time")->is_integer());

  for (int i = 0; i < 25; ++i) {
    append_boot_resume_line(data_, parse(R"({"n":)" + std::to_string(i) + R"(,"phase":"outcome"})"));
    append_boot_resume_line(data_, parse(R"({"n":)" + std::to_string(i) + R"(,"phase":"intent"})"));
  }
  ASSERT_TRUE(save_boot_resume_setting(data_, false).ok());
  save_boot_live(data_, {7, 8, {{"S", "L"}}, 9});
  report = boot_resume_command(data_);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(json::write_value(*report->find("settings")), R"({"on":false})");
  EXPECT_EQ(json::write_value(*report->find("last_look")), R"({"at":8,"boot":7,"sessions":1,"stopped_at":9})");
  const json::Value::Items& recent = report->find("recent")->items();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(json::write_value(recent.front()), R"({"n":24,"phase":"outcome"})");
  EXPECT_EQ(json::write_value(recent.back()), R"({"n":5,"phase":"outcome"})");

  dir_.write("data/boot-resume.json", "{");
  EXPECT_EQ(boot_resume_command(data_).message(), boot_resume_message::kUnreadable);
}

// The tick's ledger: one record per launch (the first started), rewritten when the sessions
// change or half an hour passed, and never again once the service stops.
TEST_F(BootResume, TheLedgerFollowsTheLiveSessionsUntilTheServiceStops) {
  const int64_t now = wall_now();
  const json::Value sessions = parse(
      R"([{"agent":"claude-code","pid":20,"launch_id":"L1","started_at":5},)"
      R"({"agent":"claude-code","pid":10,"launch_id":"L1","started_at":6},)"
      R"({"agent":"claude-code","pid":30,"launch_id":"L2"},)"
      R"({"agent":"codex","pid":40,"launch_id":"L3"},)"
      R"({"agent":"claude-code","pid":50,"launch_id":"L4"}])");
  const std::vector<std::pair<std::string, uint32_t>> processes = {{"A", 20}, {"B", 10}, {"C", 30}, {"D", 40}};
  keep_boot_records(data_, now, boot_, sessions, processes);
  const std::string written = R"({"boot":)" + std::to_string(boot_) + R"(,"at":)" + std::to_string(now) +
                              R"(,"sessions":[{"session":"A","launch_id":"L1"},{"session":"C","launch_id":"L2"}],)"
                              R"("stopped_at":null})";
  EXPECT_EQ(TempDir::read(data_ / kBootLiveFile), written);
  keep_boot_records(data_, now + 1799, boot_, sessions, processes);
  EXPECT_EQ(TempDir::read(data_ / kBootLiveFile), written);
  keep_boot_records(data_, now + 1800, boot_, sessions, processes);
  EXPECT_EQ(read_boot_live(data_)->at, now + 1800);
  keep_boot_records(data_, now + 1801, boot_, sessions, {{"A", 20}});
  EXPECT_EQ(read_boot_live(data_)->sessions, (std::vector<BootSeen>{{"A", "L1"}}));
  // A ledger of any time is judged without overflowing its age: one from the far past is rewritten.
  ASSERT_TRUE(write_private_file((data_ / kBootLiveFile).string(),
                                 R"({"boot":)" + std::to_string(boot_) + R"(,"at":-9223372036854775808,)" +
                                     R"("sessions":[{"session":"A","launch_id":"L1"}],"stopped_at":null})")
                  .ok());
  keep_boot_records(data_, now + 1802, boot_, sessions, {{"A", 20}});
  EXPECT_EQ(read_boot_live(data_)->at, now + 1802);

  mark_boot_live_stopped(data_, boot_, now + 1900);
  EXPECT_EQ(read_boot_live(data_)->stopped_at, now + 1900);
  keep_boot_records(data_, now + 4000, boot_, sessions, processes);
  EXPECT_EQ(read_boot_live(data_)->stopped_at, now + 1900);
  // The stopped folder is the same however its path is written.
  keep_boot_records(data_.string() + "/", now + 4001, boot_, sessions, processes);
  EXPECT_EQ(read_boot_live(data_)->stopped_at, now + 1900);
}

}  // namespace
}  // namespace lanternwick
