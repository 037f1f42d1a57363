// The health answer tells of the other machines from their files: a machine that stopped
// answering, and one that refuses the runs sent to it.
#include <gtest/gtest.h>

#include "runtime/handlers/health_report.h"
#include "runtime/sessions/remote_refusals.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class HealthRemote : public StoreTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(HealthRemote, ListsUnreachableAndRefusingMachines) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.machines = {Machine{.pool = "machine_peer", .name = "peer", .created_at = 1}};
              }).ok());
  dir_.write("remote-usage.json",
             R"({"machines":{"peer":{"tried_at":1,"as_of":1,"reason":"unreachable","failures":3,"accounts":[]}}})");
  record_remote_refusal(dir_.path(), "peer", std::string("No."), clock_.unix_now_secs());
  auto answer = health_command(dir_.path(), *store_, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const std::string text = json::write_value(*answer);
  EXPECT_NE(text.find("machine_unreachable"), std::string::npos) << text;
  EXPECT_NE(text.find("machine_refuses_runs"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("refusal":"No.")"), std::string::npos) << text;
}

}  // namespace
}  // namespace lanternwick::testing
