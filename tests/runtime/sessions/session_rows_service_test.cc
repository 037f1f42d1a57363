// The sessions list of this computer from real files and real agent processes: launch folders and
// homeless launches, the compiled Claude Code stand-in with its monitor record, the resumable log
// and the live-session registry, and the session tree's caches.
#include "runtime/sessions/session_rows_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "platform/process_facts.h"
#include "runtime/sessions/launch_rows.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_list.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string text(const json::Value& value) { return json::write_value(value); }

std::string quoted(const std::string& value) { return "'" + value + "'"; }

class SessionRowsService : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }

  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_private_file((data() / name).string(), content).ok()) << name;
  }
  void record(const std::string& id, const std::string& members) {
    ASSERT_TRUE(write_launch_record(data(), id, *json::read_strict(R"({"launch_id":")" + id + "\"" + members + "}")).ok());
  }
  // A launch folder whose ".session-pid" names `pid` (none: no marker).
  void launch_folder(const std::string& folder, const std::string& session_json, std::optional<int> pid) {
    put(folder + "/.session.json", session_json);
    if (pid) put(folder + "/.session-pid", std::to_string(*pid));
  }

  // The stand-in as "claude" in `folder`, its configuration the agent home `home`, running session `session`.
  ChildProcess& agent(const std::string& home, const std::string& session, const fs::path& folder) {
    const fs::path binary = dir_ / "bin" / "claude";
    if (!fs::exists(binary)) {
      fs::create_directories(binary.parent_path());
      fs::copy_file(testing::kAgentStandInPath, binary);
    }
    fs::create_directories(folder);
    put("homes/" + home + "/stand-in-session", session + "\n");
    agents_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd " + quoted(folder.string()) + " && exec " + quoted(binary.string())},
        std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", (data() / "homes" / home).string()}}));
    ChildProcess& child = *agents_.back();
    const fs::path status = data() / "homes" / home / "sessions" / (std::to_string(child.pid()) + ".json");
    while (!fs::exists(status)) {
      if (child.wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the stand-in ended: " << child.err_so_far();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  json::Value rows() { return session_rows_timed(SessionRowsRequest{data(), json::Value(), {}}); }

  // The row with this id, or null.
  static json::Value row(const json::Value& answer, const std::string& id) {
    for (const json::Value& r : answer.find("rows")->items()) {
      if (r.find("id")->as_string() == id) return r;
    }
    return json::Value();
  }

  testing::TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> agents_;
};

TEST_F(SessionRowsService, LaunchFoldersGiveRowsOfTheirSessionRecords) {
  ChildProcess live({"/bin/sleep", "600"}, {});
  const int pid = live.pid();
  const int64_t now = wall_now();
  record("L1", R"(,"launched_at":)" + std::to_string(now - 10) + R"(,"turns":7,"ended":null,"home_path":"homes/a1")");
  launch_folder("homes/a1", R"({"launch_id":"L1","provider":"claude","ended":"kept","launched_at":)" +
                                std::to_string(now - 10) + "}",
                pid);
  launch_folder("runtimes/r1", R"({"launch_id":"L2","launched_at":)" + std::to_string(now - 5) + "}", pid);
  launch_folder("homes/ended", R"({"launch_id":"L3","launched_at":1})", std::nullopt);
  launch_folder("homes/array", "[1]", pid);
  launch_folder("homes/\xff", R"({"launch_id":"L4"})", pid);
  // A ".session.json" that is a link or a named pipe is never read.
  put("homes/linked/.session-pid", std::to_string(pid));
  fs::create_symlink(data() / "homes" / "a1" / ".session.json", data() / "homes" / "linked" / ".session.json");
  put("homes/pipe/.session-pid", std::to_string(pid));
  ASSERT_EQ(mkfifo((data() / "homes" / "pipe" / ".session.json").c_str(), 0600), 0);
  fs::create_directories(data() / "homes" / "bare");
  put("homes/bare/.session-pid", std::to_string(pid));

  std::vector<std::string> listed;
  for (const json::Value& r : collect_session_rows(data(), false)) {
    listed.push_back(r.find("launch_id")->as_string() + " " + r.find("state")->as_string() + " " +
                     text(*r.find("home")) + " " + text(*r.find("home_dir")));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{R"(L2 running "runtimes" "runtimes/r1")",
                                              R"(L1 running "homes" "homes/a1")", R"(L4 running "homes" null)"}));
  const std::vector<json::Value> all = collect_session_rows(data(), true);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(text(*all[2].find("launch_id")), R"("L3")");
  EXPECT_EQ(text(*all[2].find("state")), R"("ended")");
  EXPECT_TRUE(all[2].find("started_at")->is_null());
  // What the record learnt replaces the folder's record, but a null there keeps it.
  EXPECT_EQ(text(*all[1].find("turns")), "7");
  EXPECT_EQ(text(*all[1].find("ended")), R"("kept")");
  EXPECT_TRUE(all[1].find("started_at")->is_integer());
}

TEST_F(SessionRowsService, HomelessLaunchesRunWhileHostedOrRecentlyLive) {
  const int64_t now = wall_now();
  record("H1", R"(,"home_path":null,"launched_at":)" + std::to_string(now - 86400) +
                   R"(,"provider_session_id":"no-such-session","session_started_at":5)");
  record("H2", R"(,"home_path":null,"launched_at":)" + std::to_string(now - 100) + R"(,"ended":{"kind":"exit"})");
  record("H3", R"(,"launched_at":)" + std::to_string(now - 50));  // no "home_path" at all
  record("H4", R"(,"home_path":"homes/x","launched_at":)" + std::to_string(now - 50));
  // A last turn at the earliest time there is lies more than a day back.
  record("H5", R"(,"home_path":null,"launched_at":)" + std::to_string(now - 10) +
                   R"(,"last_turn_at":-9223372036854775808,"provider_session_id":"no-such-session")");
  // A recent one whose session a running Claude Code holds.
  const std::string session = "S-homeless-" + dir_.path().filename().string();
  agent("a1", session, dir_ / "w");
  record("H6", R"(,"home_path":null,"launched_at":)" + std::to_string(now - 20) + R"(,"provider_session_id":")" +
                   session + "\"");
  for (const char* id : {"H1", "H2", "H3", "H4", "H5", "H6"}) put(std::string("launches/homeless/") + id, "");
  put("launches/homeless/.complete", "");
  const std::vector<json::Value> running = collect_session_rows(data(), false);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(text(*running[0].find("launch_id")), R"("H6")");
  EXPECT_EQ(text(*running[0].find("state")), R"("running")");
  std::vector<std::string> listed;
  for (const json::Value& r : collect_session_rows(data(), true)) {
    listed.push_back(r.find("launch_id")->as_string() + " " + r.find("state")->as_string() + " " +
                     text(*r.find("started_at")) + " " + text(*r.find("home")) + " " +
                     std::to_string(r.count("home_path")));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"H5 ended null null 0", "H6 running null null 0", "H2 ended null null 0",
                                              "H1 ended 5 null 0"}));
}

TEST_F(SessionRowsService, AgentRowsWaitWhileTheirMonitorHoldsThem) {
  const std::string session = "S-held-" + dir_.path().filename().string();
  ChildProcess& claude = agent("a1", session, dir_ / "w");
  const std::string id = "pid:" + std::to_string(claude.pid());
  const int64_t now = wall_now();
  put("monitors/" + session + ".json", R"({"hold_until":)" + std::to_string(now + 600) + "}");
  json::Value answer = rows();
  json::Value held = row(answer, id);
  ASSERT_TRUE(held.is_object()) << text(answer);
  EXPECT_EQ(text(*held.find("group")) + text(*held.find("why")), R"("waiting""monitoring")");
  EXPECT_EQ(text(*held.find("wait")), R"({"held":true,"until":)" + std::to_string(now + 600) + "}");
  EXPECT_EQ(text(*held.find("session_id")), "\"" + session + "\"");
  EXPECT_EQ(text(*answer.find("degraded")), R"(["recovery"])");
  EXPECT_TRUE(answer.find("observed_at")->is_integer());
  fs::remove(data() / "monitors" / (session + ".json"));
  json::Value working = row(rows(), id);
  EXPECT_EQ(text(*working.find("group")) + text(*working.find("why")), R"("running""working")");
}

TEST_F(SessionRowsService, TreeIsKeptUntilAListedProcessEnds) {
  ChildProcess& claude = agent("a1", "S-tree-" + dir_.path().filename().string(), dir_ / "w");
  const int64_t now = wall_now();
  // The list holds every agent process of this computer, those of tests running beside this one too; when
  // one of theirs ends between the two reads the tree is rightly rebuilt, so the pair is read again.
  json::Value first;
  json::Value again;
  for (int attempt = 0; attempt < 20; ++attempt) {
    clear_session_caches();
    first = read_session_tree(data(), now);
    again = read_session_tree(data(), now + 74);
    if (text(again) == text(first)) break;
  }
  EXPECT_EQ(text(again), text(first));
  claude.signal(SIGKILL);
  claude.wait();
  const json::Value rebuilt = read_session_tree(data(), now + 74);
  EXPECT_EQ(text(*rebuilt.find("observed_at")), std::to_string(now + 74));
  EXPECT_EQ(text(rebuilt).find("\"pid\":" + std::to_string(claude.pid())), std::string::npos);
}

TEST_F(SessionRowsService, TreeOfAnOlderListNeverReplacesTheCachedOne) {
  // The list holds every agent process of the person, those of their own Claude Code and its
  // helpers too: when one of them ends before the last read, the list is rightly taken anew (at
  // now + 1) and no cached tree applies, so the stores are made again on a list that held, two
  // seconds on (a tree of an earlier attempt's list must not outrank this one's).
  std::string kept;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int64_t now = wall_now() + 2 * attempt;
    clear_session_caches();  // a generation above 0, so one below it exists
    (void)read_session_tree(data(), now);  // the list of `now`, kept for 75 s
    const uint64_t generation = session_cache_generation();
    store_session_tree(data(), now, generation, *json::read_strict(R"({"kept":1})"));
    store_session_tree(data(), now - 1, generation + 5, *json::read_strict(R"({"older":1})"));
    store_session_tree(data(), now, generation - 1, *json::read_strict(R"({"older":2})"));
    kept = text(read_session_tree(data(), now + 1));
    const std::optional<std::pair<int64_t, json::Value>> listed = last_listed_sessions(data());
    ASSERT_TRUE(listed.has_value());
    if (listed->first == now) break;
  }
  EXPECT_EQ(kept, R"({"kept":1})");
}

// A clearing empties the tree cache: a tree stored before it, even of a later list, holds back
// no store of the lists after it.
TEST_F(SessionRowsService, AClearingEmptiesTheTreeCache) {
  std::string kept;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int64_t now = wall_now() + 2 * attempt;
    store_session_tree(data(), now + 10, session_cache_generation(), *json::read_strict(R"({"stale":1})"));
    clear_session_caches();
    (void)read_session_tree(data(), now);  // the list of `now`, of the generation after the clearing
    store_session_tree(data(), now, session_cache_generation(), *json::read_strict(R"({"fresh":1})"));
    kept = text(read_session_tree(data(), now + 1));
    const std::optional<std::pair<int64_t, json::Value>> listed = last_listed_sessions(data());
    ASSERT_TRUE(listed.has_value());
    if (listed->first == now) break;
  }
  EXPECT_EQ(kept, R"({"fresh":1})");
}

class SessionRowsLedger : public SessionRowsService {
 protected:
  // A registry entry of `session` ended by `ended` at `ended_at`, run in `cwd` with configuration `config`.
  static std::string entry(const std::string& session, const std::string& config, const std::string& cwd,
                           const std::string& ended, int64_t ended_at) {
    return "\"" + session + R"(":{"config":")" + config + R"(","cwd":")" + cwd + R"(","host":"terminal","pid":1,)" +
           R"("first_seen":)" + std::to_string(ended_at - 1000) + R"(,"last_seen":)" + std::to_string(ended_at - 10) +
           R"(,"kind":"interactive","ended_at":)" + std::to_string(ended_at) + R"(,"ended":")" + ended + "\"}";
  }
  void transcript(const std::string& session, const std::string& content) {
    const fs::path path = *agent_transcript_path(config(), "/w", session);
    ASSERT_TRUE(write_private_file(path.string(), content).ok());
  }
  std::string config() const { return (data() / "homes" / "c").string(); }
};

TEST_F(SessionRowsLedger, ResumableAndRegistrySessionsBecomeClosedRows) {
  const int64_t now = wall_now();
  put("resumable.jsonl", R"({"session":"P","reason":"parked","cwd":"/w","at":)" + std::to_string(now - 50) + "}\n" +
                             R"({"session":"Q","reason":"parked","cwd":"/u/@orvane/desktop/ceo/x","at":)" +
                             std::to_string(now - 40) + "}\n");
  put("live-sessions.json",
      R"({"version":1,"sessions":{)" + entry("B-exit", config(), "/w", "boot", now - 100) + "," +
          entry("B-live", config(), "/w", "boot", now - 100) + "," + entry("B-pipe", config(), "/w", "boot", now - 100) +
          "," + entry("B-resumed", config(), "/w", "boot", now - 100) + "," +
          entry("../../x", config(), "/w", "boot", now - 100) + "," + entry("W-old", config(), "/w", "watched", now - 86500) +
          "}}");
  transcript("B-exit", R"({"type":"user","message":{"content":"<command-name>/exit</command-name>"}})"
                       "\n");
  transcript("B-live", R"({"type":"user","message":{"content":"go on"}})"
                       "\n");
  const fs::path pipe = *agent_transcript_path(config(), "/w", "B-pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The "/exit" a transcript outside the home would show is never read for a session id that leads there.
  ASSERT_TRUE(write_private_file((data() / "homes" / "c" / "x.jsonl").string(), "<command-name>/exit</command-name>\n").ok());
  const std::optional<int64_t> boot = platform::system_boot_time();
  ASSERT_TRUE(boot.has_value());
  put("boot-resume.jsonl", R"({"boot":)" + std::to_string(*boot) + R"(,"session":"B-resumed","phase":"done"})" "\n");

  const json::Value answer = rows();
  auto shown = [&](const std::string& id) {
    const json::Value r = row(answer, id);
    return r.is_null() ? std::string("none") : r.find("why")->as_string() + " " + text(*r.find("acts"));
  };
  EXPECT_EQ(shown("closed:P"), R"(closed_idle ["continue"])");
  EXPECT_EQ(shown("closed:Q"), "none");
  EXPECT_EQ(shown("closed:B-live"), R"(ended_seen ["continue"])");
  EXPECT_EQ(shown("closed:B-exit"), "ended []");
  EXPECT_EQ(shown("closed:B-pipe"), R"(ended_seen ["continue"])");
  EXPECT_EQ(shown("closed:B-resumed"), "none");
  EXPECT_EQ(shown("closed:../../x"), R"(ended_seen ["continue"])");
  EXPECT_EQ(shown("closed:W-old"), "none");
  EXPECT_EQ(text(*row(answer, "closed:P").find("group")), R"("ended")");
}

// The registry's times may be any 64-bit numbers: one seen at the earliest time has an outcome
// after it, one ended at the earliest time ended long ago; neither gives a ledger row.
TEST_F(SessionRowsLedger, TimesAtTheEndsOfTheRangeGiveNoLedgerRow) {
  const int64_t now = wall_now();
  put("resumable.jsonl", R"({"session":"X","reason":"parked","cwd":"/w","at":)" + std::to_string(now - 50) + "}\n");
  const std::string earliest = std::to_string(std::numeric_limits<int64_t>::min());
  auto registry_entry = [&](const std::string& session, const std::string& last_seen, const std::string& ended_at) {
    return "\"" + session + R"(":{"config":")" + config() + R"(","cwd":"/w","host":"terminal","pid":1,"first_seen":)" +
           earliest + R"(,"last_seen":)" + last_seen + R"(,"kind":"interactive","ended_at":)" + ended_at +
           R"(,"ended":"watched"})";
  };
  put("live-sessions.json", R"({"version":1,"sessions":{)" + registry_entry("X", earliest, std::to_string(now - 100)) +
                                "," + registry_entry("Y", std::to_string(now - 200), earliest) + "}}");
  const json::Value answer = rows();
  EXPECT_EQ(row(answer, "closed:X").find("why")->as_string(), "closed_idle");  // the log's row, not the ledger's
  EXPECT_TRUE(row(answer, "closed:Y").is_null());
}

// A session acted on 100 s ago whose last log line is older still: the latest of its lines, not
// the last one, holds back the registry's ledger entry of it.
TEST_F(SessionRowsLedger, AnEarlierLineWithALaterTimeHoldsBackTheLedger) {
  const int64_t now = wall_now();
  put("resumable.jsonl", R"({"session":"Z","reason":"parked","cwd":"/w","at":)" + std::to_string(now - 100) + "}\n" +
                             R"({"session":"Z","reason":"parked","cwd":"/w","at":)" + std::to_string(now - 5000) + "}\n");
  // Last seen 150 s ago: the outcome 100 s ago is after it.
  put("live-sessions.json", R"({"version":1,"sessions":{)" + entry("Z", config(), "/w", "watched", now - 140) + "}}");
  const json::Value z = row(rows(), "closed:Z");
  ASSERT_FALSE(z.is_null());
  EXPECT_EQ(z.find("why")->as_string(), "closed_idle");  // the log's row, not the ledger's
}

}  // namespace
}  // namespace lanternwick
