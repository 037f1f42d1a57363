// Counting, admission, pool hours and breaches against real agent processes: the compiled
// stand-in copied as "claude" and "codex", each in an agent home of a temporary data folder whose
// status file the test rewrites once the process runs (a file older than its process is taken for
// a reused pid's). Views are built from this test's own processes only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "core/files/private_storage.h"
#include "core/sessions/capacity_refusal.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/start_queue.h"
#include "runtime/sessions/capacity_status.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/pool_breach.h"
#include "runtime/sessions/pool_hours.h"
#include "runtime/sessions/start_admission.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class SessionCapacity : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }

  // A stand-in run as `program` in `folder`, its configuration in the agent home `home`, with `env`.
  ChildProcess& agent(const std::string& program, const std::string& home, const fs::path& folder,
                      std::map<std::string, std::string> env = {}) {
    const fs::path binary = dir_ / "bin" / program;
    if (!fs::exists(binary)) {
      fs::create_directories(binary.parent_path());
      fs::copy_file(testing::kAgentStandInPath, binary);
    }
    fs::create_directories(folder);
    fs::create_directories(data() / "homes" / home);
    env["CLAUDE_CONFIG_DIR"] = (data() / "homes" / home).string();
    agents_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd " + quoted(folder.string()) + " && exec " + quoted(binary.string())},
        env));
    ChildProcess& child = *agents_.back();
    const fs::path status = data() / "homes" / home / "sessions" / (std::to_string(child.pid()) + ".json");
    while (!fs::exists(status)) {
      if (child.wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the stand-in ended: " << child.err_so_far();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The transcripts go, so the status time alone tells the last activity.
    std::error_code ec;
    fs::remove_all(data() / "homes" / home / "projects", ec);
    pids_.insert(static_cast<uint32_t>(child.pid()));
    return child;
  }

  // Rewrites the agent's status file: `status` since `at`, session "S-<pid>".
  void set_status(const std::string& home, const ChildProcess& child, const std::string& status, int64_t at,
                  const fs::path& folder) {
    const std::string pid = std::to_string(child.pid());
    dir_.write("data/homes/" + home + "/sessions/" + pid + ".json",
               R"({"pid":)" + pid + R"(,"sessionId":"S-)" + pid + R"(","cwd":")" + folder.string() +
                   R"(","kind":"interactive","status":")" + status + R"(","statusUpdatedAt":)" +
                   std::to_string(at * 1000) + "}");
  }

  // The machine sessions view of this test's processes.
  json::Value view(int64_t now) {
    AgentScan scan = scan_agent_processes();
    EXPECT_TRUE(scan.has_value());
    std::vector<json::Value> mine;
    for (const json::Value& p : scan ? *scan : std::vector<json::Value>()) {
      uint64_t pid = 0;
      if (p.find("pid")->get_u64(pid) && pids_.count(static_cast<uint32_t>(pid))) mine.push_back(p);
    }
    return collect_machine_sessions(data(), mine, now);
  }

  static uint64_t count(const json::Value& summary, const char* key) {
    uint64_t n = 0;
    EXPECT_TRUE(summary.find(key)->get_u64(n)) << key;
    return n;
  }

  // A clock standing at the real time, which these tests' agents and status files are dated by.
  const Clock& now_clock() {
    clock_.set_unix_secs(wall_now());
    return clock_;
  }

  // The protected-session registry: "absent" (no registry folder), "untrusted" (a file that is not
  // JSON) or "members" (one member naming the folder "<dir>/m").
  void write_registry(const std::string& state) {
    std::error_code ec;
    fs::remove_all(dir_ / "registry", ec);
    if (state == "absent") return;
    fs::create_directories(dir_ / "registry");
    dir_.write("registry/registry.json",
               state == "untrusted" ? std::string("{not json")
                                    : R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"pm",)"
                                      R"("match":{"folders":[")" + (dir_ / "m").string() + R"("]}}]})");
  }

  TempDir dir_;
  ManualClock clock_;
  testing::ScopedEnv registry_{"LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry" / "registry.json").string()};
  std::vector<std::unique_ptr<ChildProcess>> agents_;
  std::set<uint32_t> pids_;
};

TEST_F(SessionCapacity, CountsQuietStoppedAndWaitingSessions) {
  const fs::path w = dir_ / "w";
  const int64_t now = wall_now();
  ChildProcess& counted = agent("claude", "a1", w);
  ChildProcess& quiet = agent("claude", "a2", w);
  agent("codex", "a3", w);
  set_status("a1", counted, "idle", now - 1799, w);
  set_status("a2", quiet, "idle", now - 1800, w);
  json::Value summary = capacity_state(data(), view(now), now, ManualClock(now)).summary;
  EXPECT_EQ(count(summary, "total"), 3u);
  EXPECT_EQ(count(summary, "used"), 2u);
  EXPECT_EQ(count(summary, "quiet"), 1u);
  // An open stop of the counted session's agent session.
  const std::string session = "S-" + std::to_string(counted.pid());
  dir_.write("data/recovery.json", R"([{"event":"e1","session":")" + session +
                                       R"(","account":"a","provider":"claude","pool":"p","directory":"/w","stopped_at":)" +
                                       std::to_string(now) + R"(,"state":"waiting"}])");
  summary = capacity_state(data(), view(now), now, ManualClock(now)).summary;
  EXPECT_EQ(count(summary, "on_limit_stop"), 1u);
  EXPECT_EQ(count(summary, "used"), 1u);
  fs::remove(data() / "recovery.json");
  // A wait of its own.
  fs::create_directories(data() / "monitors");
  dir_.write("data/monitors/" + session + ".json", R"({"hold_until":)" + std::to_string(now + 600) + "}");
  summary = capacity_state(data(), view(now), now, ManualClock(now)).summary;
  EXPECT_EQ(count(summary, "on_waits"), 1u);
  EXPECT_EQ(count(summary, "on_limit_stop"), 0u);
  // A watch until the largest time there is.
  dir_.write("data/monitors/" + session + ".json", R"({"until":9223372036854775807})");
  EXPECT_EQ(count(capacity_state(data(), view(now), now, ManualClock(now)).summary, "on_waits"), 1u);
}

// A session in a turn that wrote nothing for 20 minutes: the first reading of its processor time
// has nothing to compare with, so it counts; the next one finds it used none, and it is stalled.
TEST_F(SessionCapacity, ASilentTurnCountsUntilASecondReadingFindsItIdle) {
  const fs::path w = dir_ / "w";
  const int64_t now = wall_now();
  ChildProcess& silent = agent("claude", "s1", w);
  set_status("s1", silent, "busy", now - 1200, w);
  json::Value summary = capacity_state(data(), view(now), now, ManualClock(now)).summary;
  EXPECT_EQ(count(summary, "stalled"), 0u);
  EXPECT_EQ(count(summary, "used"), 1u);
  summary = capacity_state(data(), view(now), now, ManualClock(now)).summary;
  EXPECT_EQ(count(summary, "stalled"), 1u);
  EXPECT_EQ(count(summary, "used"), 0u);
}

// With lane floors in force the status's slots per lane come from the gathering its other counts
// came from: a second gathering would read the silent session's processor time again at once and
// find it stalled.
TEST_F(SessionCapacity, TheLanesOfTheStatusCountWhatItsSummaryCounts) {
  const fs::path w = dir_ / "w";
  ChildProcess& silent = agent("claude", "s1", w);
  const int64_t now = wall_now();
  set_status("s1", silent, "busy", now - 1200, w);
  dir_.write("floors.json", R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","floor_percent":50}]})");
  testing::ScopedEnv floors{"ORVANE_LANE_FLOORS", (dir_ / "floors.json").string()};
  ASSERT_TRUE(save_capacity(data(), 5u, std::nullopt, {}, std::nullopt, false).ok());
  auto limit = load_capacity(data());
  ASSERT_TRUE(limit.ok());
  const json::Value machine = view(now);
  const CapacityView gathered = capacity_view(data(), machine, now, ManualClock(now));
  ASSERT_EQ(count_capacity(machine, gathered, now).used, 1u);
  json::Value status = json::Value::object({});
  queue_report(data(), *limit, machine, gathered, now, status);
  ASSERT_NE(status.find("lanes"), nullptr) << json::write_value(status);
  EXPECT_EQ(json::write_value(*status.find("lanes")), R"({"other":1})");
}

// Under a limit a ticket claim gathers the sessions as any start does: its reading of the silent
// session's processor time is the first, so the next gathering finds the session stalled.
TEST_F(SessionCapacity, ATicketClaimUnderALimitGathersTheSessionsFirst) {
  const fs::path w = dir_ / "w";
  ChildProcess& silent = agent("claude", "s1", w);
  set_status("s1", silent, "busy", wall_now() - 1200, w);
  ASSERT_TRUE(save_capacity(data(), 5u, std::nullopt, {}, std::nullopt, false).ok());
  Admission claimed =
      admit_start(data(), false, std::nullopt, StartRequest(TicketClaim{"no-such-ticket"}), std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<Refused>(claimed));
  EXPECT_EQ(json::write_value(*std::get<Refused>(claimed).refusal.find("state")), R"("unknown")");
  const int64_t now = wall_now();
  EXPECT_EQ(count(capacity_state(data(), view(now), now, ManualClock(now)).summary, "stalled"), 1u);
}

// An agent started inside a launched session inherits the launch's id in its environment; only a
// launch marker makes it that launch's.
TEST_F(SessionCapacity, AgentBelongsToTheLaunchItsParentMarks) {
  const std::string inherited = "L-inherited-" + dir_.path().filename().string();
  ChildProcess& child = agent("claude", "a", dir_ / "w", {{"LANTERNWICK_LAUNCH_ID", inherited}});
  auto launch_of = [&]() {
    const json::Value seen = view(wall_now());
    for (const json::Value& row : seen.find("sessions")->items()) {
      uint64_t pid = 0;
      if (row.find("pid")->get_u64(pid) && pid == static_cast<uint64_t>(child.pid())) return *row.find("launch_id");
    }
    return json::Value::string("missing");
  };
  EXPECT_TRUE(launch_of().is_null());
  // This test started the agent: a launch whose marker names this process owns it.
  ASSERT_TRUE(write_private_file((data() / "homes/m/.session.json").string(), R"({"launch_id":"L-parent"})").ok());
  ASSERT_TRUE(write_private_file((data() / "homes/m/.session-pid").string(), std::to_string(::getpid())).ok());
  EXPECT_EQ(launch_of(), json::Value::string("L-parent"));
}

// The launch chain is the process, its parent and, when the parent is a scanned agent, the
// grandparent: a great-grandparent's launch is not taken.
TEST_F(SessionCapacity, OnlyTheParentAndAnAgentParentsParentLendTheirLaunch) {
  ASSERT_TRUE(write_private_file((data() / "homes/m/.session.json").string(), R"({"launch_id":"L-top"})").ok());
  ASSERT_TRUE(write_private_file((data() / "homes/m/.session-pid").string(), std::to_string(::getpid())).ok());
  const uint32_t top = static_cast<uint32_t>(::getpid());
  auto process = [](uint32_t pid, uint32_t parent) {
    return json::Value::object({{"pid", json::Value::unsigned_integer(pid)},
                                {"parent", json::Value::unsigned_integer(parent)},
                                {"agent", json::Value::string("codex")},
                                {"started_at", json::Value::signed_integer(static_cast<int64_t>(pid))},
                                {"folder", json::Value()}});
  };
  // 4000001 runs under 4000002, which runs under 4000003, a child of this process.
  const std::vector<json::Value> scan = {process(4'000'001, 4'000'002), process(4'000'002, 4'000'003),
                                         process(4'000'003, top)};
  const json::Value seen = collect_machine_sessions(data(), scan, wall_now());
  std::vector<json::Value> launches;
  for (const json::Value& row : seen.find("sessions")->items()) launches.push_back(*row.find("launch_id"));
  EXPECT_EQ(launches, (std::vector<json::Value>{json::Value(), json::Value::string("L-top"),
                                                json::Value::string("L-top")}))
      << json::write_value(seen);
  EXPECT_EQ(count(seen, "managed"), 2u);
  EXPECT_EQ(count(seen, "unmanaged"), 1u);
}

TEST_F(SessionCapacity, AdmissionQueuesAtTheLimitAndHandsOverReadyTickets) {
  const fs::path w = dir_ / "w";
  for (const char* home : {"a1", "a2", "a3"}) agent("claude", home, w);
  ASSERT_TRUE(save_capacity(data(), 3u, std::nullopt, {}, std::nullopt, false).ok());
  WaitRequest wait;
  wait.request.request_id = "r1";
  wait.queue = true;
  Admission first = admit_start(data(), false, std::nullopt, StartRequest(wait), std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<Refused>(first));
  const json::Value& refusal = std::get<Refused>(first).refusal;
  EXPECT_EQ(json::write_value(*refusal.find("state")), R"("waiting")");
  EXPECT_EQ(capacity_refusal(refusal),
            "At capacity: this computer runs as many coding sessions as its limit allows. The start waits until one ends.");
  std::vector<Ticket> tickets = load_start_queue(data());
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(load_pool_refusals(data()).size(), 1u);
  // Asking again gives the same ticket.
  Admission again = admit_start(data(), false, std::nullopt, StartRequest(wait), std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<Refused>(again));
  EXPECT_EQ(json::write_value(*std::get<Refused>(again).refusal.find("ticket")), "\"" + tickets[0].id + "\"");
  EXPECT_EQ(load_start_queue(data()).size(), 1u);
  // The board's share is its own: a board start with no board use gets in.
  {
    Admission board = admit_start(data(), true, std::nullopt, std::nullopt, std::nullopt, now_clock());
    ASSERT_TRUE(std::holds_alternative<Admitted>(board));
  }
  // The ticket made ready with a reservation of its own, then presented by id.
  const int64_t now = wall_now();
  save_board_pending(data(), {{"held-for-r1", now, false, std::nullopt, std::nullopt, {}}});
  tickets[0].state = "ready";
  tickets[0].ready_at = now;
  tickets[0].pending = "held-for-r1";
  save_start_queue(data(), tickets);
  Admission claimed =
      admit_start(data(), false, std::nullopt, StartRequest(TicketClaim{tickets[0].id}), std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<Admitted>(claimed));
  EXPECT_EQ(std::get<Admitted>(claimed).reservation.id(), "held-for-r1");
  EXPECT_EQ(load_start_queue(data())[0].state, "started");
  Admission twice =
      admit_start(data(), false, std::nullopt, StartRequest(TicketClaim{tickets[0].id}), std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<Refused>(twice));
  EXPECT_EQ(json::write_value(*std::get<Refused>(twice).refusal.find("state")), R"("started")");
}

// A board run started here holds the board's share while it runs, also once the reservation its
// start held went back: at the limit, a second board start is refused for the board's share.
TEST_F(SessionCapacity, ARunningBoardSessionHoldsTheBoardsShare) {
  const fs::path w = dir_ / "w";
  ChildProcess& run = agent("claude", "b1", w);
  set_status("b1", run, "idle", wall_now(), w);
  // This test started the agent, so the launch whose marker names this process owns it.
  ASSERT_TRUE(write_private_file((data() / "homes/m/.session.json").string(), R"({"launch_id":"L-board"})").ok());
  ASSERT_TRUE(write_private_file((data() / "homes/m/.session-pid").string(), std::to_string(::getpid())).ok());
  ASSERT_TRUE(write_launch_record(data(), "L-board",
                                  json::read_strict(R"({"home_path":"homes/m","launch_id":"L-board",)"
                                                    R"("launched_by":{"by":"orvane-dispatch","surface":"orvane"}})")
                                      .value())
                  .ok());
  ASSERT_TRUE(save_capacity(data(), 1u, 1u, {}, std::nullopt, false).ok());
  const json::Value summary = capacity_state(data(), view(wall_now()), wall_now(), now_clock()).summary;
  EXPECT_EQ(count(summary, "board_used"), 1u);
  Admission second = admit_start(data(), true, std::nullopt, std::nullopt, std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<Refused>(second));
  EXPECT_EQ(json::write_value(*std::get<Refused>(second).refusal.find("board_used")), "1");
  EXPECT_EQ(json::write_value(*std::get<Refused>(second).refusal.find("board_admitted")), "false");

  // A run on the work list whose session is not seen yet holds the share as well, while its
  // launch record shows it running; a listed run without a record, or one marked ended, holds
  // nothing.
  ASSERT_TRUE(write_launch_record(data(), "L-board", json::read_strict(R"({"launch_id":"L-board"})").value()).ok());
  EXPECT_EQ(count(capacity_state(data(), view(wall_now()), wall_now(), now_clock()).summary, "board_used"), 0u);
  record_dispatch(data(), "L-next", wall_now() + 600);
  EXPECT_EQ(count(capacity_state(data(), view(wall_now()), wall_now(), now_clock()).summary, "board_used"), 0u);
  ASSERT_TRUE(write_private_file((data() / "homes/n/.session.json").string(), R"({"launch_id":"L-next"})").ok());
  ASSERT_TRUE(write_private_file((data() / "homes/n/.session-pid").string(), std::to_string(::getpid())).ok());
  const std::string next = R"({"dispatch":{"deadline":1},"home_path":"homes/n","launch_id":"L-next")";
  ASSERT_TRUE(write_launch_record(data(), "L-next", json::read_strict(next + "}").value()).ok());
  EXPECT_EQ(count(capacity_state(data(), view(wall_now()), wall_now(), now_clock()).summary, "board_used"), 1u);
  ASSERT_TRUE(write_launch_record(data(), "L-next", json::read_strict(next + R"(,"ended":{"kind":"exited"}})").value()).ok());
  EXPECT_EQ(count(capacity_state(data(), view(wall_now()), wall_now(), now_clock()).summary, "board_used"), 0u);
}

// Two processes ask for the last slot of a group at once: the board-pool lock lets one in.
TEST_F(SessionCapacity, RacingProcessesGetOneSlot) {
  const std::string w = (dir_ / "w").string();
  fs::create_directories(data());
  dir_.write("data/accounts.json", R"({"snapshot":{"projects":[{"pool":"web","folders":[")" + w + R"("]}]}})");
  ASSERT_TRUE(save_capacity(data(), std::nullopt, std::nullopt, {{"web", 1}}, std::nullopt, false).ok());
  int answers[2];
  int go[2];
  ASSERT_EQ(::pipe(answers), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> helpers;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(answers[0]);
      ::close(go[1]);
      {
        Admission a =
            admit_start(data(), false, std::nullopt, std::nullopt, start_group_context(data(), w), now_clock());
        const char word = std::holds_alternative<Admitted>(a) ? 'A' : 'R';
        (void)!::write(answers[1], &word, 1);
        char ignored;
        (void)!::read(go[0], &ignored, 1);  // keeps the reservation's process alive until told
      }  // dropped as a start that ends drops it: the slot is not left to its process id, which
         // another process may have by the time the next admission looks
      ::_exit(0);
    }
    helpers.push_back(pid);
  }
  ::close(answers[1]);
  ::close(go[0]);
  std::string words;
  char word;
  while (words.size() < 2 && ::read(answers[0], &word, 1) == 1) words += word;
  ::close(go[1]);
  for (pid_t pid : helpers) ::waitpid(pid, nullptr, 0);
  ::close(answers[0]);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, "AR");
  // Dropping an admission removes its reservation.
  {
    Admission mine =
        admit_start(data(), false, std::nullopt, std::nullopt, start_group_context(data(), w), now_clock());
    ASSERT_TRUE(std::holds_alternative<Admitted>(mine));
    EXPECT_TRUE(fs::exists(data() / "board-pending.json"));
  }
  EXPECT_FALSE(fs::exists(data() / "board-pending.json"));
}

TEST_F(SessionCapacity, DiskBelowTheFloorRefusesBeforeAdmission) {
  fs::create_directories(data());
  dir_.write("data/disk.json", R"({"floor_gb":1000000})");
  DiskFloorDecision decision = check_disk_floor(data(), true, std::nullopt, std::nullopt, std::nullopt, now_clock());
  ASSERT_TRUE(std::holds_alternative<DiskRefused>(decision));
  const json::Value& detail = std::get<DiskRefused>(decision).detail;
  EXPECT_EQ(json::write_value(*detail.find("reason")), R"("disk_low")");
  EXPECT_TRUE(capacity_refusal(detail).rfind("This computer's disk has ", 0) == 0);
  EXPECT_FALSE(fs::exists(data() / "board-pool.lock"));
  // A named pipe as "disk.json" gives the default floor at once.
  fs::remove(data() / "disk.json");
  ASSERT_EQ(::mkfifo((data() / "disk.json").c_str(), 0600), 0);
  EXPECT_FALSE(load_disk_floor(data()));
}

// A start passes the disk floor only for a folder a member of the registry names or one in the
// built-in protected folder; a registry that cannot be trusted names no folder at all.
TEST_F(SessionCapacity, OnlyAProtectedFolderPassesTheDiskFloor) {
  fs::create_directories(data());
  dir_.write("data/disk.json", R"({"floor_gb":1000000})");
  const std::string plain = (dir_ / "u").string();
  const std::string builtin = (dir_ / "@orvane" / "desktop" / "ceo" / "notes").string();
  const std::string named = (dir_ / "m" / "src").string();
  const struct {
    const char* registry;
    std::string folder;
    bool passes;
  } cases[] = {{"absent", plain, false},     {"absent", builtin, true},      {"untrusted", plain, false},
               {"untrusted", builtin, true}, {"untrusted", named, false},    {"members", named, true},
               {"members", plain, false},    {"members", builtin, true}};
  for (const auto& c : cases) {
    write_registry(c.registry);
    DiskFloorDecision decision = check_disk_floor(data(), true, std::nullopt, c.folder, std::nullopt, now_clock());
    EXPECT_EQ(!std::holds_alternative<DiskRefused>(decision), c.passes) << c.registry << " " << c.folder;
  }
}

// Admission and the capacity status read the time from the clock given, one that stands years
// before the real time: the reservation is dated by it, a registry member that runs out between
// it and the real time still protects its folder, and a ticket's wait is counted from it.
TEST_F(SessionCapacity, AdmissionAndTheStatusReadTheClockGiven) {
  const ManualClock clock(1'700'000'000);
  fs::create_directories(data());
  ASSERT_TRUE(save_capacity(data(), 5u, std::nullopt, {}, std::nullopt, false).ok());
  {
    Admission admitted = admit_start(data(), false, std::nullopt, std::nullopt, std::nullopt, clock);
    ASSERT_TRUE(std::holds_alternative<Admitted>(admitted));
    const std::vector<Pending> pending = load_board_pending(data(), clock.unix_now_secs());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].at, 1'700'000'000);
  }

  fs::create_directories(dir_ / "registry");
  dir_.write("registry/registry.json",
             R"({"schema":"protected-registry/1","members":[{"id":"m1","role":"pm","expiresAt":"2025-06-01T00:00:00Z",)"
             R"("match":{"folders":[")" + (dir_ / "m").string() + R"("]}}]})");
  dir_.write("data/disk.json", R"({"floor_gb":1000000})");
  const DiskFloorDecision named =
      check_disk_floor(data(), true, std::nullopt, (dir_ / "m" / "src").string(), std::nullopt, clock);
  EXPECT_FALSE(std::holds_alternative<DiskRefused>(named)) << "the member has not run out at the clock's time";
  fs::remove(data() / "disk.json");

  Ticket ticket;
  ticket.id = "t-1";
  ticket.lane = "other";
  ticket.state = "waiting";
  ticket.at = 1'700'000'000 - 90;
  ticket.expires_at = 1'700'000'000 + 3600;
  save_start_queue(data(), {ticket});
  Result<json::Value> status = lane_floors_and_breach(data(), clock);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::write_value(*status->find("queue")->find("longest_wait_seconds")), "90");
}

// A board run on the work list holds the board's share while its session runs as the clock given
// judges its ".session-pid": one of this process written at a now years before the real time.
TEST_F(SessionCapacity, TheBoardsRunsAreJudgedByTheClockGiven) {
  const ManualClock clock(1'700'000'000);
  fs::create_directories(data());
  ASSERT_TRUE(save_capacity(data(), 1u, 1u, {}, std::nullopt, false).ok());
  ASSERT_TRUE(write_private_file((data() / "homes/n/.session.json").string(), R"({"launch_id":"L-next"})").ok());
  const fs::path marker = data() / "homes/n/.session-pid";
  ASSERT_TRUE(write_private_file(marker.string(), std::to_string(::getpid())).ok());
  fs::last_write_time(marker, fs::file_time_type::clock::from_sys(clock.wall_now()));
  const std::string record = R"({"dispatch":{"deadline":1},"home_path":"homes/n","launch_id":"L-next"})";
  ASSERT_TRUE(write_launch_record(data(), "L-next", json::read_strict(record).value()).ok());
  record_dispatch(data(), "L-next", 1'700'000'600);
  const json::Value machine = collect_machine_sessions(data(), std::vector<json::Value>{}, clock.unix_now_secs(), clock);
  EXPECT_EQ(count(capacity_state(data(), machine, clock.unix_now_secs(), clock).summary, "board_used"), 1u);
  Result<json::Value> status = lane_floors_and_breach(data(), clock);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(count(*status, "board_used"), 1u);
}

// The folder a start's groups count for is text without its trailing slashes; a name that is not
// UTF-8 takes the replacement character, as the store's project folders do.
TEST_F(SessionCapacity, TheStartsGroupFolderIsTextWithoutTrailingSlashes) {
  fs::create_directories(data());
  EXPECT_FALSE(start_group_context(data(), std::string("/w")));  // no capped group
  dir_.write("data/accounts.json", R"({"snapshot":{"projects":[{"pool":"web","folders":["/w/\ufffd//"]}]}})");
  ASSERT_TRUE(save_capacity(data(), std::nullopt, std::nullopt, {{"web", 1}}, std::nullopt, false).ok());
  EXPECT_FALSE(start_group_context(data(), std::nullopt));
  const struct {
    std::string given;
    std::string folder;
  } cases[] = {{"/w///", "/w"}, {"/w/\xff", "/w/\xEF\xBF\xBD"}, {"///", ""}};
  for (const auto& c : cases) {
    auto context = start_group_context(data(), c.given);
    ASSERT_TRUE(context) << c.given;
    EXPECT_EQ(context->folder, c.folder) << c.given;
    ASSERT_EQ(context->groups.size(), 1u);
    EXPECT_EQ(context->groups[0].folders, std::vector<std::string>{"/w/\xEF\xBF\xBD"});
  }
}

TEST_F(SessionCapacity, PoolHoursCloseIntoTheJournalWithGaps) {
  fs::create_directories(data());
  const int64_t hour = 1'800'000'000 - 1'800'000'000 % 3600;
  PoolHourSample sample;
  sample.cap = 4;
  sample.used = 3;
  sample.lanes = {{"orvane", 1}, {"other", 2}};
  record_pool_hours(data(), sample, hour + 10);
  auto open = json::read_strict(TempDir::read(data() / "pool-hours-open.json"));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(json::write_value(*open->find("samples")), "1");
  EXPECT_FALSE(fs::exists(data() / "pool-hours.jsonl"));
  // Lines already there stay as they were, but for a carriage return before a line feed; blank
  // lines go.
  {
    std::ofstream(data() / "pool-hours.jsonl", std::ios::binary) << "{\"a\":1}\r\n \t\n{\"b\":2}\r";
    fs::permissions(data() / "pool-hours.jsonl", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  record_pool_hours(data(), sample, hour + 3 * 3600 + 5);
  const std::string journal = TempDir::read(data() / "pool-hours.jsonl");
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(journal.substr(start, end - start));
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 5u) << journal;
  EXPECT_EQ(lines[0], R"({"a":1})");
  EXPECT_EQ(lines[1], "{\"b\":2}\r");
  EXPECT_NE(lines[2].find(R"("outside_stream_max":2)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("hour_unix":)" + std::to_string(hour)), std::string::npos);
  EXPECT_EQ(lines[3], R"({"gap":true,"hour":")" + *format_unix_time(hour + 3600) + R"(","hour_unix":)" +
                          std::to_string(hour + 3600) + R"(,"schema":"pool-hour/1"})");
  EXPECT_NE(lines[4].find(std::to_string(hour + 7200)), std::string::npos);
}

TEST_F(SessionCapacity, BreachOpensOnceAndClosesAtTheLimit) {
  fs::create_directories(data());
  ASSERT_TRUE(save_capacity(data(), 4u, std::nullopt, {}, std::nullopt, false).ok());
  const json::Value listing = view(wall_now());
  auto figures = [](uint64_t used) {
    return json::Value::object({{"cap", json::Value::unsigned_integer(4)}, {"used", json::Value::unsigned_integer(used)}});
  };
  record_capacity_breach(data(), figures(5), listing, 100, ManualClock(100));
  const std::string marker = TempDir::read(data() / "capacity-breach.json");
  EXPECT_EQ(marker, R"({"cap":4,"sessions":[],"since":100,"used":5})");
  auto status = lane_floors_and_breach(data(), now_clock());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::write_value(*status->find("breach")), marker);
  record_capacity_breach(data(), figures(6), listing, 200, ManualClock(200));
  EXPECT_EQ(TempDir::read(data() / "capacity-breach.json"), marker);
  EXPECT_EQ(TempDir::read(data() / "capacity-breaches.jsonl"), R"({"at":100,"cap":4,"sessions":[],"used":5})" "\n");
  // The open breach is this folder's however its path is written: without the marker, the same
  // folder with a trailing slash records nothing new.
  fs::remove(data() / "capacity-breach.json");
  record_capacity_breach(data().string() + "/", figures(6), listing, 250, ManualClock(250));
  EXPECT_FALSE(fs::exists(data() / "capacity-breach.json"));
  record_capacity_breach(data(), figures(4), listing, 300, ManualClock(300));
  EXPECT_FALSE(fs::exists(data() / "capacity-breach.json"));
}

// A breach's session entries allow a session beyond the limit only in a protected folder: one a
// member of the registry names or the built-in protected folder, never every folder because the
// registry cannot be trusted. The rows' pids lie above any pid_max, so no process status is found
// and each row counts.
TEST_F(SessionCapacity, ABreachAllowsOnlySessionsInProtectedFolders) {
  fs::create_directories(data());
  ASSERT_TRUE(save_capacity(data(), 1u, std::nullopt, {}, std::nullopt, false).ok());
  const std::string folders[] = {(dir_ / "u").string(), (dir_ / "@orvane" / "desktop" / "ceo").string(),
                                 (dir_ / "m").string()};
  json::Value::Items rows;
  for (size_t i = 0; i < std::size(folders); ++i) {
    rows.push_back(json::Value::object({{"agent", json::Value::string("claude")},
                                        {"folder", json::Value::string(folders[i])},
                                        {"pid", json::Value::unsigned_integer(4'194'305 + i)}}));
  }
  const json::Value listing = json::Value::object({{"sessions", json::Value::array(rows)}});
  const json::Value figures = json::Value::object({{"cap", json::Value::unsigned_integer(1)},
                                                   {"used", json::Value::unsigned_integer(3)}});
  const struct {
    const char* registry;
    const char* allowed;  // per folder: plain, built-in, named by the member
  } cases[] = {{"absent", "false,true,false"}, {"untrusted", "false,true,false"}, {"members", "false,true,true"}};
  int64_t now = 1'800'000'000;
  for (const auto& c : cases) {
    write_registry(c.registry);
    record_capacity_breach(data(), figures, listing, now, ManualClock(now));
    auto marker = json::read_strict(TempDir::read(data() / "capacity-breach.json"));
    ASSERT_TRUE(marker.ok()) << c.registry;
    std::string allowed;
    for (const json::Value& entry : marker->find("sessions")->items()) {
      allowed += (allowed.empty() ? "" : ",") + json::write_value(*entry.find("allowed"));
    }
    EXPECT_EQ(allowed, c.allowed) << c.registry;
    // No limit: the breach closes.
    record_capacity_breach(data(), json::Value::object({}), listing, now + 1, ManualClock(now + 1));
    now += 10;
  }
}

}  // namespace
}  // namespace lanternwick
