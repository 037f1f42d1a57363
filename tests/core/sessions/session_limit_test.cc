// The session limit file, the lane floors file and the board pool's pure rules.
#include "core/sessions/session_limit.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/json/json_writer.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/lane_floors.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TEST(SessionLimit, ReadsLimitsAndDropsOutOfRange) {
  struct Case {
    const char* text;
    std::optional<uint32_t> cap, board;
    bool ok;
  };
  const Case cases[] = {
      {R"({"cap":12,"board":3})", 12, 3, true},
      {R"({"cap":0})", std::nullopt, std::nullopt, true},
      {R"({"cap":501})", std::nullopt, std::nullopt, true},
      {R"({"cap":12,"board":13})", 12, std::nullopt, true},
      {R"({"cap":null,"board":3})", std::nullopt, std::nullopt, true},
      {R"({"cap":"12"})", std::nullopt, std::nullopt, false},
      {R"({"cap":12,"cap":12})", std::nullopt, std::nullopt, false},
      {R"({"cap":12} x)", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("capacity.json", c.text);
    ::chmod((dir / "capacity.json").c_str(), 0600);
    auto limit = load_capacity(dir.path());
    ASSERT_EQ(limit.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(limit.message(), capacity_message::kUnreadable);
      continue;
    }
    EXPECT_EQ(limit->cap, c.cap) << c.text;
    EXPECT_EQ(limit->board, c.board) << c.text;
  }
}

TEST(SessionLimit, LenientReadersKeepSoundMembersOfADamagedFile) {
  TempDir dir;
  dir.write("capacity.json",
            R"({"cap":"x","enforce_agent_starts":true,"groups":{"web":3,"team_1":500,"Bad":2,"zero":0,"big":501,"f":2.5,"t":"3"}})");
  ::chmod((dir / "capacity.json").c_str(), 0600);
  EXPECT_FALSE(load_capacity(dir.path()).ok());
  EXPECT_TRUE(load_enforce_agent_starts(dir.path()));
  EXPECT_EQ(load_group_caps(dir.path()), (GroupCaps{{"team_1", 500}, {"web", 3}}));
  // Nothing at all, and a file past 4096 bytes.
  TempDir empty;
  EXPECT_FALSE(load_capacity(empty.path())->cap);
  EXPECT_FALSE(load_last_change(empty.path()));
  dir.write("capacity.json", R"({"enforce_agent_starts":true,"x":")" + std::string(4080, 'a') + "\"}");
  EXPECT_FALSE(load_capacity(dir.path()).ok());
  EXPECT_FALSE(load_enforce_agent_starts(dir.path()));
}

TEST(SessionLimit, ChecksWhoAndWhy) {
  const std::string greek64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xce\xb1";
    return s;
  }();
  struct Case {
    std::string by;
    std::optional<std::string> reason;
    const char* message;
  };
  const Case cases[] = {
      {greek64, std::nullopt, nullptr},
      {greek64 + "a", std::nullopt, capacity_message::kBy},
      {"  person  ", std::string(300, 'r'), nullptr},
      {"a\tb", std::nullopt, capacity_message::kBy},
      {"   ", std::nullopt, capacity_message::kBy},
      {"me", std::string(301, 'r'), capacity_message::kReason},
      {"me", " " + std::string(300, 'r'), capacity_message::kReason},
      {"me", std::string("a\nb"), capacity_message::kReason},
  };
  for (const Case& c : cases) {
    Status checked = check_change_author({c.by, c.reason});
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.ok()) << c.by;
    } else {
      ASSERT_FALSE(checked.ok()) << c.by;
      EXPECT_EQ(checked.message(), c.message);
    }
  }
  Change stored = change_from_author({"  person ", std::string("   ")}, 5);
  EXPECT_EQ(stored.by, "person");
  EXPECT_FALSE(stored.reason);
}

TEST(SessionLimit, SavesCompactSortedAndRefusesBadValues) {
  TempDir dir;
  Change change{7, "person", std::nullopt, {{"cap", std::nullopt, 10u}}};
  ASSERT_TRUE(save_capacity(dir.path(), 10u, 4u, {{"web", 2}}, change, false).ok());
  EXPECT_EQ(TempDir::read(dir / "capacity.json"),
            R"({"board":4,"cap":10,"groups":{"web":2},"last_change":{"at":7,"by":"person","changes":[{"field":"cap","from":null,"to":10}]}})");
  ASSERT_TRUE(save_capacity(dir.path(), std::nullopt, std::nullopt, {}, std::nullopt, false).ok());
  EXPECT_EQ(TempDir::read(dir / "capacity.json"), R"({"cap":null})");
  EXPECT_EQ(save_capacity(dir.path(), 501u, std::nullopt, {}, std::nullopt, false).message(), capacity_message::kLimitRange);
  EXPECT_EQ(save_capacity(dir.path(), 3u, 4u, {}, std::nullopt, false).message(), capacity_message::kBoardRange);
  EXPECT_EQ(TempDir::read(dir / "capacity.json"), R"({"cap":null})");
}

TEST(SessionLimit, AnOversizedSaveKeepsTheOldFileAndTheLastChangeReadsBack) {
  TempDir dir;
  Change change{9, "person", std::string(300, 'r'), {{"group:web", 2u, std::nullopt}}};
  ASSERT_TRUE(save_capacity(dir.path(), 10u, std::nullopt, {}, change, true).ok());
  const std::string before = TempDir::read(dir / "capacity.json");
  std::optional<Change> read = load_last_change(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->reason, change.reason);
  ASSERT_EQ(read->changes.size(), 1u);
  EXPECT_EQ(read->changes[0].from, 2u);
  EXPECT_FALSE(read->changes[0].to);

  GroupCaps many;
  for (int i = 0; i < 40; ++i) many[std::to_string(i) + std::string(100, 'g')] = 500;
  Status saved = save_capacity(dir.path(), 10u, std::nullopt, many, change, true);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), capacity_message::kNotSaved);
  EXPECT_EQ(TempDir::read(dir / "capacity.json"), before);
}

// Lane floors of a file named by the environment.
LaneFloorsRead floors_from(const std::string& path) {
  return load_lane_floors([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "ORVANE_LANE_FLOORS") return path;
    return std::nullopt;
  });
}

TEST(LaneFloors, ValidatesTheDocument) {
  struct Case {
    std::string text;
    const char* word;
    size_t lanes;
  };
  const Case cases[] = {
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","floor_percent":100}],"revision":7})", "read", 1},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","floor_percent":101}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","floor_percent":12.5}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","cap_percent":0}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","cap_percent":30,"floor_percent":40}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix","slots":501}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix"},{"lane":"hotfix"}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"hotfix"},{"lane":"hotfix "}]})", "read", 1},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"research","floor_percent":60},{"lane":"x","floor_percent":50}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"  "}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"other","classes":[""]}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"\r\n"}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/1","lanes":[{"lane":"other","classes":[" \n\t"]}]})", "lane-floors-lane", 0},
      {R"({"schema":"lane-floors/2","lanes":[]})", "lane-floors-schema", 0},
      {R"([])", "lane-floors-schema", 0},
      {R"({"schema":"lane-floors/1","lanes":[],"lanes":[{"lane":"hotfix","floor_percent":50}]})", "lane-floors-schema", 0},
      {R"({"schema":"lane-floors/1","lanes":[)", "lane-floors-not-json", 0},
  };
  for (const Case& c : cases) {
    LaneFloorsRead r = parse_lane_floors(c.text);
    EXPECT_EQ(r.word, c.word) << c.text;
    EXPECT_EQ(r.floors.size(), c.lanes) << c.text;
  }
  EXPECT_EQ(parse_lane_floors(cases[0].text).revision, 7);
  EXPECT_FALSE(parse_lane_floors(R"({"schema":"lane-floors/1","lanes":[],"revision":7.5})").revision);
}

TEST(LaneFloors, FindsTheFileAndRefusesWhatIsNotARegularFile) {
  TempDir dir;
  EXPECT_EQ(floors_from((dir / "none.json").string()).word, "absent");
  const std::string big = R"({"schema":"lane-floors/1","lanes":[])" + std::string(65'536, ' ') + "}";
  dir.write("big.json", big);
  EXPECT_EQ(floors_from((dir / "big.json").string()).word, "lane-floors-unreadable");
  EXPECT_EQ(floors_from(dir.path().string()).word, "lane-floors-unreadable");
  // A named pipe is answered at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(floors_from((dir / "pipe").string()).word, "lane-floors-unreadable");
  dir.write("ok.json", R"({"schema":"lane-floors/1","lanes":[{"lane":"orvane","floor_percent":25}]})");
  EXPECT_EQ(floors_from((dir / "ok.json").string()).word, "read");
  EXPECT_EQ(last_lane_floors_outcome(), "read");
}

TEST(BoardPool, ShareOfTheLimit) {
  struct Case {
    SessionLimit limit;
    std::optional<uint32_t> share;
  };
  const Case cases[] = {
      {{20u, {}, {}}, 5u},   {{1u, {}, {}}, 1u},    {{0u, {}, {}}, 1u},  {{10u, {}, 25u}, 3u},
      {{10u, {}, 250u}, 10u}, {{0u, {}, 50u}, 0u},  {{20u, 7u, {}}, 7u}, {{std::nullopt, 3u, 50u}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(board_share_of_limit(c.limit), c.share);
}

TEST(BoardPool, FolderWithinRoots) {
  const std::vector<std::string> roots = {"/w/app"};
  EXPECT_TRUE(folder_within_roots("/w/app//", roots));
  EXPECT_TRUE(folder_within_roots("/w/app/src", roots));
  EXPECT_FALSE(folder_within_roots("/w/apple", roots));
  EXPECT_FALSE(folder_within_roots("/w/App", roots));
  EXPECT_FALSE(folder_within_roots(std::nullopt, roots));
}

TEST(BoardPool, ReservationsLiveSixHundredSecondsAndRelease) {
  TempDir dir;
  const int64_t now = 1'000'000;
  std::vector<Pending> pending = {{"young", now - 599, false, std::nullopt, std::nullopt, {}},
                                  {"old", now - 600, false, std::nullopt, std::nullopt, {}},
                                  {"future", now + 1, false, std::nullopt, std::nullopt, {}},
                                  {"gone", now, true, 999'999'999u, std::nullopt, {}},
                                  {"zero", now, true, 0u, "hotfix", {"web"}}};
  save_board_pending(dir.path(), pending);
  std::vector<std::string> live;
  for (const Pending& p : load_board_pending(dir.path(), now)) live.push_back(p.id);
  EXPECT_EQ(live, (std::vector<std::string>{"young", "zero"}));
  // The release judges the reservations' age by the clock it was given, as the admission did.
  const ManualClock clock(now);
  save_board_pending(dir.path(), {{"mine", now, false, std::nullopt, std::nullopt, {}}});
  { BoardReservation held(dir.path(), "mine", clock); }
  EXPECT_FALSE(std::filesystem::exists(dir / "board-pending.json"));
}

TEST(BoardPool, AHolderThatEndedButIsNotReapedKeepsItsReservation) {
  TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info;
  // Wait for the end without reaping, so the holder stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const int64_t now = system_clock().unix_now_secs();
  save_board_pending(dir.path(), {{"held", now, false, static_cast<uint32_t>(child), std::nullopt, {}}});
  EXPECT_EQ(load_board_pending(dir.path(), now).size(), 1u);
  ::waitpid(child, nullptr, 0);
}

TEST(BoardPool, ANullForAnyFieldButPidMakesTheFileUnreadable) {
  TempDir dir;
  const std::string at = std::to_string(1'000'000);
  const std::string unreadable[] = {
      R"({"id":"a","at":)" + at + R"(,"board":null})", R"(["a",)" + at + ",null]",
      R"({"id":"a","at":)" + at + R"(,"lane":null})", R"({"id":"a","at":)" + at + R"(,"groups":null})",
      R"(["a",)" + at + ",false,null,null]",
  };
  for (const std::string& entry : unreadable) {
    dir.write("board-pending.json", "[" + entry + "]");
    EXPECT_TRUE(load_board_pending(dir.path(), 1'000'000).empty()) << entry;
  }
  dir.write("board-pending.json", R"([["a",)" + at + R"(,true,null],{"id":"b","at":)" + at + R"(,"pid":null}])");
  EXPECT_EQ(load_board_pending(dir.path(), 1'000'000).size(), 2u);
  // No process holds an id above the largest pid_t: the reservation is dropped, not kept unprobed.
  dir.write("board-pending.json", R"([{"id":"a","at":)" + at + R"(,"pid":3000000000}])");
  EXPECT_TRUE(load_board_pending(dir.path(), 1'000'000).empty());

  const int64_t now = 2'000'000;
  const std::string when = std::to_string(now);
  for (const char* field : {R"("queued":null)", R"("group":null)", R"("kind":null)"}) {
    dir.write("pool-refusals.json",
              R"([{"at":)" + when + R"(,"board":false,"lane":"other",)" + field + "}]");
    record_pool_refusal(dir.path(), {now, true, "orvane", false, {}, {}}, now);
    const auto kept = load_pool_refusals(dir.path());
    ASSERT_EQ(kept.size(), 1u) << field;
    EXPECT_EQ(kept[0].lane, "orvane") << field;
  }
  dir.write("pool-refusals.json", "[[" + when + R"(,false,"other",null]])");
  EXPECT_TRUE(load_pool_refusals(dir.path()).empty());
}

TEST(BoardPool, RefusalsKeepADay) {
  TempDir dir;
  const int64_t now = 2'000'000;
  record_pool_refusal(dir.path(), {now - 86'400, false, "other", false, {}, {}}, now);
  record_pool_refusal(dir.path(), {now - 86'399, true, "orvane", true, {}, "over"}, now);
  auto kept = load_pool_refusals(dir.path());
  ASSERT_EQ(kept.size(), 1u);  // the day-old one went
  record_pool_refusal(dir.path(), {now, false, "other", false, "web", {}}, now);
  kept = load_pool_refusals(dir.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].kind, "over");
  EXPECT_EQ(kept[1].group, "web");
  dir.write("pool-refusals.json", "not json");
  record_pool_refusal(dir.path(), {now, false, "other", false, {}, {}}, now);
  EXPECT_EQ(load_pool_refusals(dir.path()).size(), 1u);
  // Times at the ends of the range, as a damaged or foreign file may hold them: the earliest is
  // old, the latest lies ahead and stays.
  dir.write("pool-refusals.json", R"([{"at":-9223372036854775808,"board":false,"lane":"other"},)"
                                  R"({"at":9223372036854775807,"board":false,"lane":"other"}])");
  record_pool_refusal(dir.path(), {now, false, "other", false, {}, {}}, now);
  kept = load_pool_refusals(dir.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].at, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace lanternwick
