// The balancing step plans seat moves: a group whose requests find no room borrows a seat of a
// group with two, and the step carries the lend out.
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/rules/group_table.h"
#include "runtime/monitor/balancing_step.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

constexpr int64_t kNow = 1'700'000'000;

Account seat(int n, std::string pool, double used) {
  Account a = testing::account(n, std::move(pool));
  a.usage = Usage{};
  a.usage->used_percent = used;
  a.usage->observed_at = kNow - 10;
  a.usage->source = "claude_oauth";
  a.usage_health = UsageHealth{"ok", kNow - 5, kNow + 300};
  return a;
}

class SeatMovesStep : public testing::ProviderStoreTest {};

TEST_F(SeatMovesStep, AGroupInNeedBorrowsASeat) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b")};
                s.accounts = {seat(1, "a", 100), seat(2, "b", 30), seat(3, "b", 60)};
              }).ok());
  auto state = std::make_shared<RuntimeState>(store_, dir_.path());
  const fs::path settings = dir_.write("balancing.json", R"({"groups":["a","b"]})");
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 0; i < 4; ++i) {
    state->pending_tallies()->record(
        {.at = kNow - 60, .account = id(1), .pool = "a", .client = "claude-code", .folder = "", .session = ""},
        {.status = 200});
  }
  runtime_->block_on(balancing_step(*state, kNow));

  auto report = state->balancing().last_report();
  ASSERT_TRUE(report);
  const auto& actions = report->find("actions")->items();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].find("action")->as_string(), "lend");
  EXPECT_EQ(actions[0].find("reason")->as_string(), "need");
  EXPECT_EQ(actions[0].find("account")->as_string(), id(2));
  EXPECT_EQ(actions[0].find("from")->as_string(), "b");
  EXPECT_EQ(actions[0].find("to")->as_string(), "a");
  const std::string journal = testing::TempDir::read(dir_.path() / "balancing.jsonl");
  EXPECT_NE(journal.find(R"("outcome":"done")"), std::string::npos) << journal;
  const std::string saved = testing::TempDir::read(settings);
  EXPECT_NE(saved.find(R"("lent":[{"account":")" + id(2) + R"(")"), std::string::npos) << saved;
  Snapshot now = current();
  EXPECT_EQ(shared_accounts_of_group(now, "a"), std::vector<std::string>{id(2)});
}

}  // namespace
}  // namespace lanternwick
