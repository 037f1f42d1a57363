// The monitor's continuity step against a real store, hand-written "limit-waits.json" and duty
// lines, published usage windows and the pass's clock given: a seat lent to a group at its limit
// and returned when it goes quiet or its own group needs it, a wait kept and ended with its
// resume, and a day closed with its "daily" record.
#include "runtime/monitor/continuity_step.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json_writer.h"
#include "core/continuity/continuity_journal.h"
#include "core/continuity/continuity_state.h"
#include "core/rules/group_table.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

constexpr int64_t kT = 1'700'000'000;

class ContinuityStep : public testing::ProviderStoreTest {
 protected:
  ContinuityStep() {
    EXPECT_TRUE(change([&](Snapshot& s) {
                  s.projects = {testing::group("A", "/work/a"), testing::group("B", "/work/b")};
                  s.accounts = {with_use(testing::account(1, "A"), 95), with_use(testing::account(2, "B"), 20),
                                with_use(testing::account(3, "B"), 40)};
                }).ok());
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  static Account with_use(Account a, double used) {
    a.usage = Usage{};
    a.usage->used_percent = used;
    return a;
  }
  void put(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  void wait_in(const std::string& pool, const std::string& session, int64_t stop_at) {
    put("limit-waits.json", R"({"waits":[{"session":")" + session + R"(","folder":"/work/a","pool":")" + pool +
                                R"(","scope":"account","stop_at":)" + std::to_string(stop_at) + R"(,"since":)" +
                                std::to_string(stop_at) + "}]}");
  }
  void no_waits() { put("limit-waits.json", R"({"waits":[]})"); }
  // Which accounts have room; the others are at their limit until `free_at`. Each step publishes
  // them afresh at its own time.
  void windows(int64_t, std::set<int> room, std::optional<int64_t> free_at = std::nullopt) {
    room_ = std::move(room);
    free_at_ = free_at;
  }
  void step(int64_t now) {
    UsageWindowsState w;
    w.computed_at = now;
    for (int n : {1, 2, 3}) {
      AccountWindow a;
      a.usable = room_.contains(n);
      if (!a.usable) a.free_at = free_at_;
      w.accounts[id(n)] = a;
    }
    state_->usage_windows().publish(std::move(w));
    runtime_->block_on(continuity_step(*state_, now));
  }
  std::string file(const std::string& name) { return testing::TempDir::read(dir_.path() / name); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const json::Value& r : continuity::read_continuity_journal(dir_.path())) out.push_back(r.find("kind")->as_string());
    return out;
  }
  json::Value last(const std::string& kind) {
    json::Value found;
    for (const json::Value& r : continuity::read_continuity_journal(dir_.path())) {
      if (r.find("kind")->as_string() == kind) found = r;
    }
    return found;
  }
  std::vector<std::string> shared_of(const std::string& pool) {
    Snapshot s = current();
    return shared_accounts_of_group(s, pool);
  }
  bool logged(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_.path() / "logs/lanternwick.log");
      std::stringstream all;
      all << in.rdbuf();
      if (all.str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::shared_ptr<RuntimeState> state_;
  std::set<int> room_;
  std::optional<int64_t> free_at_;
};

TEST_F(ContinuityStep, NothingWaitingWritesNothing) {
  no_waits();
  windows(kT, {1, 2, 3});
  step(kT);
  EXPECT_FALSE(fs::exists(dir_.path() / "continuity.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "continuity.jsonl"));
}

TEST_F(ContinuityStep, LendsTheLowerSeatAndReturnsItWhenQuiet) {
  wait_in("A", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  EXPECT_EQ(shared_of("A"), std::vector<std::string>{id(2)});
  EXPECT_NE(file("seat-transfers.jsonl").find(R"("done")"), std::string::npos);
  const std::string saved = file("continuity.json");
  const std::string loan = R"({"account":")" + id(2) + R"(","from":"B","to":"A","at":)" + std::to_string(kT) +
                           R"(,"by":"continuity","needed_at":)" + std::to_string(kT) + "}";
  EXPECT_NE(saved.find(R"("loans":[)" + loan + "]"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("steps":{"lend":1},"lends":1)"), std::string::npos) << saved;
  EXPECT_EQ(json::write_value(*last("step").find("outcome")), R"("done")");
  EXPECT_TRUE(logged(R"("decided":1,"waits":0,"loans":1)"));

  // Within a minute nothing runs; while A still waits, the loan's need moves forward.
  step(kT + 30);
  EXPECT_EQ(kinds().size(), 1u);
  step(kT + 60);
  EXPECT_NE(file("continuity.json").find(R"("needed_at":)" + std::to_string(kT + 60)), std::string::npos);

  // The wait is gone: the seat stays until 7200 s after it was last needed, then goes back.
  no_waits();
  step(kT + 60 + 7199);
  EXPECT_EQ(shared_of("A"), std::vector<std::string>{id(2)});
  step(kT + 60 + 7200);
  const json::Value back = last("return");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(json::write_value(back), R"({"account":")" + id(2) + R"(","at":)" + std::to_string(kT + 7260) +
                                         R"(,"from":"B","kind":"return","outcome":"done","reason":"quiet","to":"A"})");
  EXPECT_TRUE(shared_of("A").empty());
  EXPECT_EQ(file("continuity.json").find(R"("loans":[])"), 1u);
}

TEST_F(ContinuityStep, ASeatGoesHomeWhenItsGroupNeedsIt) {
  wait_in("A", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  ASSERT_EQ(shared_of("A"), std::vector<std::string>{id(2)});
  wait_in("B", "s2", kT + 50);
  windows(kT + 100, {});
  step(kT + 100);
  EXPECT_EQ(last("return").find("reason")->as_string(), "home_needs");
  EXPECT_TRUE(shared_of("A").empty());
}

TEST_F(ContinuityStep, AWaitEndsResumedWithItsLag) {
  wait_in("A", "s1", kT - 10);
  windows(kT, {2}, kT + 600);  // B keeps one seat with room: nothing to lend
  step(kT);
  const std::string saved = file("continuity.json");
  EXPECT_NE(saved.find(R"("waits":[{"pool":"A","since":)" + std::to_string(kT) + R"(,"earliest_reset":)" +
                       std::to_string(kT + 600) + R"(,"sessions":1,"session_ids":["s1"]}])"),
            std::string::npos)
      << saved;
  EXPECT_EQ(json::write_value(*last("step").find("rung")), R"("wait")");
  put("duty.jsonl", R"({"action":"limit_resume","outcome":"resumed","session":"s1","at":)" + std::to_string(kT + 650) +
                        "}\n");
  no_waits();
  step(kT + 700);
  const json::Value resumed = last("wait_resumed");
  ASSERT_TRUE(resumed.is_object());
  EXPECT_EQ(json::write_value(*resumed.find("lag_seconds")), "50");
  EXPECT_TRUE(resumed.find("in_bound")->as_bool());
  EXPECT_NE(file("continuity.json").find(R"("waits":[])"), std::string::npos);
}

TEST_F(ContinuityStep, TheFirstStepOfANewDayClosesTheOldOne) {
  wait_in("A", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  const int64_t next_day = (kT / 86400 + 1) * 86400 + 5;
  windows(next_day, {2, 3});
  step(next_day);
  const json::Value daily = last("daily");
  ASSERT_TRUE(daily.is_object());
  EXPECT_EQ(json::write_value(*daily.find("lends")), "1");
  EXPECT_TRUE(daily.find("token_requests_from_subscription_groups") != nullptr);
  // The lent seat now gives A room of its own: a new rung, recorded after the day's close.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"step", "daily", "step"}));
}

TEST_F(ContinuityStep, AnUnreadableStateIsSetAsideNotOverwritten) {
  put("continuity.json", R"({"loans":[{"account":"x"}]})");
  wait_in("A", "s1", kT - 10);
  windows(kT, {2, 3});
  step(kT);
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("continuity.json.unreadable-")) set_aside = true;
  }
  EXPECT_TRUE(set_aside);
  EXPECT_NE(file("continuity.json").find(R"("by":"continuity")"), std::string::npos);
  EXPECT_TRUE(logged(R"("state":"unreadable")"));
}

}  // namespace
}  // namespace lanternwick
