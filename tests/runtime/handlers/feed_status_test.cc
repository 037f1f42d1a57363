// `feed_status` through the executor against a real store, with "balancing.json",
// "balancing.jsonl" and "coverage.json" written by hand.
#include "runtime/handlers/feed_status.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "runtime/executor/executor.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

class FeedStatus : public testing::ProviderStoreTest {
 protected:
  FeedStatus() {
    const Status stored = change([&](Snapshot& s) {
                  s.projects = {testing::group("a", "/work/a"), testing::group("a10", "/work/a10"),
                                testing::group("crit", "/work/crit"), testing::group("track", "/work/track")};
                  s.accounts = {testing::account(1, "default"), testing::account(2, "default"),
                                testing::account(3, "a"), testing::account(4, "default", Provider::codex)};
                });
    EXPECT_TRUE(stored.ok()) << stored.message();
  }
  void write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  json::Value status() {
    Result<json::Value> answer = runtime_->block_on(
        execute_operation(Operation(op::FeedStatus{}), store_, dir_.path(), nullptr, TaskContext{}));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.message());
    return answer.ok() ? *answer : json::Value();
  }
  static std::string at(const json::Value& v, const char* key) {
    const json::Value* found = v.find(key);
    return found ? json::write_value(*found) : "(none)";
  }
};

TEST_F(FeedStatus, DefaultSettingsAndTheirBounds) {
  const json::Value answer = status();
  EXPECT_EQ(at(answer, "on"), "false");
  EXPECT_EQ(at(answer, "ready"), "2");
  EXPECT_EQ(at(answer, "lookahead_minutes"), "30");
  EXPECT_EQ(at(answer, "pass_minutes"), "15");
  EXPECT_EQ(at(answer, "runway_minutes"), "180");
  EXPECT_EQ(at(*answer.find("coverage"), "grace_minutes"), "10");
  EXPECT_EQ(at(answer, "fed"), "[]");
  EXPECT_EQ(at(answer, "moved"), "[]");
  EXPECT_EQ(at(answer, "last_pass"), "null");
  EXPECT_EQ(at(answer, "reservoir"),
            R"([{"accounts":2,"parked":0,"placed":0,"provider":"claude","ready":0},)"
            R"({"accounts":1,"parked":0,"placed":0,"provider":"codex","ready":0}])");
  EXPECT_EQ(at(answer, "machine_feed"),
            R"({"borrowers":0,"lease_hours":6,"lent":[],"lent_to":[],"machines":[],"max_loans_per_machine":3,)"
            R"("never":[],"on":false,"organizations":{},"priority":[]})");

  struct Case {
    const char* settings;
    const char* ready;
    const char* lookahead;
    const char* grace;
  };
  for (const Case& c : {Case{R"({"ready":0,"lookahead_minutes":0,"coverage_grace_minutes":0})", "1", "0", "1"},
                        Case{R"({"ready":15,"lookahead_minutes":900,"coverage_grace_minutes":500})", "10", "720", "240"}}) {
    write("balancing.json", c.settings);
    const json::Value bounded = status();
    EXPECT_EQ(at(bounded, "ready"), c.ready) << c.settings;
    EXPECT_EQ(at(bounded, "lookahead_minutes"), c.lookahead) << c.settings;
    EXPECT_EQ(at(*bounded.find("coverage"), "grace_minutes"), c.grace) << c.settings;
  }
  write("balancing.json", "{broken");
  Result<json::Value> refused = runtime_->block_on(
      execute_operation(Operation(op::FeedStatus{}), store_, dir_.path(), nullptr, TaskContext{}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), kBalancingUnreadable);
}

TEST_F(FeedStatus, FedGroupsInServingOrderLoansJournalAndGaps) {
  write("balancing.json",
        std::string(R"({"groups":[],"all_new":false,)") +
            R"("lent":[{"account":")" + id(1) + R"(","provider":"claude","from":"a","to":"default","at":5,"feed":true},)" +
            R"({"account":")" + id(2) + R"(","provider":"claude","from":"default","to":"a","at":6,"feed":false}],)" +
            R"("fed":[{"pool":"a","priority":1},{"pool":"a10","priority":1},{"pool":"track","priority":9}],)" +
            R"("critical":["crit","gone"],"tracks":["track"],)" +
            R"("machine_feed":{"on":true,"lent":[{"account":"x","provider":"claude","machine":"m","group":"g","from":"a",)" +
            R"("at":1,"lease_until":)" + std::to_string(clock_.unix_now_secs() + 59) +
            R"(},{"account":"y","provider":"claude","machine":"m","group":"g","from":"a","at":1,"lease_until":)" +
            std::to_string(clock_.unix_now_secs() + 60) + R"(}],"borrowers":["k1","k2","k3"],)" +
            R"("lent_to":[{"account":"z","provider":"claude","borrower":"k1","from":"a","at":1,"lease_until":)" +
            std::to_string(clock_.unix_now_secs()) + "}]}}");
  std::string journal = "not json\n[1]\n";
  for (int i = 0; i < 30; ++i) journal += R"({"feed":{"n":)" + std::to_string(i) + "}}\n";
  journal += R"({"balance":"other"})" "\n";
  write("balancing.jsonl", journal);
  write("coverage.json",
        R"({"gaps":[{"pool":"a","provider":"claude","since":7,"critical":false,"layer":3,"accounts":1,"fed":true},)"
        R"({"pool":"machine_m","provider":"claude","machine":"m","since":8,"critical":false,"layer":3,"accounts":2,"fed":false}]})");

  const json::Value answer = status();
  std::vector<std::string> order;
  for (const json::Value& row : answer.find("fed")->items()) order.push_back(at(row, "pool") + "/" + at(row, "priority"));
  // The critical group without an entry leads, then the tracked one, then by priority and by id
  // in byte order.
  EXPECT_EQ(order, (std::vector<std::string>{R"("crit"/0)", R"("track"/9)", R"("a"/1)", R"("a10"/1)"}));
  EXPECT_EQ(at(*answer.find("coverage"), "critical"), R"(["crit","gone"])");
  ASSERT_EQ(answer.find("fed")->items().size(), 4u);
  EXPECT_EQ(at(answer.find("fed")->items()[2], "providers"), R"([{"accounts":1,"provider":"claude","ready":0}])");

  const auto& moved = answer.find("moved")->items();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(at(moved[0], "kind"), R"("parked")");
  EXPECT_EQ(at(moved[0], "to_name"), R"("default")");
  EXPECT_EQ(at(moved[0], "from_name"), R"("Group a")");
  EXPECT_EQ(at(answer.find("reservoir")->items()[0], "parked"), "1");
  EXPECT_EQ(at(answer.find("reservoir")->items()[0], "placed"), "2");

  const auto& recent = answer.find("recent")->items();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(json::write_value(recent[0]), R"({"feed":{"n":29}})");
  EXPECT_EQ(json::write_value(recent[19]), R"({"feed":{"n":10}})");

  const json::Value& gaps = *answer.find("coverage")->find("gaps");
  EXPECT_EQ(json::write_value(gaps),
            R"([{"accounts":1,"critical":false,"fed":true,"layer":3,"pool":"a","provider":"claude","since":7},)"
            R"({"accounts":2,"critical":false,"fed":false,"layer":3,"machine":"m","pool":"machine_m","provider":"claude","since":8}])");

  const json::Value& machine = *answer.find("machine_feed");
  EXPECT_EQ(at(machine.find("lent")->items()[0], "lease_left_minutes"), "0");
  EXPECT_EQ(at(machine.find("lent")->items()[1], "lease_left_minutes"), "1");
  EXPECT_EQ(at(machine.find("lent_to")->items()[0], "overdue"), "true");
  EXPECT_EQ(at(machine, "borrowers"), "3");
  EXPECT_EQ(json::write_value(machine).find("k1"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
