// The health answer tells of the other machines from their files: a machine that stopped
// answering, and one that refuses the runs sent to it.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/remote/remote_usage.h"
#include "core/remote/serve_proof.h"
#include "runtime/handlers/health_report.h"
#include "runtime/sessions/remote_refusals.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class HealthRemote : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  s.machines = {Machine{.pool = "machine_peer", .name = "peer", .created_at = 1}};
                }).ok());
  }
  // The state of the answer's "machines" check.
  static std::string machines_check(const json::Value& health) {
    for (const json::Value& check : health.find("checks")->items()) {
      if (check.find("id")->as_string() == "machines") return check.find("state")->as_string();
    }
    return "absent";
  }
};

// Health only looks: on a fresh data folder it makes no lock file for the proofs' memory.
TEST_F(HealthRemote, HealthMakesNoLockFile) {
  auto health = health_answer(dir_.path(), *store_, nullptr);
  ASSERT_TRUE(health.ok()) << health.message();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kServeNoncesLock));
}

TEST_F(HealthRemote, ListsAnUnreachableMachine) {
  dir_.write("remote-usage.json",
             R"({"machines":{"peer":{"tried_at":1,"as_of":1,"reason":"unreachable","failures":3,"accounts":[]}}})");
  auto answer = health_command(dir_.path(), *store_, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_NE(json::write_value(*answer).find("machine_unreachable"), std::string::npos) << json::write_value(*answer);
}

// Of another machine's session rows only those that need the person (a stuck run or a second
// copy) make its sessions an item.
TEST_F(HealthRemote, AMachinesSessionsItemCountsTheRowsThatNeedThePerson) {
  MachineRead peer{.tried_at = 50, .as_of = 40};
  peer.sessions = SessionsRead{{{"needs_you", 3}, {"running", 1}},
                               {SessionRead{"s1", "needs_you", "stuck", {}, {}, "sid-1", {}},
                                SessionRead{"s2", "needs_you", "duplicate", {}, {}, std::nullopt, {}},
                                SessionRead{"s3", "needs_you", "ready_to_continue", {}, {}, "sid-3", {}},
                                SessionRead{"s4", "running", "stuck", {}, {}, "sid-4", {}}},
                               {}};
  peer.sessions_since = 30;
  dir_.write(kRemoteUsageFile, write_remote_usage({{"peer", peer}}));
  auto answer = health_command(dir_.path(), *store_, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value* item = nullptr;
  for (const json::Value& i : answer->find("items")->items()) {
    if (i.find("reason")->as_string() == "machine_sessions") item = &i;
  }
  ASSERT_NE(item, nullptr) << json::write_value(*answer);
  EXPECT_EQ(json::write_value(*item->find("count")), "2");
  EXPECT_EQ(json::write_value(*item->find("kinds")), R"(["duplicate","stuck"])");
  EXPECT_EQ(json::write_value(*item->find("session_ids")), R"(["sid-1"])");
}

// One or two refusals in a row are no finding; the third makes the machine one that refuses runs,
// and the health of the machines a failure.
TEST_F(HealthRemote, AMachineRefusesRunsFromItsThirdRefusalInARow) {
  for (int refusals = 1; refusals <= 3; ++refusals) {
    SCOPED_TRACE(refusals);
    record_remote_refusal(dir_.path(), "peer", std::string("No."), clock_.unix_now_secs());
    auto health = health_answer(dir_.path(), *store_, nullptr);
    ASSERT_TRUE(health.ok()) << health.message();
    auto attention = health_command(dir_.path(), *store_, nullptr);
    ASSERT_TRUE(attention.ok()) << attention.message();
    const std::string items = json::write_value(*attention);
    if (refusals < 3) {
      EXPECT_EQ(items.find("machine_refuses_runs"), std::string::npos) << items;
      EXPECT_EQ(machines_check(*health), "ok");
    } else {
      EXPECT_NE(items.find("machine_refuses_runs"), std::string::npos) << items;
      EXPECT_NE(items.find(R"("refusal":"No.")"), std::string::npos) << items;
      EXPECT_EQ(machines_check(*health), "fail");
      EXPECT_EQ(health->find("state")->as_string(), "fail");
    }
  }
}

}  // namespace
}  // namespace lanternwick::testing
