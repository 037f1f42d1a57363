// The continuity pass's own helpers: the engine after Claude Code in a group's chain, the lend of
// one seat under its transfer lease with the seat's organizations checked, and the end of a wait.
#include "core/continuity/continuity_pass.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/continuity/continuity_journal.h"
#include "core/accounts/seat_lease.h"
#include "core/rules/group_table.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::continuity {
namespace {

using testing::id;

Executor executor(std::string agent, std::optional<std::string> key = std::nullopt) {
  return Executor{std::move(agent), std::nullopt, std::move(key)};
}

// The group's own chain, else the first chain of the computer; in it the first engine other than
// Claude Code that runs without spending tokens.
TEST(ContinuityChainEngine, TakesTheFirstEngineThatSpendsNoTokens) {
  Snapshot s;
  EXPECT_EQ(chain_next_engine(s, "a"), std::nullopt);
  s.chains = {Chain{ChainScope::machine(), {executor("claude-code"), executor("codex", "paid"), executor("kimi-code")}, 0},
              Chain{ChainScope::machine(), {executor("codex")}, 0},
              Chain{ChainScope::project("b"), {executor("claude-code"), executor("codex")}, 0},
              Chain{ChainScope::project("c"), {executor("claude-code"), executor("hermes")}, 0}};
  EXPECT_EQ(chain_next_engine(s, "a"), "kimi-code");
  EXPECT_EQ(chain_next_engine(s, "b"), "codex");
  EXPECT_EQ(chain_next_engine(s, "c"), std::nullopt) << "an engine that always spends tokens is no next engine";
}

// A time read back from a damaged state file may be any 64-bit number: one from the far past is
// long ago, and a scout is due.
TEST(ContinuityScoutDue, AScoutFromTheFarPastIsLongAgo) {
  State state;
  state.last_scout = INT64_MIN;
  EXPECT_TRUE(scout_due(state, 1'700'000'000));
  state.last_scout = 1'700'000'000 - 100;
  EXPECT_FALSE(scout_due(state, 1'700'000'000));
}

class ContinuityLend : public testing::StoreTest {};

// A seat of an isolated organization is lent only to that organization's groups; the refusal
// leaves the store as it was.
TEST_F(ContinuityLend, TheSeatsOrganizationsDecideWhereItMayGo) {
  open();
  auto seat = add("a", "ta", "home");
  ASSERT_TRUE(seat.ok()) << seat.message();
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.organizations = {Organization{id(900), "Acme", {}, {}, 5, {}}, Organization{id(901), "Beta", {}, {}, 5, {}}};
                s.isolated_organizations = {id(900)};
                s.memberships[seat->id] = id(900);
                s.projects = {testing::group("home", "/w/home"), testing::group("ours", "/w/ours"),
                              testing::group("theirs", "/w/theirs")};
                s.projects[0].organizations = {id(900)};
                s.projects[1].organizations = {id(900)};
                s.projects[2].organizations = {id(901)};
              }).ok());
  const int64_t now = 1'700'000'000;
  EXPECT_EQ(lend_seat(*store_, dir_.path(), seat->id, "home", "theirs", "continuity_scout", now), "refused");
  EXPECT_FALSE(account_serves_group(current(), current().accounts[0], "theirs"));
  EXPECT_EQ(lend_seat(*store_, dir_.path(), seat->id, "home", "ours", "continuity_scout", now), "done");
  EXPECT_TRUE(account_serves_group(current(), current().accounts[0], "ours"));
  // Lent again, the share changes nothing and the transfer closes as failed.
  EXPECT_EQ(lend_seat(*store_, dir_.path(), seat->id, "home", "ours", "continuity_scout", now), "unchanged");
  std::vector<std::string> outcomes;
  std::istringstream journal(testing::TempDir::read(dir_.path() / kSeatTransfersJournal));
  for (std::string line; std::getline(journal, line);) {
    auto v = json::read_strict(line);
    ASSERT_TRUE(v.ok()) << line;
    outcomes.push_back(v->find("outcome")->as_string());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused", "done", "failed"}));
}

// The transfer is booked as it ends, by the store's clock, not at the pass's start.
TEST_F(ContinuityLend, TheTransferClosesAtTheTimeItEnds) {
  open();
  auto seat = add("a", "ta", "home");
  ASSERT_TRUE(seat.ok()) << seat.message();
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("home", "/w/home"), testing::group("ours", "/w/ours")};
              }).ok());
  const int64_t now = 1'700'000'000;
  clock_.set_unix_secs(now + 7);
  ASSERT_EQ(lend_seat(*store_, dir_.path(), seat->id, "home", "ours", "continuity_scout", now), "done");
  std::istringstream journal(testing::TempDir::read(dir_.path() / kSeatTransfersJournal));
  std::vector<std::string> closes;
  for (std::string line; std::getline(journal, line);) {
    auto v = json::read_strict(line);
    ASSERT_TRUE(v.ok()) << line;
    closes.push_back(v->find("outcome")->as_string() + "@" + json::write_value(*v->find("at")));
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"done@" + std::to_string(now + 7)}));
}

// A wait read back from a damaged state file may expect its reset at any 64-bit time: resumed
// after one at the far past, it ends late, with the lag stopped at the type's end.
TEST_F(ContinuityLend, AResumeLongAfterAFarPastResetIsLate) {
  open();
  const int64_t now = 1'700'000'000;
  State state;
  state.waits = {PoolWait{"g", now - 600, INT64_MIN, 1, {"s"}, std::nullopt}};
  ContinuityInputs inputs;
  inputs.resume_records = {{"s", now - 60}};
  const json::Value report = run_continuity_pass(*store_, dir_.path(), state, inputs, now);
  EXPECT_TRUE(state.waits.empty()) << json::write_value(report);
  EXPECT_EQ(state.today.waits_resumed, 1u);
  EXPECT_EQ(state.today.waits_resumed_in_bound, 0u);
  const std::vector<json::Value> journal = read_continuity_journal(dir_.path());
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(json::write_value(*journal[0].find("lag_seconds")), "9223372036854775807");
  EXPECT_EQ(json::write_value(*journal[0].find("in_bound")), "false");
}

}  // namespace
}  // namespace lanternwick::continuity
