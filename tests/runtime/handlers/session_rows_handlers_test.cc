#include "runtime/handlers/session_rows_handlers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "tests/support/child_process.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class SessionRowsHandlers : public testing::StoreTest {
 protected:
  void SetUp() override {
    clock_.set_unix_secs(static_cast<int64_t>(std::time(nullptr)));
    open();
  }
  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_private_file((dir_ / name).string(), content).ok()) << name;
  }
};

TEST_F(SessionRowsHandlers, SessionsNameTheAccountAndTheAgent) {
  auto saved = add("Work", "sk-ant-oat01-work");
  ASSERT_TRUE(saved.ok()) << saved.message();
  testing::ChildProcess live({"/bin/sleep", "600"}, {});
  put("homes/a1/.session.json", R"({"launch_id":"L1","provider":"claude","account_id":")" + saved->id + "\"}");
  put("homes/a1/.session-pid", std::to_string(live.pid()));
  put("homes/gone/.session.json", R"({"launch_id":"L2","provider":"codex"})");

  auto answer = sessions_answer(*store_, dir_.path(), false);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const auto& rows = answer->find("sessions")->items();
  ASSERT_EQ(rows.size(), 1u) << json::write_value(*answer);
  const json::Value& row = rows[0];
  std::string picked;
  for (const char* key : {"state", "home", "home_dir", "label", "agent"}) picked += json::write_value(*row.find(key));
  EXPECT_EQ(picked, R"("running""homes""homes/a1""Work""claude-code")");

  auto all = sessions_answer(*store_, dir_.path(), true);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->find("sessions")->items().size(), 2u);
  EXPECT_EQ(json::write_value(*all->find("sessions")->items()[1].find("state")), R"("ended")");
}

// Stored accounts are labelled first and Kimi Code accounts after them: of two with one id, the
// later one names it.
TEST(SessionAccountLabels, KimiAccountsAreLabelledAfterStoredAccounts) {
  Snapshot snapshot;
  snapshot.accounts.push_back(testing::account(1));
  snapshot.accounts.push_back(testing::account(2));
  snapshot.accounts.push_back(testing::account(2));
  snapshot.accounts.back().label = "Account 2 again";
  KimiAccount kimi;
  kimi.id = testing::id(1);
  kimi.label = "Kimi one";
  snapshot.kimi_accounts.push_back(kimi);
  kimi.id = "kimi-2";
  kimi.label = "Kimi two";
  snapshot.kimi_accounts.push_back(kimi);
  EXPECT_EQ(session_account_labels(snapshot),
            (std::map<std::string, std::string>{
                {testing::id(1), "Kimi one"}, {testing::id(2), "Account 2 again"}, {"kimi-2", "Kimi two"}}));
}

}  // namespace
}  // namespace lanternwick
