#include "runtime/sessions/session_watch.h"
#include "runtime/sessions/launch_session_correction.h"
#include "runtime/sessions/session_watch_tick.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_list.h"
#include "runtime/sessions/session_rows_service.h"
#include "runtime/state/paced_thread.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

std::vector<std::string> kinds_and_ids(const std::vector<json::Value>& findings) {
  std::vector<std::string> out;
  for (const json::Value& finding : findings) out.push_back(finding_identity(finding));
  return out;
}

TEST(WatchFindings, DuplicatesGoneAndStuck) {
  const json::Value live = parse(R"([{"pid":95,"folder":"/a","launch_id":"L-live"},)"
                                 R"({"pid":7,"folder":"/d","launch_id":"L-disp","quiet_minutes":45}])");
  const std::vector<std::pair<std::string, uint32_t>> processes = {{"S2", 812}, {"S1", 95}, {"S2", 4410},
                                                                   {"S2", 95},  {"S3", 7}};
  auto launch = [](const std::string& id, int64_t age, const std::string& extra = "") {
    return parse(R"({"launch_id":")" + id + R"(","launched_at":)" + std::to_string(kNow - age) +
                 R"(,"working_directory":"/w")" + extra + "}");
  };
  const std::vector<json::Value> launches = {
      launch("L-599", 599),
      launch("L-600", 600),
      launch("L-ended", 900, R"(,"ended":{"kind":"exit"})"),
      launch("L-home", 900, R"(,"home_running":true)"),
      launch("L-remote", 900, R"(,"dispatch":{"target":"box"})"),
      launch("L-live", 900),
      launch("L-disp", 900, R"(,"dispatch":{"workflow":"w"},"log_written_at":)" + std::to_string(kNow - 600)),
      parse(R"({"launch_id":"L-nodate"})"),
  };
  const std::vector<json::Value> findings = compute_watch_findings(live, launches, processes, kNow, true);
  EXPECT_EQ(kinds_and_ids(findings), (std::vector<std::string>{"duplicate:S2", "gone:L-600"}));
  EXPECT_EQ(json::write_value(findings[0]), R"({"folder":"/a","kind":"duplicate","pids":[95,812,4410],"session_id":"S2"})");
  EXPECT_EQ(json::write_value(*findings[1].find("since")), std::to_string(kNow - 600));

  // The dispatched session's log was written ten minutes ago: not stuck; at half an hour it is.
  std::vector<json::Value> quieter = launches;
  quieter[6] = launch("L-disp", 900, R"(,"dispatch":{"workflow":"w"},"log_written_at":)" + std::to_string(kNow - 1800));
  EXPECT_EQ(kinds_and_ids(compute_watch_findings(live, quieter, processes, kNow, true)),
            (std::vector<std::string>{"duplicate:S2", "gone:L-600", "stuck:L-disp"}));
  quieter[6] = launch("L-disp", 900, R"(,"dispatch":{"workflow":"w"},"log_written_at":)" + std::to_string(kNow - 1799));
  EXPECT_EQ(compute_watch_findings(live, quieter, processes, kNow, true).size(), 2u);

  // Without a complete view nothing is gone.
  EXPECT_EQ(kinds_and_ids(compute_watch_findings(live, launches, processes, kNow, false)),
            (std::vector<std::string>{"duplicate:S2"}));

  // A record's times may hold any 64-bit number: the oldest launch is long gone, and a log
  // written at the start of time leaves the session as quiet as it is.
  std::vector<json::Value> extreme = launches;
  extreme[0] = parse(R"({"launch_id":"L-599","launched_at":-9223372036854775808})");
  extreme[6] = launch("L-disp", 900, R"(,"dispatch":{"workflow":"w"},"log_written_at":-9223372036854775808)");
  EXPECT_EQ(kinds_and_ids(compute_watch_findings(live, extreme, processes, kNow, true)),
            (std::vector<std::string>{"duplicate:S2", "gone:L-599", "gone:L-600", "stuck:L-disp"}));
}

TEST(WatchRecord, FirstSeenCarriesAndUnchangedFindingsAreNotWritten) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "session-watch.json";
  auto inode = [&] {
    struct stat facts {};
    return ::stat(file.c_str(), &facts) == 0 ? facts.st_ino : 0;
  };
  const json::Value gone = parse(R"({"kind":"gone","launch_id":"L1"})");
  ManualClock clock(kNow);
  auto record = [&](int64_t now, std::vector<json::Value> findings) {
    settle_and_record_findings(dir.path(), now, std::move(findings), {}, clock);
  };
  record(kNow, {});
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing found, nothing before
  record(kNow, {gone});
  EXPECT_EQ(testing::TempDir::read(file), R"({"at":1800000000,"findings":[{"first_seen":1800000000,"kind":"gone","launch_id":"L1"}]})");
  const auto written = inode();
  record(kNow + 60, {gone});
  EXPECT_EQ(inode(), written);
  // Gone for one tick, then back: a new first sighting.
  record(kNow + 120, {});
  EXPECT_EQ(testing::TempDir::read(file), R"({"at":1800000120,"findings":[]})");
  record(kNow + 180, {gone});
  int64_t first_seen = 0;
  ASSERT_TRUE(session_watch_file(dir.path()).at(0).find("first_seen")->get_i64(first_seen));
  EXPECT_EQ(first_seen, kNow + 180);
  // However long the list grows, it reads back whole and its first sightings stay.
  const json::Value long_one = parse(R"({"kind":"gone","launch_id":"L2","folder":")" + std::string(5u << 20, 'a') + "\"}");
  record(kNow + 240, {gone, long_one});
  ASSERT_GT(std::filesystem::file_size(file), 5u << 20);
  record(kNow + 300, {gone, long_one});
  const std::vector<json::Value> kept = session_watch_file(dir.path());
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_TRUE(kept.at(1).find("first_seen")->get_i64(first_seen));
  EXPECT_EQ(first_seen, kNow + 240);
  // A file whose findings are not a list holds none.
  dir.write("session-watch.json", R"({"at":1,"findings":{}})");
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(session_watch_file(dir.path()).empty());
}

TEST(WatchRecord, TakingAnOfferEndsItsContinuableFinding) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "session-watch.json";
  const std::string watch = R"({"at":5,"findings":[{"kind":"gone","launch_id":"L1","session_id":"S1","continuable":true},)"
                            R"({"kind":"gone","launch_id":"L2","session_id":"S2","continuable":true}],"extra":1})";
  ASSERT_TRUE(write_private_file(file.string(), watch).ok());
  write_continue_offers(dir.path(), {{"S1", parse(R"({"launch_id":"L1","offered_at":5,"taken_at":null})")},
                                     {"S3", parse(R"({"launch_id":null,"offered_at":5,"taken_at":7})")}});
  mark_session_taken(dir.path(), "S1", 50);
  EXPECT_EQ(testing::TempDir::read(file), R"({"at":5,"findings":[{"kind":"gone","launch_id":"L1","session_id":"S1",)"
                                          R"("continuable":false},{"kind":"gone","launch_id":"L2","session_id":"S2",)"
                                          R"("continuable":true}],"extra":1})");
  EXPECT_EQ(json::write_value(read_continue_offers(dir.path()).at("S1")),
            R"({"launch_id":"L1","offered_at":5,"taken_at":50})");
  // A taken offer keeps its first time; a finding without "continuable" leaves the file alone.
  mark_session_taken(dir.path(), "S3", 60);
  EXPECT_EQ(json::write_value(*read_continue_offers(dir.path()).at("S3").find("taken_at")), "7");
  const std::string before = testing::TempDir::read(file);
  mark_session_taken(dir.path(), "S1", 70);
  EXPECT_EQ(testing::TempDir::read(file), before);
  EXPECT_EQ(json::write_value(*read_continue_offers(dir.path()).at("S1").find("taken_at")), "50");
}

TEST(LaunchSessions, CorrectionKeepsEarlierIdsNested) {
  testing::TempDir dir;
  ASSERT_TRUE(write_launch_record(dir.path(), "L1", parse(R"({"launch_id":"L1","launched_at":1799999900,)"
                                                            R"("provider_session_id":"old"})"))
                  .ok());
  auto agent = [](std::string session, int64_t started) {
    return LaunchedAgent{"L1", 42, std::move(session), started};
  };
  const AgentFoldersOf folders_of = [](uint32_t) { return std::optional<AgentFolders>(AgentFolders{"/h", "/w"}); };
  const auto correct = [&](LaunchedAgent one, std::optional<int64_t> boot_time) {
    return correct_launch_sessions(dir.path(), {std::move(one)}, kNow, boot_time, folders_of);
  };
  EXPECT_EQ(correct(agent("new", kNow - 90), std::nullopt), 1u);
  json::Value record = *read_launch_record(dir.path(), "L1");
  EXPECT_EQ(record.find("provider_session_id")->as_string(), "new");
  EXPECT_EQ(json::write_value(*record.find("nested_sessions")), R"(["old"])");
  EXPECT_TRUE(record.find("transcript")->is_null());
  // Nothing more to do for the same id; a session that began over a minute before the launch is
  // not the launch's; an id that would leave the folder is refused.
  EXPECT_EQ(correct(agent("new", kNow - 90), std::nullopt), 0u);
  EXPECT_EQ(correct(agent("older", 1799999900 - 61), std::nullopt), 0u);
  EXPECT_EQ(correct(agent("../x", kNow - 90), std::nullopt), 0u);
  // Back to the old id: it leaves the nested list, the current one joins it.
  EXPECT_EQ(correct(agent("old", kNow - 90), std::nullopt), 1u);
  record = *read_launch_record(dir.path(), "L1");
  EXPECT_EQ(json::write_value(*record.find("nested_sessions")), R"(["new"])");
  // A launch before the computer's start is left alone.
  EXPECT_EQ(correct(agent("third", kNow - 90), 1799999950), 0u);
}

// Two stand-in agents run one session; the tick records the duplicate and the live session once.
TEST(WatchTick, DuplicateSessionAndItsEnd) {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "person").string()};
  testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directories(data / "homes" / "acct1" / "sessions");
  const std::filesystem::path claude = dir / "claude";
  std::filesystem::copy_file("/bin/sleep", claude);
  auto first = std::make_unique<testing::ChildProcess>(std::vector<std::string>{claude.string(), "300"},
                                                       std::map<std::string, std::string>{});
  auto second = std::make_unique<testing::ChildProcess>(std::vector<std::string>{claude.string(), "300"},
                                                        std::map<std::string, std::string>{});
  ASSERT_TRUE(testing::wait_until_running(first->pid(), "claude"));
  ASSERT_TRUE(testing::wait_until_running(second->pid(), "claude"));
  for (const auto* agent : {first.get(), second.get()}) {
    dir.write("data/homes/acct1/sessions/" + std::to_string(agent->pid()) + ".json",
              R"({"pid":)" + std::to_string(agent->pid()) +
                  R"(,"sessionId":"S-dup","cwd":"/w","kind":"interactive","status":"idle"})");
  }
  // A launch ten minutes old whose session is nowhere.
  ASSERT_TRUE(write_launch_record(data, "L-old", parse(R"({"launch_id":"L-old","launched_at":)" +
                                                          std::to_string(system_clock().unix_now_secs() - 600) +
                                                          R"(,"working_directory":"/w"})"))
                  .ok());
  run_session_watch_tick(data, system_clock().unix_now_secs(), system_clock());

  const std::vector<json::Value> findings = session_watch_file(data);
  ASSERT_EQ(kinds_and_ids(findings), (std::vector<std::string>{"duplicate:S-dup", "gone:L-old"}));
  const uint32_t low = static_cast<uint32_t>(std::min(first->pid(), second->pid()));
  const uint32_t high = static_cast<uint32_t>(std::max(first->pid(), second->pid()));
  EXPECT_EQ(json::write_value(*findings[0].find("pids")), "[" + std::to_string(low) + "," + std::to_string(high) + "]");
  EXPECT_EQ(findings[0].find("copies")->items().size(), 2u);
  EXPECT_TRUE(findings[0].find("close")->is_object());
  EXPECT_TRUE(findings[0].find("first_seen")->is_integer());

  LiveSessions registry = read_live_sessions_file(data);
  ASSERT_EQ(registry.sessions.size(), 1u);
  EXPECT_EQ(registry.sessions.at("S-dup").pid, low);
  EXPECT_FALSE(registry.sessions.at("S-dup").ended);

  first.reset();
  second.reset();
  run_session_watch_tick(data, system_clock().unix_now_secs(), system_clock());
  EXPECT_EQ(read_live_sessions_file(data).sessions.at("S-dup").ended, "watched");
  EXPECT_EQ(kinds_and_ids(session_watch_file(data)), (std::vector<std::string>{"gone:L-old"}));
}

// Gone sessions against their launch records and transcripts in agent homes of the data folder:
// one whose last turn ended finished, one cut off mid-turn can be continued, and the offers of
// "continue-offers.json" are made, taken and aged.
TEST(WatchRecord, GoneSessionsFinishedOrCutOffAndTheirContinueOffers) {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "person").string()};
  testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
  const std::filesystem::path data = dir / "data";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string mid_turn = R"({"type":"user","message":{"role":"user","content":"go on"}})";
  const std::string ended = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";
  // Session `id` of launch "L-<id>", its last turn at now - 1000 and its transcript written
  // `gap` seconds after that; gives its gone finding.
  auto gone = [&](const std::string& id, const std::string& last_line, int64_t gap) {
    const std::string folder = (dir / ("w-" + id)).string();
    std::string project = folder;
    for (char& c : project) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    const std::filesystem::path transcript = data / "homes" / id / "projects" / project / (id + ".jsonl");
    std::filesystem::create_directories(transcript.parent_path());
    std::ofstream(transcript) << last_line << "\n";
    // Whole seconds from the test's own `now`, so the 30 and 31 second gaps stay apart however
    // the clock moves while the test runs.
    std::filesystem::last_write_time(transcript, std::filesystem::file_time_type::clock::from_sys(
                                                     std::chrono::system_clock::from_time_t(now - 1000 + gap)));
    const std::string fields = R"("launch_id":"L-)" + id + R"(","provider_session_id":")" + id +
                               R"(","launched_at":)" + std::to_string(now - 2000) + R"(,"last_turn_at":)" +
                               std::to_string(now - 1000) + R"(,"working_directory":")" + folder + R"(")";
    EXPECT_TRUE(write_launch_record(data, "L-" + id, parse("{" + fields + R"(,"home_dir":"homes/)" + id + R"("})")).ok());
    return parse(R"({"kind":"gone","dispatch":false,"provider":"claude","session_id":")" + id +
                 R"(","launch_id":"L-)" + id + R"(","launched_at":)" + std::to_string(now - 2000) +
                 R"(,"last_turn_at":)" + std::to_string(now - 1000) + R"(,"folder":")" + folder + R"("})");
  };
  std::vector<json::Value> findings = {gone("Done", ended, 500), gone("Cut", mid_turn, 31), gone("Soon", mid_turn, 30),
                                       gone("Again", mid_turn, 500), gone("Handled", mid_turn, 500),
                                       gone("Far", mid_turn, 500)};
  // A last turn past every 64-bit signed time is taken as now, not as the launch: nothing was
  // written after it.
  json::put_member(findings.back(), "last_turn_at", json::Value::unsigned_integer(UINT64_MAX));
  append_resumable_log(data, parse(R"({"at":)" + std::to_string(now - 10) + R"(,"session":"Handled","reason":"x"})"));
  write_continue_offers(data, {{"Again", parse(R"({"launch_id":"L-Again","offered_at":)" + std::to_string(now - 50) +
                                               R"(,"taken_at":null})")},
                               {"Week", parse(R"({"launch_id":null,"offered_at":)" + std::to_string(now - 604799) +
                                              R"(,"taken_at":null})")},
                               {"Old", parse(R"({"launch_id":null,"offered_at":)" + std::to_string(now - 604800) +
                                             R"(,"taken_at":null})")},
                               {"Ancient", parse(R"({"launch_id":null,"offered_at":-9223372036854775808,"taken_at":null})")}});
  settle_and_record_findings(data, now, findings, {"Again"});

  std::vector<std::string> recorded;
  for (const json::Value& finding : session_watch_file(data)) {
    const json::Value* continuable = finding.find("continuable");
    recorded.push_back(finding.find("session_id")->as_string() +
                       (continuable != nullptr && continuable->as_bool() ? " continuable" : ""));
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"Cut continuable", "Soon", "Again", "Handled", "Far"}));
  EXPECT_EQ(json::write_value(*read_launch_record(data, "L-Done")->find("ended")),
            R"({"at":)" + std::to_string(now) + R"(,"kind":"exited"})");
  const std::map<std::string, json::Value> offers = read_continue_offers(data);
  std::vector<std::string> offered;
  for (const auto& offer : offers) offered.push_back(offer.first);
  EXPECT_EQ(offered, (std::vector<std::string>{"Again", "Cut", "Week"}));
  EXPECT_EQ(json::write_value(offers.at("Cut")),
            R"({"launch_id":"L-Cut","offered_at":)" + std::to_string(now) + R"(,"taken_at":null})");
  EXPECT_EQ(json::write_value(*offers.at("Again").find("taken_at")), std::to_string(now));

  // A taken offer is never changed again, even when its session is gone once more.
  settle_and_record_findings(data, now + 60, {findings[3]}, {});
  EXPECT_EQ(json::write_value(*read_continue_offers(data).at("Again").find("taken_at")), std::to_string(now));
}

// While somebody reads the session tree, the tick keeps its rows: a read after the tick takes the
// rows the tick built (a shell map broken after the tick does not show) until the caches clear.
// The list holds every agent process of the computer: one that ends between the tick and the read
// (another test's stand-in) rightly clears the caches, and one the tick saw may start work that
// lists the sessions again. A run where the read did not take the tick's list shows nothing, so
// the scenario runs again.
TEST(WatchTick, KeepsTheSessionTreeRowsWhileTheTreeIsRead) {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "person").string()};
  const int64_t now = 1'800'000'000;
  ManualClock clock(now);
  std::filesystem::path data;
  auto map_word = [&](int64_t at) {
    clock.set_unix_secs(at);
    const json::Value tree = read_session_tree(data, at, clock);
    const json::Value* context = tree.find("context");
    return context != nullptr ? json::write_value(*context->find("map")) : std::string();
  };
  for (int run = 0; run < 50; ++run) {
    data = dir / ("data-" + std::to_string(run));  // a folder of its own: the caches keep the last run's
    std::filesystem::create_directories(data);
    clear_session_caches();
    const uint64_t generation = session_cache_generation();
    EXPECT_EQ(map_word(now), R"("missing")");
    clock.set_unix_secs(now + 5);
    run_session_watch_tick(data, now + 5, clock);
    std::filesystem::create_directories(data / "shell");
    ASSERT_TRUE(write_private_file((data / "shell" / "map.json").string(), "not json").ok());
    const std::string kept = map_word(now + 6);
    const auto listed = last_listed_sessions(data);
    if (session_cache_generation() != generation || !listed || listed->first != now + 5) continue;
    EXPECT_EQ(kept, R"("missing")");
    clear_session_caches();
    EXPECT_EQ(map_word(now + 6), R"("unreadable")");
    return;
  }
  FAIL() << "agent processes changed during every run";
}

// The tick runs at the moment its starter gives, not at the moment its thread reads the clock:
// its scan is stamped with the starter's time.
TEST(WatchTick, RunsAtTheStartersMoment) {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "person").string()};
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directories(data);
  const int64_t started = 1'800'000'000;
  ManualClock clock(started + 100);
  PacedThread thread;
  ASSERT_TRUE(start_session_watch_tick(thread, data, clock, started));
  thread.join();
  const auto listed = last_listed_sessions(data);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->first, started);
}

}  // namespace
}  // namespace lanternwick
