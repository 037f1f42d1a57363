// The accounts given to agents, from a snapshot's JSON form and real launch records.
#include "runtime/handlers/given_accounts.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/launch_records.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

json::Value parsed(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

TEST(GivenAccounts, RowsFollowTheAccountsWithTheirMachineLatestLaunchAndActivity) {
  testing::TempDir data;
  // Two records of A on one launch time: the first id in byte order stays; B's later launch wins.
  ASSERT_TRUE(write_launch_record(data.path(), "L-a1",
                                  parsed(R"({"account_id":"A","launched_at":100,"ended_at":700,"pool":"p",)"
                                         R"("working_directory":"/w"})"))
                  .ok());
  ASSERT_TRUE(write_launch_record(data.path(), "L-a2", parsed(R"({"account_id":"A","launched_at":100})")).ok());
  ASSERT_TRUE(write_launch_record(data.path(), "L-b1", parsed(R"({"account_id":"B","last_turn_at":50})")).ok());
  ASSERT_TRUE(write_launch_record(data.path(), "L-b2", parsed(R"({"account_id":"B","launched_at":"9"})")).ok());
  const json::Value snapshot = parsed(
      R"({"assigned_to":{"C":"codex","A":"claude-code","B":"hermes","X":"codex","D":7},)"
      R"("accounts":[{"id":"A","pool":"p","usage":{"observed_at":400}},{"id":"B"},{"id":"C","pool":"q"},{"id":"D"}],)"
      R"("machines":[{"name":"box","pool":"p"},{"name":"poolless"}],"locations":{"C":"studio"}})");
  EXPECT_EQ(json::write_value(list_given_accounts(data.path(), snapshot, system_clock())),
            R"({"accounts":[)"
            R"({"account_id":"A","agent":"claude-code","last_activity":700,"last_launch":{"at":100,"folder":"/w","pool":"p"},"machine":"box"},)"
            R"({"account_id":"B","agent":"hermes","last_activity":50,"last_launch":{"at":0,"folder":null,"pool":null},"machine":"poolless"},)"
            R"({"account_id":"C","agent":"codex","last_activity":null,"last_launch":null,"machine":"studio"}]})");

  // Nothing given: no row, even with launch records.
  EXPECT_EQ(json::write_value(list_given_accounts(data.path(), parsed(R"({"assigned_to":{},"accounts":[{"id":"A"}]})"),
                                                  system_clock())),
            R"({"accounts":[]})");
}

}  // namespace
}  // namespace lanternwick
