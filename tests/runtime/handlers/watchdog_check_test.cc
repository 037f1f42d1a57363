// The watchdog check: the owner's word, the findings and their carry-over, and whole checks of a
// data folder against real descriptors, listeners and a real control server on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/launch_records.h"
#include "platform/user_folders.h"
#include "runtime/control/control_file.h"
#include "runtime/control/control_server.h"
#include "runtime/control/owner_version.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/handlers/watchdog_check.h"
#include "tests/support/json_search.h"
#include "tests/support/never_alive.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = OwnerProbe::Kind;

bool never_runs(uint32_t) { return false; }
bool always_runs(uint32_t) { return true; }

constexpr int64_t kNow = 1'800'000'000;

json::Value parse(std::string_view text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(*value) : json::Value();
}

std::string words(const std::vector<json::Value>& findings) {
  json::Value::Items items(findings.begin(), findings.end());
  return json::write_value(json::Value::array(std::move(items)));
}

TEST(WatchdogCheck, OwnerWordFromProbeRecordAndBootTime) {
  struct Case {
    const char* name;
    Kind probe;
    std::optional<OwnerRun> run;
    std::optional<int64_t> booted_at;
    bool (*runs)(uint32_t);
    const char* word;
  };
  auto run = [](uint32_t pid, int64_t started_at, bool clean) {
    return OwnerRun{pid, started_at, "0.7.1", clean, std::nullopt, std::nullopt};
  };
  const Case cases[] = {
      {"answers whatever the record", Kind::answers, run(7, kNow - 10, false), kNow, never_runs, "answers"},
      {"unusable descriptor", Kind::descriptor_unusable, run(7, kNow - 10, true), std::nullopt, always_runs,
       "not_answering"},
      {"no answer", Kind::no_answer, std::nullopt, std::nullopt, always_runs, "not_answering"},
      {"refused without a record", Kind::refused, std::nullopt, std::nullopt, always_runs, "stopped"},
      {"clean end", Kind::process_gone, run(7, kNow - 999, true), std::nullopt, always_runs, "stopped"},
      {"started before the boot", Kind::no_descriptor, run(7, kNow - 999, false), kNow - 500, always_runs, "down"},
      {"no pid", Kind::no_descriptor, run(0, kNow - 999, false), std::nullopt, always_runs, "down"},
      {"process gone or not ours", Kind::no_descriptor, run(7, kNow - 999, false), std::nullopt, never_runs,
       "down"},
      {"young process", Kind::no_descriptor, run(7, kNow - 60, false), kNow - 5000, always_runs, "starting"},
      {"120 seconds old", Kind::refused, run(7, kNow - 120, false), kNow - 5000, always_runs, "not_answering"},
      {"started at the earliest time, boot unknown", Kind::refused, run(7, INT64_MIN, false), std::nullopt,
       always_runs, "not_answering"},
  };
  for (const Case& c : cases) {
    OwnerFacts facts{c.run, c.booted_at, c.runs};
    EXPECT_EQ(owner_word(OwnerProbe{c.probe, std::nullopt}, facts, kNow), c.word) << c.name;
  }
}

TEST(WatchdogCheck, OwnerFindingCarriesFirstSeenAndFailsOnlyWhenRepeatedWithinFifteenMinutes) {
  struct Case {
    const char* name;
    const char* word;
    std::optional<std::string> previous;
    std::string finding;
  };
  const Case cases[] = {
      {"first sight", "not_answering", std::nullopt,
       R"({"code":"owner_not_answering","count":1,"first_seen":1800000000,"ids":[],"severity":"warn"})"},
      {"seen 300 s before", "not_answering",
       R"({"version":1,"checked_at":1799999700,"findings":[{"code":"owner_not_answering","first_seen":1799999000}]})",
       R"({"code":"owner_not_answering","count":1,"first_seen":1799999000,"ids":[],"severity":"fail"})"},
      {"seen 901 s before", "not_answering",
       R"({"version":1,"checked_at":1799999099,"findings":[{"code":"owner_not_answering","first_seen":1799999000}]})",
       R"({"code":"owner_not_answering","count":1,"first_seen":1799999000,"ids":[],"severity":"warn"})"},
      {"previous check at the earliest time", "not_answering",
       R"({"version":1,"checked_at":-9223372036854775808,"findings":[{"code":"owner_not_answering","first_seen":1}]})",
       R"({"code":"owner_not_answering","count":1,"first_seen":1,"ids":[],"severity":"warn"})"},
      {"previous check in the future", "not_answering",
       R"({"version":1,"checked_at":1800000100,"findings":[{"code":"owner_not_answering","first_seen":1800000050}]})",
       R"({"code":"owner_not_answering","count":1,"first_seen":1800000000,"ids":[],"severity":"warn"})"},
      {"another code before", "not_answering",
       R"({"version":1,"checked_at":1799999700,"findings":[{"code":"owner_down","first_seen":1}]})",
       R"({"code":"owner_not_answering","count":1,"first_seen":1800000000,"ids":[],"severity":"warn"})"},
      {"down", "down", std::nullopt,
       R"({"code":"owner_down","count":1,"first_seen":1800000000,"ids":[],"severity":"fail"})"},
      {"stopped, first seen kept however old", "stopped",
       R"({"version":1,"checked_at":5,"findings":[{"code":"owner_stopped","first_seen":3}]})",
       R"({"code":"owner_stopped","count":1,"first_seen":3,"ids":[],"severity":"warn"})"},
  };
  for (const Case& c : cases) {
    std::optional<json::Value> previous;
    if (c.previous) previous = parse(*c.previous);
    EXPECT_EQ(words(watchdog_findings(c.word, {}, json::Value(), previous, kNow)), "[" + c.finding + "]") << c.name;
  }
  EXPECT_EQ(words(watchdog_findings("starting", {}, json::Value(), std::nullopt, kNow)), "[]");
}

TEST(WatchdogCheck, ActAndSessionWatchFindings) {
  const std::vector<json::Value> acts = {
      parse(R"({"action":"dispatch_stop","at":1799998000,"launch_id":"l-1","session":"s-1"})"),
      parse(R"({"action":"dispatch_stop","at":1799997000,"launch_id":"l-2"})"),
  };
  EXPECT_EQ(words(watchdog_findings("answers", acts, json::Value(), std::nullopt, kNow)),
            R"([{"code":"act_unfinished","count":2,"first_seen":1799997000,"ids":["s-1","l-2"],"severity":"warn"}])");

  const json::Value watch = parse(R"({"at":1799990000,"findings":[
      {"kind":"gone","dispatch":true,"first_seen":1799998000,"launch_id":"ready-gone"},
      {"kind":"gone","dispatch":true,"first_seen":1799998300,"launch_id":"too-young"},
      {"kind":"gone","first_seen":1799990000,"launch_id":"not-dispatched"},
      {"kind":"gone","dispatch":true,"launch_id":"by-state-time"},
      {"kind":"duplicate","first_seen":1799999101,"session_id":"899-seconds"},
      {"kind":"duplicate","first_seen":1799999100,"session_id":"900-seconds"}]})");
  EXPECT_EQ(words(watchdog_findings("answers", {}, watch, std::nullopt, kNow)),
            R"([{"code":"board_run_gone","count":2,"first_seen":1799998000,"ids":["ready-gone","by-state-time"],)"
            R"("severity":"warn"},{"code":"duplicate_session","count":1,"first_seen":1799999100,)"
            R"("ids":["900-seconds"],"severity":"warn"}])");
  EXPECT_EQ(words(watchdog_findings("starting", {}, watch, std::nullopt, kNow)), "[]")
      << "the session watch is read only while the owner answers";
  // The watch's times may be any 64-bit number: the earliest is old enough, the latest is not.
  const json::Value far = parse(R"({"at":-9223372036854775808,"findings":[{"kind":"duplicate","session_id":"oldest"},
      {"kind":"duplicate","first_seen":9223372036854775807,"session_id":"ahead"}]})");
  EXPECT_EQ(words(watchdog_findings("answers", {}, far, std::nullopt, kNow)),
            R"([{"code":"duplicate_session","count":1,"first_seen":-9223372036854775808,"ids":["oldest"],)"
            R"("severity":"warn"}])");
}

TEST(WatchdogCheck, FindingRecordCountsIdsButAtLeastOne) {
  EXPECT_EQ(json::write_value(owner_health_check("duplicate_session",
                                            {json::Value::string("a"), json::Value(), json::Value::string("c")}, -4)),
            R"({"code":"duplicate_session","count":3,"first_seen":-4,"ids":["a",null,"c"],"severity":"warn"})");
}

// A data folder with its owner's files, checked as the watchdog job would.
class WatchdogFolder : public ::testing::Test {
 protected:
  json::Value check(WatchdogInputs inputs = {}, int64_t now = kNow) {
    if (!inputs.process_exists) inputs.process_exists = never_runs;
    if (!inputs.booted_at) inputs.booted_at = 1;
    asio::io_context io;
    const ManualClock clock(now);
    auto answer = asio::co_spawn(io, run_watchdog_check(dir_.path(), now, clock, inputs), asio::use_future);
    io.run();
    return answer.get();
  }
  std::string field(const json::Value& answer, const char* key) {
    const json::Value* v = answer.find(key);
    return v ? json::write_value(*v) : "missing";
  }
  void unclean_record() {
    write_owner_run(dir_.path(),
                    OwnerRun{static_cast<uint32_t>(testing::kPidNeverAlive), kNow - 3600, "0.7.1", false, {}, {}});
  }
  void descriptor(const std::string& address, std::optional<int64_t> pid = std::nullopt,
                  std::string token = std::string(64, 'a')) {
    ASSERT_TRUE(write_control_descriptor(dir_.path().string(), Descriptor{1, address, token, pid}).ok());
  }
  // A port on which nothing listens, held for the test.
  uint16_t closed_port() const { return refusing_.port(); }

  testing::TempDir dir_;
  testing::RefusingPort refusing_;
};

TEST_F(WatchdogFolder, StatusCountsAReportCurrentFromFifteenMinutesBeforeToAMinuteAfter) {
  const auto status = [&](const std::string& report) {
    dir_.write("watchdog.json", report);
    const json::Value answer = watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt);
    return field(answer, "current") + " " + field(answer, "report").substr(0, 4);
  };
  const auto at = [](int64_t checked_at) {
    return R"({"version":1,"checked_at":)" + std::to_string(checked_at) + "}";
  };
  EXPECT_EQ(status(at(kNow - 900)), "true {\"ch");
  EXPECT_EQ(status(at(kNow - 901)), "false {\"ch");
  EXPECT_EQ(status(at(kNow + 60)), "true {\"ch");
  EXPECT_EQ(status(at(kNow + 61)), "false {\"ch");
  EXPECT_EQ(status(R"({"version":1,"checked_at":1799999999.5})"), "false {\"ch");
  EXPECT_EQ(status(R"({"version":2,"checked_at":1800000000})"), "false null");
  EXPECT_EQ(status(R"({"version":"1","checked_at":1800000000})"), "false null");
  const json::Value answer = watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt);
  EXPECT_EQ(field(answer, "job"), R"("unknown")") << "no job for a folder that is not the default one";
  EXPECT_EQ(field(answer, "job_change"), "null");
  EXPECT_EQ(field(answer, "run"), "missing");
}

TEST_F(WatchdogFolder, StatusOfTheDefaultFolderWithoutAKeptJobLooksForTheJobAnEarlierInstallLeft) {
  testing::ScopedEnv home("HOME", dir_.path().string());
  const std::optional<fs::path> data_dir = platform::default_data_folder();
  ASSERT_TRUE(data_dir);
  fs::create_directories(*data_dir);
  ASSERT_TRUE(is_default_data_dir(data_dir->string()));
  auto job_word = [&] {
    return field(watchdog_answer(*data_dir, kNow, std::nullopt, json::Value(), std::nullopt), "job");
  };
  EXPECT_EQ(job_word(), R"("absent")");
  const std::optional<WatchdogJob> here = watchdog_job_here();
  ASSERT_TRUE(here);
  for (const fs::path& file : watchdog_job_files(*here)) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Unit]\n";
  }
  EXPECT_EQ(job_word(), R"("installed")");
  // Another data folder has no job of its own to look for.
  EXPECT_EQ(field(watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt), "job"), R"("unknown")");
}

TEST_F(WatchdogFolder, SkipsWhenOffOrWithoutAnyOwnerRecord) {
  dir_.write("watchdog", "off\n");
  EXPECT_EQ(json::write_value(check()), R"({"checked":false,"reason":"off"})");
  dir_.write("watchdog", "OFF\n");
  EXPECT_EQ(json::write_value(check()), R"({"checked":false,"reason":"no_owner_record"})");
  EXPECT_FALSE(fs::exists(dir_ / "watchdog.json"));
  dir_.write("watchdog", "off, for now");
  EXPECT_EQ(field(check(), "reason"), R"("no_owner_record")") << "only the bare word switches it off";
}

TEST_F(WatchdogFolder, DownOwnerIsRecordedAndItsFirstSightKept) {
  unclean_record();
  json::Value answer = check();
  EXPECT_EQ(json::write_value(answer),
            R"({"checked":true,"checked_at":1800000000,"checked_by":")" + std::string(kLanternwickVersion) +
                R"(","findings":[{"code":"owner_down","count":1,"first_seen":1800000000,"ids":[],"severity":"fail"}],)"
                R"("owner":"down","owner_version":null,"version":1,"written":true})");
  const std::string stored = testing::TempDir::read(dir_ / "watchdog.json");
  EXPECT_EQ(stored, R"({"checked_at":1800000000,"checked_by":")" + std::string(kLanternwickVersion) +
                        R"(","findings":[{"code":"owner_down","count":1,"first_seen":1800000000,"ids":[],)"
                        R"("severity":"fail"}],"owner":"down","owner_version":null,"version":1})");
  EXPECT_EQ(fs::status(dir_ / "watchdog.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  answer = check({}, kNow + 300);
  EXPECT_EQ(json::write_value(*answer.find("findings")),
            R"([{"code":"owner_down","count":1,"first_seen":1800000000,"ids":[],"severity":"fail"}])");

  dir_.write("watchdog.json", R"({"version":2,"checked_at":1,"findings":[{"code":"owner_down","first_seen":1}]})");
  answer = check({}, kNow + 600);
  EXPECT_EQ(field(*answer.find("findings")->items().data(), "first_seen"), "1800000600")
      << "a record of another version is no previous record";
}

TEST_F(WatchdogFolder, AStopLeftHalfDoneWhileItsLaunchStillRunsIsAnUnfinishedAct) {
  unclean_record();
  ASSERT_TRUE(write_launch_record(dir_.path(), "l-1",
                                  *json::read_strict(R"({"launch_id":"l-1","home_path":"homes/l1"})"))
                  .ok());
  ASSERT_TRUE(write_private_file((dir_ / "homes/l1/.session.json").string(), R"({"launch_id":"l-1"})").ok());
  ASSERT_TRUE(write_private_file((dir_ / "homes/l1/.session-pid").string(), std::to_string(::getpid())).ok());
  auto stop = [&](int64_t age, const char* session) {
    duty_log_locked(dir_.path(), *json::read_strict(R"({"action":"dispatch_stop","phase":"intent","at":)" +
                                                    std::to_string(kNow - age) + R"(,"launch_id":"l-1","session":")" +
                                                    session + R"(","pid":5})"));
  };
  auto unfinished = [&] {
    const json::Value answer = check();
    std::string found;
    for (const json::Value& f : answer.find("findings")->items()) {
      if (field(f, "code") == R"("act_unfinished")") found = field(f, "ids");
    }
    return found;
  };
  auto acts = [&](int64_t age) {
    std::filesystem::remove(dir_ / "duty.jsonl");
    stop(age, "s-1");
    return unfinished();
  };
  EXPECT_EQ(acts(900), R"(["s-1"])");
  EXPECT_EQ(acts(300), "") << "a stop under way for 5 minutes is not unfinished yet";
  // A later stop of the same launch, for another session, takes the earlier one's place.
  stop(800, "s-2");
  stop(700, "s-3");
  EXPECT_EQ(unfinished(), R"(["s-3"])");
  // Its outcome, or a launch that ended, settles it.
  EXPECT_EQ(acts(900), R"(["s-1"])");
  duty_log_locked(dir_.path(), *json::read_strict(R"({"action":"dispatch_stop","outcome":"stopped","at":1,)"
                                                  R"("launch_id":"l-1","session":"s-1","pid":5})"));
  EXPECT_EQ(field(check(), "findings"), R"([{"code":"owner_down","count":1,"first_seen":1800000000,"ids":[],"severity":"fail"}])");
  ASSERT_TRUE(write_launch_record(dir_.path(), "l-1",
                                  *json::read_strict(R"({"launch_id":"l-1","home_path":"homes/l1","ended":{"kind":"gone"}})"))
                  .ok());
  EXPECT_EQ(acts(900), "");
}

// The launch's ".session-pid" is judged by the check's clock: written at a now years before the
// real time, it names this running process, and the stop left half done is unfinished.
TEST_F(WatchdogFolder, TheLaunchIsJudgedByTheChecksClock) {
  constexpr int64_t kEarlier = 1'700'000'000;
  unclean_record();
  ASSERT_TRUE(write_launch_record(dir_.path(), "l-1",
                                  *json::read_strict(R"({"launch_id":"l-1","home_path":"homes/l1"})"))
                  .ok());
  ASSERT_TRUE(write_private_file((dir_ / "homes/l1/.session.json").string(), R"({"launch_id":"l-1"})").ok());
  const fs::path marker = dir_ / "homes/l1/.session-pid";
  ASSERT_TRUE(write_private_file(marker.string(), std::to_string(::getpid())).ok());
  fs::last_write_time(marker, fs::file_time_type::clock::from_sys(ManualClock(kEarlier).wall_now()));
  duty_log_locked(dir_.path(), *json::read_strict(R"({"action":"dispatch_stop","phase":"intent","at":)" +
                                                  std::to_string(kEarlier - 900) +
                                                  R"(,"launch_id":"l-1","session":"s-1","pid":5})"));
  const json::Value answer = check({}, kEarlier);
  std::string found = "none";
  for (const json::Value& f : answer.find("findings")->items()) {
    if (field(f, "code") == R"("act_unfinished")") found = field(f, "ids");
  }
  EXPECT_EQ(found, R"(["s-1"])");
}

TEST_F(WatchdogFolder, DescriptorFaultsMeanNotAnswering) {
  unclean_record();
  struct Case {
    const char* name;
    std::string address;
    std::string token;
  };
  const Case cases[] = {
      {"another loopback address", "127.0.0.2:" + std::to_string(closed_port()), std::string(64, 'a')},
      {"IPv6 loopback", "[::1]:" + std::to_string(closed_port()), std::string(64, 'a')},
      {"short token", "127.0.0.1:" + std::to_string(closed_port()), std::string(63, 'a')},
  };
  for (const Case& c : cases) {
    descriptor(c.address, std::nullopt, c.token);
    EXPECT_EQ(field(check(), "owner"), R"("not_answering")") << c.name;
  }
  descriptor("127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_EQ(::chmod((dir_ / "control.json").c_str(), 0640), 0);
  EXPECT_EQ(field(check(), "owner"), R"("not_answering")") << "a capability others may read";
  dir_.write("control.json", std::string(4097, ' '));
  ASSERT_EQ(::chmod((dir_ / "control.json").c_str(), 0600), 0);
  EXPECT_EQ(field(check(), "owner"), R"("not_answering")") << "an oversized descriptor";
}

TEST_F(WatchdogFolder, ProbeTellsRefusedGoneAndSilentOwners) {
  // No owner record: a refused connection or a gone process leaves the owner "stopped".
  descriptor("127.0.0.1:" + std::to_string(closed_port()));
  json::Value answer = check();
  EXPECT_EQ(field(answer, "owner"), R"("stopped")");
  EXPECT_EQ(field(*answer.find("findings")->items().data(), "severity"), R"("warn")");

  descriptor("127.0.0.1:" + std::to_string(closed_port()), 2'000'000'000);
  asio::io_context io;
  auto gone = asio::co_spawn(io, probe_owner(dir_.path().string(), std::chrono::seconds(5)), asio::use_future);
  io.run();
  EXPECT_EQ(gone.get().kind, Kind::process_gone);

  // A listener that accepts and never answers holds the probe until its deadline.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  descriptor("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  unclean_record();
  WatchdogInputs inputs;
  inputs.probe_deadline = std::chrono::milliseconds(200);
  inputs.process_exists = always_runs;
  answer = check(inputs);
  EXPECT_EQ(field(answer, "owner"), R"("not_answering")");
  EXPECT_EQ(field(*answer.find("findings")->items().data(), "severity"), R"("warn")");
}

TEST_F(WatchdogFolder, ARunningControlServerAnswersWithItsVersion) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  ControlReader reader = [](std::string_view) -> std::optional<ControlRequest> { return std::nullopt; };
  auto server = start_control_server(io.get_executor(), dir_.path().string(), reader);
  ASSERT_TRUE(server.ok()) << server.message();
  json::Value answer = check();
  EXPECT_EQ(field(answer, "owner"), R"("answers")");
  EXPECT_EQ(field(answer, "owner_version"), "\"" + std::string(kLanternwickVersion) + "\"");
  EXPECT_EQ(field(answer, "findings"), "[]");
  asio::co_spawn(io, (*server)->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)), asio::use_future)
      .get();
  work.reset();
  loop.join();
}

// An owner that proves itself without naming its version: the record names none, and the probe
// closes the connection once the hello is proved.
TEST_F(WatchdogFolder, AnOwnerThatProvesItselfWithoutAVersionAnswersWithNone) {
  asio::io_context raw_io;
  asio::ip::tcp::acceptor owner(raw_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string token(64, 'b');
  descriptor("127.0.0.1:" + std::to_string(owner.local_endpoint().port()), std::nullopt, token);
  auto after_hello = std::async(std::launch::async, [&] {
    asio::ip::tcp::socket socket = owner.accept();
    std::string text;
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    while (!ec && text.find("\r\n\r\n") == std::string::npos) {
      text.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    }
    constexpr std::string_view kChallenge = "x-lanternwick-challenge: ";
    const size_t at = text.find(kChallenge);
    if (at == std::string::npos) return std::string("no challenge in: ") + text;
    const size_t from = at + kChallenge.size();
    const std::string challenge = text.substr(from, text.find("\r\n", from) - from);
    const std::string proof = R"({"proof":")" + control_proof(token, challenge) + R"("})";
    asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(proof.size()) + "\r\n\r\n" + proof), ec);
    std::string rest;
    while (!ec) rest.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    return rest;  // all that came after the hello, once the probe closed the connection
  });
  unclean_record();
  const json::Value answer = check();
  EXPECT_EQ(field(answer, "owner"), R"("answers")");
  EXPECT_EQ(field(answer, "owner_version"), "null");
  EXPECT_EQ(after_hello.get(), "") << "the probe sends nothing after the hello";
}

TEST_F(WatchdogFolder, UnwritableRecordStillAnswersTheWholeRecord) {
  unclean_record();
  fs::create_directory(dir_ / "watchdog.json");
  json::Value answer = check();
  EXPECT_EQ(field(answer, "written"), "false");
  for (const char* key : {"version", "checked_at", "checked_by", "owner", "owner_version", "findings", "checked"}) {
    EXPECT_NE(answer.find(key), nullptr) << key;
  }
}

TEST_F(WatchdogFolder, SettingDrivesTheKeptJobAndTheStatusTellsIt) {
  testing::TempDir home;
  std::vector<std::string> calls;
  WatchdogJob kept;
  kept.home = home.path();
  kept.program = "/usr/lib/orvane-lanternwick/lanternwick";
  kept.runner = [&](const std::string& program, const std::vector<std::string>& args) {
    calls.push_back(program + " " + args.at(1));
    return true;
  };
  kept.platform = JobPlatform::systemd;
  EXPECT_EQ(json::write_value(*change_watchdog_setting(dir_.path(), true, kept)), R"("installed")");
  EXPECT_EQ(testing::TempDir::read(dir_ / "watchdog"), "on\n");
  json::Value status = watchdog_answer(dir_.path(), kNow, kept, json::Value(), std::nullopt);
  EXPECT_EQ(field(status, "job"), R"("installed")");
  EXPECT_EQ(json::write_value(*change_watchdog_setting(dir_.path(), false, kept)), R"("removed")");
  EXPECT_EQ(json::write_value(*change_watchdog_setting(dir_.path(), false, kept)), R"("absent")");
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable", "systemctl disable",
                                             "systemctl daemon-reload"}));
  status = watchdog_answer(dir_.path(), kNow, kept, json::Value(), std::nullopt);
  EXPECT_EQ(field(status, "job"), R"("absent")");
  EXPECT_EQ(field(status, "on"), "false");
  // Without a kept job, another data folder than the default one leaves any job alone.
  EXPECT_EQ(json::write_value(*change_watchdog_setting(dir_.path(), true, std::nullopt)), R"("not_installed_here")");
  EXPECT_EQ(field(watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt), "job"),
            R"("unknown")");
  EXPECT_TRUE(change_watchdog_setting(dir_.path(), std::nullopt, kept)->is_null()) << "no setting, no job step";
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(WatchdogFolder, StatusIsCurrentWithinFifteenMinutesAndAMinuteAhead) {
  const struct {
    int64_t checked_at;
    const char* current;
  } cases[] = {{kNow - 900, "true"}, {kNow - 901, "false"}, {kNow + 60, "true"}, {kNow + 61, "false"}};
  for (const auto& c : cases) {
    dir_.write("watchdog.json", R"({"version":1,"checked_at":)" + std::to_string(c.checked_at) + "}");
    EXPECT_EQ(field(watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt), "current"),
              c.current)
        << c.checked_at - kNow;
  }
  // The report is answered with its keys in order, whatever order the file gives.
  dir_.write("watchdog.json", R"({"version":1,"owner":{"word":"answers","pid":7},"checked_at":)" +
                                  std::to_string(kNow) + "}");
  const json::Value status = watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt);
  EXPECT_TRUE(testing::in_key_order(status)) << json::write_value(status);
  EXPECT_EQ(field(status, "report"), R"({"checked_at":)" + std::to_string(kNow) +
                                         R"(,"owner":{"pid":7,"word":"answers"},"version":1})");
  dir_.write("watchdog.json", R"({"version":"1","checked_at":1800000000})");
  EXPECT_EQ(field(watchdog_answer(dir_.path(), kNow, std::nullopt, json::Value(), std::nullopt), "report"), "null");
}

}  // namespace
}  // namespace lanternwick
