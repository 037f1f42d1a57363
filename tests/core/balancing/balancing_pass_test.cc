// The balancing pass, its loan check and its journal, against a real store and data folder.
#include "core/balancing/balancing_pass.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/seat_lease.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::account;
using testing::id;

class BalancingPass : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b")};
                  s.accounts = {account(1, "a")};
                }).ok());
    settings_.groups = {"a", "b"};
  }
  BalanceMove lend(std::string account_id, std::string reason = "demand") {
    BalanceMove m;
    m.action = "lend";
    m.reason = std::move(reason);
    m.account = std::move(account_id);
    m.from = "a";
    m.to = "b";
    return m;
  }
  bool shared_with_b(const std::string& account_id) {
    for (const Project& p : current().projects) {
      if (p.pool == "b") return std::find(p.shared_accounts.begin(), p.shared_accounts.end(), account_id) != p.shared_accounts.end();
    }
    return false;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> words;
    for (const std::string& line : read_balancing_journal(dir_.path())) {
      words.push_back(json::read_strict(line)->find("outcome")->as_string());
    }
    return words;
  }
  BalancingSettings settings_;
};

TEST_F(BalancingPass, ALendThenItsReturn) {
  const int64_t now = 5000;
  EXPECT_TRUE(run_balancing_pass(*store_, dir_.path(), settings_, {lend(id(1), "runway")}, now));
  EXPECT_TRUE(shared_with_b(id(1)));
  ASSERT_EQ(settings_.lent.size(), 1u);
  EXPECT_EQ(settings_.lent[0].why, "runway");
  EXPECT_EQ(settings_.moved.at(id(1)), now);
  // Taking b out of the chosen groups ends the loan, with the store changed.
  settings_.groups = {"a"};
  auto refusal = group_action_refusal(current(), settings_, {}, settings_.lent[0]);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->word, "not_chosen");
  EXPECT_TRUE(refusal->edit);
  BalanceMove back = make_return_move(settings_.lent[0], refusal->word, refusal->edit, {});
  EXPECT_TRUE(run_balancing_pass(*store_, dir_.path(), settings_, {back}, now + 10));
  EXPECT_FALSE(shared_with_b(id(1)));
  EXPECT_TRUE(settings_.lent.empty());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"done", "done"}));
  const auto line = json::read_strict(read_balancing_journal(dir_.path()).back()).value();
  EXPECT_EQ(json::write_value(line),
            std::string(R"({"account":")") + id(1) + R"(","action":"return","at":5010,"figures":{"borrower":)" +
                R"({"hourly_7d":0.0,"refusals_2h":0,"refusals_6h":0,"requests_6h":0},"borrower_room":0},)" +
                R"("from":"a","outcome":"done","provider":"claude","reason":"not_chosen","to":"b"})");
}

TEST_F(BalancingPass, HeldForgottenAndPrunedMoves) {
  const int64_t now = 10'000;
  settings_.moved = {{"old", now - 3600}, {"kept", now - 3599}, {"future", now + 1}, {"ancient", INT64_MIN}};
  BalanceMove relying = lend(id(1));
  relying.relies_on = {"someone"};
  BalanceMove forgotten = make_return_move(Lend{"gone", Provider::claude, "a", "b", 1}, "account_gone", false, {});
  settings_.lent.push_back(Lend{"gone", Provider::claude, "a", "b", 1});
  run_balancing_pass(*store_, dir_.path(), settings_, {relying, forgotten}, now);
  EXPECT_FALSE(shared_with_b(id(1)));
  EXPECT_TRUE(settings_.lent.empty());
  std::vector<std::string> moved;
  for (const auto& entry : settings_.moved) moved.push_back(entry.first);
  EXPECT_EQ(moved, (std::vector<std::string>{"kept"}));  // neither held nor forgotten moves count
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"held", "forgotten"}));
  // No moves: no journal line.
  BalancingSettings same = settings_;
  EXPECT_FALSE(run_balancing_pass(*store_, dir_.path(), same, {}, now));
  EXPECT_EQ(read_balancing_journal(dir_.path()).size(), 2u);
}

// A lend's seat transfer carries the account's and the borrowing group's organizations, so a
// lend into a group of an organization the account is not in is refused; the feed's lends are
// made by "feed".
TEST_F(BalancingPass, ALendCarriesTheOrganizationsOfTheAccountAndTheGroup) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.organizations = {Organization{.id = id(900), .name = "Acme", .created_at = 5}};
                s.projects[1].organizations = {id(900)};
              }).ok());
  const auto transfer_line = [&] {
    const std::string text = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    return json::read_strict(last).value();
  };
  BalanceMove fed = lend(id(1), "priority");
  fed.feed = FeedFigures{};
  run_balancing_pass(*store_, dir_.path(), settings_, {fed}, 5000);
  EXPECT_FALSE(shared_with_b(id(1)));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"refused"}));
  json::Value line = transfer_line();
  EXPECT_EQ(line.find("by")->as_string(), "feed");
  EXPECT_EQ(line.find("code")->as_string(), "outside_context");
  EXPECT_EQ(json::write_value(*line.find("seat_contexts")), R"(["personal"])");
  EXPECT_EQ(json::write_value(*line.find("group_contexts")), R"(["Acme"])");

  ASSERT_TRUE(change([&](Snapshot& s) { s.memberships[id(1)] = id(900); }).ok());
  EXPECT_TRUE(run_balancing_pass(*store_, dir_.path(), settings_, {lend(id(1))}, 5010));
  EXPECT_TRUE(shared_with_b(id(1)));
  line = transfer_line();
  EXPECT_EQ(line.find("by")->as_string(), "balancing");
  EXPECT_EQ(line.find("outcome")->as_string(), "done");
  EXPECT_EQ(json::write_value(*line.find("seat_contexts")), R"(["Acme"])");
}

TEST_F(BalancingPass, TheLoanCheckInOrder) {
  Snapshot s = current();
  const Lend loan{id(1), Provider::claude, "a", "b", 1};
  EXPECT_EQ(group_action_refusal(s, settings_, {}, Lend{"nobody", Provider::claude, "a", "b", 1})->word, "account_gone");
  EXPECT_EQ(group_action_refusal(s, settings_, {}, loan)->word, "share_gone");  // b does not share it
  s.projects[1].shared_accounts = {id(1)};
  EXPECT_FALSE(group_action_refusal(s, settings_, {}, loan));
  EXPECT_EQ(group_action_refusal(s, settings_, {id(1)}, loan)->word, "not_lendable");
  BalancingSettings never = settings_;
  never.never_move = {id(1)};
  EXPECT_EQ(group_action_refusal(s, never, {}, loan)->word, "not_lendable");
  // A personal seat holds in a group of an organization only while personal seats serve it.
  s.organizations = {Organization{.id = id(900), .name = "Acme", .created_at = 5}};
  s.projects[1].organizations = {id(900)};
  EXPECT_EQ(group_action_refusal(s, settings_, {}, loan)->word, "not_lendable");
  BalancingSettings serves = settings_;
  serves.personal_serves = {id(900)};
  EXPECT_FALSE(group_action_refusal(s, serves, {}, loan));
  // Either group switched off ends the loan through the store, the lender's too.
  for (Project& group : s.projects) {
    group.off = true;
    const std::optional<LoanRefusal> refusal = group_action_refusal(s, serves, {}, loan);
    ASSERT_TRUE(refusal) << group.pool;
    EXPECT_EQ(refusal->word, "group_off") << group.pool;
    EXPECT_TRUE(refusal->edit) << group.pool;
    group.off = false;
  }
}

TEST_F(BalancingPass, ALoanFromASwitchedOffGroupTakesItsShareBack) {
  run_balancing_pass(*store_, dir_.path(), settings_, {lend(id(1))}, 5000);
  ASSERT_EQ(settings_.lent.size(), 1u);
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects[0].off = true; }).ok());
  auto refusal = group_action_refusal(current(), settings_, {}, settings_.lent[0]);
  ASSERT_TRUE(refusal);
  BalanceMove back = make_return_move(settings_.lent[0], refusal->word, refusal->edit, {});
  run_balancing_pass(*store_, dir_.path(), settings_, {back}, 5010);
  EXPECT_FALSE(shared_with_b(id(1)));
  EXPECT_TRUE(settings_.lent.empty());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"done", "done"}));
}

class BalancingJournal : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(BalancingJournal, KeepsTheNewestThousandLinesEachEndedByANewline) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += R"({"n":)" + std::to_string(i) + "}\r\n\n  \n";
  const auto path = dir_.write("balancing.jsonl", text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(append_balancing_log(dir_.path(), {json::Value::object({{"n", json::Value::signed_integer(1000)}})}).ok());
  const std::string written = testing::TempDir::read(path);
  EXPECT_EQ(written.substr(0, 8), "{\"n\":1}\n");
  EXPECT_EQ(written.substr(written.size() - 11), "{\"n\":1000}\n");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1000);
  EXPECT_EQ(written.find('\r'), std::string::npos);
}

TEST_F(BalancingJournal, AnOverlongFileReadsEmptyAndOverlappingAppendsLoseNothing) {
  const auto path = dir_.write("balancing.jsonl", std::string(kBalancingJournalLimit + 1, 'x'));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(read_balancing_journal(dir_.path()).empty());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        (void)append_balancing_log(dir_.path(), {json::Value::object({{"t", json::Value::signed_integer(t)}})});
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(read_balancing_journal(dir_.path()).size(), 100u);
}

// The journal's feed block keeps its own member order, the optional members where the move has them.
TEST(FeedFigures, TheJournalBlockKeepsItsOwnOrder) {
  const FeedFigures all{.priority = 3, .ready = 1, .want = 2, .used_percent = 40.5, .resets_in = 60, .source = "team",
                        .source_ready = 4, .source_ready_after = 3, .ready_after = 2};
  EXPECT_EQ(json::write_value(feed_figures_value(all)),
            R"({"priority":3,"ready":1,"want":2,"used_percent":40.5,"resets_in":60,"source":"team",)"
            R"("source_ready":4,"source_ready_after":3,"ready_after":2})");
  EXPECT_EQ(json::write_value(feed_figures_value(FeedFigures{.priority = 1, .ready_after = 0})),
            R"({"priority":1,"ready":0,"want":0,"ready_after":0})");
}

}  // namespace
}  // namespace lanternwick
