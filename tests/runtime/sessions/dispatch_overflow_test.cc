// The overflow look and the choices of another machine against a real data folder, with the other
// machines' tools scripted behind the ssh runner.
#include "runtime/sessions/dispatch_overflow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/session_limit.h"
#include "runtime/handlers/capacity_handlers.h"
#include "runtime/operations/operation_json.h"
#include "runtime/sessions/dispatch_admission.h"
#include "core/programs/remote_command.h"
#include "core/programs/remote_repository.h"
#include "core/programs/repository_folders.h"
#include "core/remote/remote_usage.h"
#include "runtime/sessions/overflow_choice.h"
#include "runtime/sessions/remote_refusals.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_machines.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

class Overflow : public StoreTest {
 protected:
  Overflow() {
    (void)process_log_folder();
    open();
    // The shared disk's own room must not decide: no floor.
    dir_.write("disk.json", R"({"floor_gb":0})");
    dir_.write(kOverflowMachinesFile, R"({"machines":["M1","-bad","M2"]})");
    forget_overflow_look(dir_.path());
    machines_.answers["M1 --json capacity"] = R"({"board_admitted":true,"board_admitted_here":false,"cap":4})";
    machines_.answers["M2 --json capacity"] = R"({"cap":null})";
  }
  ~Overflow() override { forget_overflow_look(dir_.path()); }
  // This computer at its limit: one board place, held by a start admitted elsewhere.
  void fill_board() {
    ASSERT_TRUE(save_capacity(dir_.path(), 1, 1, {}, std::nullopt, false).ok());
    held_ = dispatched_start_admission_step(dir_.path(), std::nullopt, std::nullopt, dir_.path().string(), clock_);
    ASSERT_TRUE(std::holds_alternative<Admitted>(*held_));
  }
  // The capacity answer when the clock reads `now`.
  json::Value capacity(int64_t now) {
    clock_.set_unix_secs(now);
    auto parsed = parse_operation(R"({"operation":"capacity"})");
    Result<json::Value> got = run_capacity(*store_, dir_.path(), *parsed->get<op::Capacity>(), now);
    EXPECT_TRUE(got.ok()) << got.message();
    return got.ok() ? *got : json::Value();
  }
  static std::string member(const json::Value& value, const char* key) {
    const json::Value* found = value.is_object() ? value.find(key) : nullptr;
    return found ? json::write_value(*found) : "absent";
  }

  ScriptedMachines machines_;
  std::optional<DiskFloorDecision> held_;
};

TEST(OverflowMachines, OnlyNamesSshTakesAreKept) {
  TempDir dir;
  EXPECT_TRUE(load_overflow_machines(dir.path()).empty());
  dir.write(kOverflowMachinesFile, R"({"machines":["a","-oProxyCommand=x","",7,"me@host:22","a","with space"]})");
  EXPECT_EQ(load_overflow_machines(dir.path()), (std::vector<std::string>{"a", "me@host:22", "a"}));
  dir.write(kOverflowMachinesFile, "[\"a\"]");
  EXPECT_TRUE(load_overflow_machines(dir.path()).empty());
}

// A look is kept per data folder, the folder compared component by component: a trailing or
// doubled slash and a "." find the same look, a ".." names another folder.
TEST(OverflowLooks, AFolderIsFoundByItsComponents) {
  const fs::path folder = "/srv/lw-look/data";
  record_overflow_look(folder, OverflowLook{"peer", "kept", kNow, false});
  for (const char* same : {"/srv/lw-look/data/", "/srv//lw-look/./data"}) {
    EXPECT_EQ(recent_overflow_admission(same, kNow), std::make_pair(std::string("peer"), kNow)) << same;
  }
  for (const char* other : {"/srv/lw-look/x/../data", "/srv/lw-look"}) {
    EXPECT_EQ(recent_overflow_admission(other, kNow), std::nullopt) << other;
    EXPECT_EQ(overflow_look_view(other), json::Value::null()) << other;
  }
  forget_overflow_look("/srv/lw-look/data/");
  EXPECT_EQ(overflow_look_view(folder), json::Value::null());
}

// While this computer is full the look walks the machines until one admits; the capacity answer
// shows that admission for a minute.
TEST_F(Overflow, TheLookFindsTheFirstAdmittingMachine) {
  fill_board();
  const std::initializer_list<std::string> admitted_by_second = {
      "\"admitted_by\":2", "\"here\":\"false\"", "\"here_from\":\"fresh\"", "\"machines\":2",
      "\"machine_1\":\"refuses\"", "\"machine_2\":\"admits\""};
  const size_t before = logged_count({"\"event\":\"overflow_look\""});
  const size_t admitted_before = logged_count(admitted_by_second);
  run_overflow_look(dir_.path(), kNow, ManualClock(kNow), machines_.runner());
  EXPECT_EQ(machines_.calls, (std::vector<std::string>{"M1 --json capacity", "M2 --json capacity"}));
  ASSERT_EQ(logged_count({"\"event\":\"overflow_look\""}), before + 1);
  EXPECT_EQ(logged_count(admitted_by_second), admitted_before + 1) << process_log_text();

  const json::Value now = capacity(kNow + 10);
  EXPECT_EQ(member(now, "board_admitted"), "true");
  EXPECT_EQ(member(now, "board_admitted_here"), "false");
  EXPECT_EQ(member(now, "overflow"), R"({"admitted_at":1700000000,"machine":"M2"})");
  EXPECT_EQ(member(now, "overflow_look"),
            R"({"admitted_by":"M2","at":1700000000,"here":false,"here_from":"fresh"})");
  const json::Value later = capacity(kNow + 61);
  EXPECT_EQ(member(later, "board_admitted"), "false");
  EXPECT_EQ(member(later, "overflow"), "null");

  // Within 30 s of the last look nothing is asked again; at 30 s it is.
  run_overflow_look(dir_.path(), kNow + 29, ManualClock(kNow + 29), machines_.runner());
  EXPECT_EQ(machines_.calls.size(), 2u);
  run_overflow_look(dir_.path(), kNow + 30, ManualClock(kNow + 30), machines_.runner());
  EXPECT_EQ(machines_.calls.size(), 4u);
}

// The monitor's look runs on a thread of its own and reaches the other machine's tool over ssh,
// at its standard place with its own data folder (here a loopback sshd and stand-ins that note
// their words); a grant on record that places the tool elsewhere there is not followed.
TEST_F(Overflow, TheMonitorsLookAsksTheInstalledToolThere) {
  if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  SshdFixture sshd;
  ScopedEnv path("PATH", sshd.path_env());
  const auto stand_in = [](const fs::path& tool, const fs::path& asked, const char* answer) {
    fs::create_directories(tool.parent_path());
    std::FILE* out = std::fopen(tool.c_str(), "w");
    std::fprintf(out, "#!/bin/sh\necho \"$*\" >> '%s'\necho '%s'\n", asked.c_str(), answer);
    std::fclose(out);
    fs::permissions(tool, fs::perms::owner_all);
  };
  const fs::path asked = dir_ / "asked";
  stand_in(sshd.home() / kDefaultRemoteProgram, asked, R"({"cap":null})");
  const fs::path granted = sshd.folder() / "lw-granted";
  stand_in(granted, dir_ / "asked-as-granted", R"({"cap":4,"board_admitted_here":false})");
  dir_.write("seats.jsonl", R"({"at":1,"event":"granted","account":"a","machine":"peer","pool":"p","program":")" +
                               granted.string() + R"(","data_dir":"/srv/lw","ordered_by":"agent"})" + "\n");
  dir_.write(kOverflowMachinesFile, R"({"machines":["-oProxyCommand=x","peer"]})");
  fill_board();
  const size_t looks = logged_count({"\"event\":\"overflow_look\""});
  const size_t before = logged_count({"\"event\":\"overflow_look\"", "\"machine_1\":\"admits\""});
  ASSERT_TRUE(start_overflow_look(dir_.path(), kNow, clock_));
  while (logged_count({"\"event\":\"overflow_look\""}) == looks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logged_count({"\"event\":\"overflow_look\"", "\"machine_1\":\"admits\"", "\"machines\":1"}), before + 1)
      << process_log_text();
  EXPECT_EQ(TempDir::read(asked), "--json capacity\n");
  EXPECT_FALSE(fs::exists(dir_ / "asked-as-granted"));
  EXPECT_EQ(recent_overflow_admission(dir_.path(), kNow), std::make_pair(std::string("peer"), kNow));
  // The thread has let go of the running flag: the next pass may start a look again.
  bool started = false;
  while (!(started = start_overflow_look(dir_.path(), kNow, clock_))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);
  // That look ends before the folder goes: a look of a folder without machines can start only then.
  while (!start_overflow_look(fs::path("/nonexistent-folder"), kNow, clock_)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A machine refused three times within half an hour is held, not asked; with room here nobody is
// asked, and without overflow machines the capacity answer carries none of the figures.
TEST_F(Overflow, HeldMachinesAndRoomHereAskNobody) {
  fill_board();
  record_remote_refusal(dir_.path(), "M1", std::string("busy"), kNow - 1799);
  record_remote_refusal(dir_.path(), "M1", std::string("busy"), kNow - 1799);
  record_remote_refusal(dir_.path(), "M1", std::string("busy"), kNow - 1799);
  const std::initializer_list<std::string> held_look = {"\"event\":\"overflow_look\"", "\"machine_1\":\"held\"",
                                                        "\"machine_2\":\"admits\""};
  const size_t held_before = logged_count(held_look);
  run_overflow_look(dir_.path(), kNow, ManualClock(kNow), machines_.runner());
  EXPECT_EQ(machines_.calls, (std::vector<std::string>{"M2 --json capacity"}));
  EXPECT_EQ(logged_count(held_look), held_before + 1);
  forget_overflow_look(dir_.path());
  run_overflow_look(dir_.path(), kNow + 1, ManualClock(kNow + 1), machines_.runner());  // the hold has run out
  EXPECT_EQ(machines_.calls,
            (std::vector<std::string>{"M2 --json capacity", "M1 --json capacity", "M2 --json capacity"}));
  // Refusals recorded at the earliest time a file can hold are long past: the machine is asked.
  write_remote_refusals(dir_.path(), {{"M1", RefusalEntry{3, INT64_MIN, INT64_MIN, "target_refused", {}, {}}}});
  machines_.calls.clear();
  forget_overflow_look(dir_.path());
  run_overflow_look(dir_.path(), kNow + 2, ManualClock(kNow + 2), machines_.runner());
  EXPECT_EQ(machines_.calls, (std::vector<std::string>{"M1 --json capacity", "M2 --json capacity"}));

  held_.reset();
  ASSERT_TRUE(save_capacity(dir_.path(), std::nullopt, std::nullopt, {}, std::nullopt, false).ok());
  machines_.calls.clear();
  forget_overflow_look(dir_.path());
  run_overflow_look(dir_.path(), kNow + 4000, ManualClock(kNow + 4000), machines_.runner());
  EXPECT_TRUE(machines_.calls.empty());
  EXPECT_EQ(member(capacity(kNow + 4000), "overflow_look"),
            R"({"admitted_by":null,"at":1700004000,"here":true,"here_from":"fresh"})");

  fs::remove(dir_ / kOverflowMachinesFile);
  const json::Value none = capacity(kNow + 4000);
  for (const char* key : {"board_admitted_here", "overflow", "overflow_look"}) EXPECT_EQ(member(none, key), "absent");
}

TEST(OverflowAnswers, AMachineAdmitsByItsOwnRoom) {
  const struct {
    const char* answer;
    MachineAnswer expected;
  } cases[] = {
      {R"({"cap":null,"board_admitted":false})", MachineAnswer::admits},
      {R"({"board_admitted":false})", MachineAnswer::admits},
      {R"({"cap":4,"board_admitted_here":false,"board_admitted":true})", MachineAnswer::refuses},
      {R"({"cap":4,"board_admitted":true})", MachineAnswer::admits},
      {R"({"cap":4,"board_admitted_here":"yes"})", MachineAnswer::refuses},
      {"not json", MachineAnswer::no_answer},
      {"", MachineAnswer::no_answer},
  };
  for (const auto& c : cases) {
    ScriptedMachines m;
    m.answers["box --json capacity"] = c.answer;
    EXPECT_EQ(ask_machine_admits("box", RemoteTool{"/opt/lw", std::nullopt}, m.runner()), c.expected) << c.answer;
  }
  ScriptedMachines m;
  EXPECT_EQ(ask_machine_admits("-box", RemoteTool{"/opt/lw", std::nullopt}, m.runner()), MachineAnswer::no_answer);
  EXPECT_EQ(ask_machine_admits("box", RemoteTool{"lw", std::nullopt}, m.runner()), MachineAnswer::no_answer);
  EXPECT_TRUE(m.calls.empty());
}

TEST(Headroom, CountsEnabledAccountsOfTheAgentWithRoomLeft) {
  const char* list = R"([
    {"provider":"claude","enabled":true,"usage":{"used_percent":30}},
    {"provider":"claude","enabled":true,"usage":{"used_percent":80.5}},
    {"provider":"claude","enabled":true,"usage":{"used_percent":130}},
    {"provider":"claude","enabled":true},
    {"provider":"claude","enabled":false,"usage":{"used_percent":0}},
    {"provider":"claude","enabled":true,"elsewhere":true,"usage":{"used_percent":0}},
    {"provider":"claude","enabled":true,"elsewhere":"yes","usage":{"used_percent":90}},
    {"provider":"codex","enabled":true,"usage":{"used_percent":0}}])";
  const json::Value accounts = json::read_strict(list).value();
  EXPECT_DOUBLE_EQ(agent_headroom(accounts, "claude"), 70 + 19.5 + 10);
  EXPECT_DOUBLE_EQ(agent_headroom(json::Value::object({{"accounts", accounts}}), "codex"), 100);
  EXPECT_DOUBLE_EQ(agent_headroom(json::read_strict(R"({"accounts":{}})").value(), "claude"), 0);
}

TEST(Headroom, TheRoomiestMachineAboveThisOneIsPicked) {
  const std::vector<MachineHeadroom> survey = {
      {"a", true, 5.0}, {"b", true, 5.0}, {"c", false, 99.0}, {"d", true, 2.0}};
  EXPECT_EQ(pick_roomiest_machine(survey, 0.0), "b");
  EXPECT_EQ(pick_roomiest_machine(survey, 5.0), std::nullopt);
  EXPECT_EQ(pick_roomiest_machine({}, 0.0), std::nullopt);
  // Headrooms are ordered as numbers in full: +0 lies above -0, so the later -0 does not tie it.
  EXPECT_EQ(pick_roomiest_machine({{"plus", true, 0.0}, {"minus", true, -0.0}}, -1.0), "plus");
  EXPECT_EQ(pick_roomiest_machine({{"plus", true, 0.0}}, -0.0), "plus");
}

// The survey judges each candidate's hold when its turn comes: a hold that runs out while an
// earlier machine is asked no longer keeps the next one out; a hold still running does, and one
// whose last refusal lies at the far past of what a file can hold does not.
TEST_F(Overflow, TheSurveyJudgesEachHoldAtItsMachinesTurn) {
  for (const char* machine : {"M2", "M3"}) {
    for (int i = 0; i < 3; ++i) record_remote_refusal(dir_.path(), machine, std::string("busy"), kNow - 1799);
  }
  ManualClock clock(kNow);
  machines_.answers["M1 --json accounts list"] =
      R"([{"provider":"claude","enabled":true,"usage":{"used_percent":50}}])";
  machines_.answers["M2 --json accounts list"] =
      R"([{"provider":"claude","enabled":true,"usage":{"used_percent":20}}])";
  const SshRunner scripted = machines_.runner();
  const SshRunner slow = [&](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    clock.advance(std::chrono::seconds(1));  // the first question takes a second
    return scripted(args, input);
  };
  const std::vector<MachineHeadroom> survey = survey_dispatch_candidates(
      dir_.path(), {"M1", "M2"}, "req", dir_.path().string(), std::nullopt, std::nullopt, "claude", clock, slow);
  ASSERT_EQ(survey.size(), 2u);
  EXPECT_TRUE(survey[1].answered);
  EXPECT_DOUBLE_EQ(survey[1].headroom, 80);
  EXPECT_EQ(machines_.calls, (std::vector<std::string>{"M1 --json accounts list", "M2 --json accounts list"}));

  clock.set_unix_secs(kNow);
  machines_.calls.clear();
  const std::vector<MachineHeadroom> held = survey_dispatch_candidates(
      dir_.path(), {"M3", "M1"}, "req", dir_.path().string(), std::nullopt, std::nullopt, "claude", clock, slow);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_FALSE(held[0].answered);
  EXPECT_EQ(machines_.calls, (std::vector<std::string>{"M1 --json accounts list"}));

  // Refusals recorded at the earliest time a file can hold are long past: the machine is asked.
  write_remote_refusals(dir_.path(), {{"M2", RefusalEntry{3, INT64_MIN, INT64_MIN, "target_refused", {}, {}}}});
  machines_.calls.clear();
  const std::vector<MachineHeadroom> long_past = survey_dispatch_candidates(
      dir_.path(), {"M2"}, "req", dir_.path().string(), std::nullopt, std::nullopt, "claude", clock, scripted);
  ASSERT_EQ(long_past.size(), 1u);
  EXPECT_TRUE(long_past[0].answered);
}

// The overflow question, the dispatch's and the look's, goes to the tool's standard place with its
// own data folder, and the survey to the target's tool and folder when given, else to the same: a
// grant on record that names another tool there changes none of them.
TEST_F(Overflow, TheQuestionsGoToTheStandardToolOrTheTargetsOwn) {
  dir_.write("seats.jsonl", R"({"at":1,"event":"granted","account":"a","machine":"M2","pool":"p",)"
                            R"("program":"/opt/lw/lanternwick","data_dir":"/srv/lw","ordered_by":"agent"})"
                            "\n");
  machines_.answers["M2 --json accounts list"] = "[]";
  std::vector<std::string> lines;
  const SshRunner scripted = machines_.runner();
  const SshRunner noting = [&](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    lines.push_back(args.size() > 2 ? args[2] : std::string());
    return scripted(args, input);
  };
  const std::string standard = quote_remote_word(kDefaultRemoteProgram);
  EXPECT_EQ(collect_admitting_machines({"M2"}, noting), std::vector<std::string>{"M2"});
  ManualClock clock(kNow);
  (void)survey_dispatch_candidates(dir_.path(), {"M2"}, "req", dir_.path().string(), std::nullopt, std::nullopt,
                                   "claude", clock, noting);
  (void)survey_dispatch_candidates(dir_.path(), {"M2"}, "req", dir_.path().string(), "/given/lw", "/given/data",
                                   "claude", clock, noting);
  fill_board();
  run_overflow_look(dir_.path(), kNow, ManualClock(kNow), noting);
  EXPECT_EQ(lines, (std::vector<std::string>{standard + " '--json' 'capacity'",
                                             standard + " '--json' 'accounts' 'list'",
                                             "'/given/lw' '--data-dir' '/given/data' '--json' 'accounts' 'list'",
                                             standard + " '--json' 'capacity'", standard + " '--json' 'capacity'"}));
  EXPECT_EQ(recent_overflow_admission(dir_.path(), kNow), std::make_pair(std::string("M2"), kNow));
}

// `start_overflow`: the folder's repository found in the machine's project list, an account of its
// group there ready and room by its capacity answer.
class StartOverflow : public Overflow {
 protected:
  StartOverflow() {
    folder_ = (fs::canonical(dir_.path()) / "app").string();
    fs::create_directories(dir_ / "app/.git");
    dir_.write("app/.git/HEAD", "ref: refs/heads/main\n");
    dir_.write("app/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
    fs::create_directories(dir_ / "app/.git/objects");
    fs::create_directories(dir_ / "app/.git/refs");
    machines_.answers["M2 --json project list"] =
        R"({"projects":[{"roots":[{"folder":"/srv/app","remote":"github.com/acme/app"}],)"
        R"("accounts":[{"id":"c1","provider":"claude"}],"shared_accounts":[]}]})";
    machines_.answers["M2 --json accounts list"] =
        R"({"accounts":[{"id":"c1","provider":"claude","enabled":true,"usage":{"used_percent":20}}]})";
    machines_.answers["M2 --json capacity"] = R"({"cap":4,"used":1})";
  }
  std::string choose(const std::string& folder) {
    return json::write_value(choose_overflow_machine(dir_.path(), current(), folder, "claude", ManualClock(kNow), machines_.runner()));
  }
  std::string folder_;
};

TEST_F(StartOverflow, AMachineHoldingTheRepositoryWithRoomIsChosen) {
  ASSERT_EQ(repository_origin_of(folder_ + "/src"), "github.com/acme/app");
  const size_t before = logged_count({"\"event\":\"start_overflow\"", "\"outcome\":\"elsewhere\""});
  EXPECT_EQ(choose(folder_), R"({"folder":"/srv/app","machine":"M2","why":null})");
  EXPECT_EQ(logged_count({"\"event\":\"start_overflow\"", "\"outcome\":\"elsewhere\""}), before + 1);
  // M1 has no project list to give; M2 is asked for all three.
  EXPECT_EQ(machines_.calls, (std::vector<std::string>{"M1 --json project list", "M2 --json project list",
                                                       "M2 --json accounts list", "M2 --json capacity"}));
}

// Each machine's tool is asked at its standard place with its own data folder, whatever a grant on
// record names for that machine.
TEST_F(StartOverflow, TheStandardToolIsAskedWhateverAGrantNames) {
  dir_.write("seats.jsonl", R"({"at":1,"event":"granted","account":"a","machine":"M2","pool":"p",)"
                            R"("program":"/opt/lw/lanternwick","data_dir":"/srv/lw","ordered_by":"agent"})"
                            "\n");
  std::vector<std::string> lines;
  const SshRunner scripted = machines_.runner();
  const SshRunner noting = [&](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    lines.push_back(args.size() > 2 ? args[2] : std::string());
    return scripted(args, input);
  };
  EXPECT_EQ(json::write_value(choose_overflow_machine(dir_.path(), current(), folder_, "claude", ManualClock(kNow), noting)),
            R"({"folder":"/srv/app","machine":"M2","why":null})");
  const std::string standard = quote_remote_word(kDefaultRemoteProgram);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       standard + " '--json' 'project' 'list'", standard + " '--json' 'project' 'list'",
                       standard + " '--json' 'accounts' 'list'", standard + " '--json' 'capacity'"}));
}

// A machine's figures from the far past count as no figures: a fresh reading goes first.
TEST_F(StartOverflow, FiguresFromTheFarPastCountAsNone) {
  RemoteUsage usage;
  usage["M1"].as_of = INT64_MIN;
  usage["M1"].pool = PoolRead{4, 0};
  usage["M2"].as_of = kNow;
  usage["M2"].pool = PoolRead{4, 1};
  dir_.write(kRemoteUsageFile, write_remote_usage(usage));
  EXPECT_EQ(choose(folder_), R"({"folder":"/srv/app","machine":"M2","why":null})");
  ASSERT_FALSE(machines_.calls.empty());
  EXPECT_EQ(machines_.calls.front(), "M2 --json project list");
}

TEST_F(StartOverflow, WhatKeepsAMachineFromBeingChosen) {
  const struct {
    const char* name;
    const char* key;
    std::optional<std::string> answer;  // none: the command fails
    const char* expected;
  } cases[] = {
      {"full there", "M2 --json capacity", R"({"cap":2,"used":2})", R"({"folder":null,"machine":null,"why":"no_machine_with_room"})"},
      {"no limit there", "M2 --json capacity", R"({"cap":null,"used":9})", R"({"folder":"/srv/app","machine":"M2","why":null})"},
      {"capacity unread", "M2 --json capacity", std::nullopt, R"({"folder":"/srv/app","machine":"M2","why":null})"},
      {"group's account spent", "M2 --json accounts list",
       R"({"accounts":[{"id":"c1","provider":"claude","enabled":true,"usage":{"used_percent":100}}]})",
       R"({"folder":null,"machine":null,"why":"no_machine_with_room"})"},
      {"repository not there", "M2 --json project list", R"({"projects":[{"roots":[{"folder":"/srv/x","remote":"github.com/acme/app.git"}]}]})",
       R"({"folder":null,"machine":null,"why":"no_machine_with_room"})"},
  };
  const std::map<std::string, std::string> kept = machines_.answers;
  for (const auto& c : cases) {
    machines_.answers = kept;
    if (c.answer) {
      machines_.answers[c.key] = *c.answer;
    } else {
      machines_.answers.erase(c.key);
    }
    EXPECT_EQ(choose(folder_), c.expected) << c.name;
  }
  machines_.answers = kept;
  machines_.calls.clear();
  fs::create_directories(dir_ / "plain");
  EXPECT_EQ(choose((fs::canonical(dir_.path()) / "plain").string()),
            R"({"folder":null,"machine":null,"why":"no_origin"})");
  fs::remove(dir_ / kOverflowMachinesFile);
  EXPECT_EQ(choose(folder_), R"({"folder":null,"machine":null,"why":"no_overflow_machine"})");
  EXPECT_TRUE(machines_.calls.empty());
}

// A local bare repository both machines reach is named by its file:// address; the other
// machine's project list names it so too.
TEST_F(StartOverflow, AFolderOfALocalBareRepositoryIsOfferedToTheMachineThatHasIt) {
  dir_.write("app/.git/config", "[remote \"origin\"]\n\turl = file:///srv/git/app.git/\n");
  machines_.answers["M2 --json project list"] =
      R"({"projects":[{"roots":[{"folder":"/srv/app","remote":"file:///srv/git/app.git"}],)"
      R"("accounts":[{"id":"c1","provider":"claude"}],"shared_accounts":[]}]})";
  EXPECT_EQ(choose(folder_ + "/src"), R"({"folder":"/srv/app","machine":"M2","why":null})");
}

TEST(RemoteRepository, TheFirstMatchingRootAndTheGroupsReadiness) {
  const json::Value projects = json::read_strict(R"({"projects":[
      {"roots":[{"remote":"github.com/acme/app"}],"accounts":[{"id":"a","provider":"claude","enabled":false}]},
      {"roots":[{"remote":"github.com/acme/app","folder":"/second"}],
       "accounts":[{"id":"b","provider":"claude"},{"id":"x","provider":"codex"}],"shared_accounts":["s"]}]})")
                                   .value();
  EXPECT_EQ(remote_repository_folder(projects, "github.com/acme/app"), std::nullopt);
  EXPECT_EQ(remote_repository_folder(projects, "github.com/acme/App"), std::nullopt);
  const struct {
    const char* accounts;
    bool ready;
  } cases[] = {
      {R"([{"id":"b","provider":"claude","enabled":true,"usage":{"used_percent":100}},
           {"id":"s","provider":"claude","enabled":true,"usage":{"used_percent":40}}])", true},
      {R"([{"id":"b","provider":"claude","enabled":true,"usage":{"used_percent":100}},
           {"id":"s","provider":"claude","enabled":true,"usage":{"used_percent":100}}])", false},
      {R"([{"id":"b","provider":"claude","enabled":false},{"id":"s","provider":"claude"}])", false},
      {R"([{"id":"a","provider":"claude","enabled":true}])", true},  // disabled in its group: no candidate
      {R"([{"id":"b","provider":"claude","enabled":true}])", true},  // no usage figures
      {R"({"other":[]})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_machine_summary(projects, json::read_strict(c.accounts).value(), "github.com/acme/app", "claude"),
              c.ready)
        << c.accounts;
  }
}

}  // namespace
}  // namespace lanternwick::testing
