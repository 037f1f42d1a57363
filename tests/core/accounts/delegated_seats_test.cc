#include "core/accounts/delegated_seats.h"

#include <fstream>
#include <functional>

#include "core/rules/group_table.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

// 32 bytes in standard base64: 43 digits and one "=".
const std::string kKey = std::string(42, 'A') + "E=";
const std::string kOtherKey = std::string(42, 'B') + "E=";

class SeatTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  Project tokens = group("tokens", "/keys");
                  tokens.tokens = true;
                  s.projects = {group("team", "/team"), tokens};
                  s.accounts = {account(1), account(2, "team")};
                  s.accounts[0].enabled = false;
                  s.elsewhere[id(1)] = 5;
                  s.routes["claude:team"] = id(2);
                }).ok());
  }
  std::string file_bytes() {
    std::ifstream in(dir_.path() / "accounts.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  SeatGrant grant(std::string token = "seat-token") {
    return SeatGrant{.label = "Seat", .pool = "team", .credential = sign_in(std::move(token)), .sender_key = kKey,
                     .lease_hours = 24};
  }
  int64_t now() const { return clock_.unix_now_secs(); }
};

TEST_F(SeatTest, RefusalsChangeNothing) {
  auto seat = add_delegated_seat(*store_, grant());
  ASSERT_TRUE(seat.ok()) << seat.message();
  const std::string before = file_bytes();
  const auto vault_before = vault_->read_secret(seat->id);
  auto adding = [&](auto edit) {
    SeatGrant g = grant("other-token");
    edit(g);
    return [this, g] { return status_of(add_delegated_seat(*store_, g)); };
  };
  const std::string key_text =
      "That is not a machine's key. Give the key lanternwick settings signer printed on the machine that delegates.";
  const std::string name_text = "Name the machine that delegates in at most 80 characters, on one line.";
  const std::string group_text =
      "A delegated seat joins one of this computer's groups, never the default group. Name a group this computer has.";
  const struct {
    const char* name;
    std::function<Status()> run;
    std::string message;
  } cases[] = {
      {"43 characters", adding([](SeatGrant& g) { g.sender_key.pop_back(); }), key_text},
      {"45 characters", adding([](SeatGrant& g) { g.sender_key += "A"; }), key_text},
      {"not base64", adding([](SeatGrant& g) { g.sender_key[3] = '*'; }), key_text},
      {"33 bytes", adding([](SeatGrant& g) { g.sender_key = std::string(44, 'A'); }), key_text},
      {"31 bytes", adding([](SeatGrant& g) { g.sender_key = std::string(40, 'A') + "AA=="; }), key_text},
      {"81-character name", adding([](SeatGrant& g) { g.from = std::string(81, 'm'); }), name_text},
      {"name with a line break", adding([](SeatGrant& g) { g.from = "box\nmore"; }), name_text},
      {"name with a leading space", adding([](SeatGrant& g) { g.from = " box"; }), name_text},
      {"no hours", adding([](SeatGrant& g) { g.lease_hours = 0; }), seat_message::kLeaseHours},
      {"721 hours", adding([](SeatGrant& g) { g.lease_hours = 721; }), seat_message::kLeaseHours},
      {"default group", adding([](SeatGrant& g) { g.pool = "default"; }), group_text},
      {"unknown group", adding([](SeatGrant& g) { g.pool = "nope"; }), group_text},
      {"pay-per-token group", adding([](SeatGrant& g) { g.pool = "tokens"; }), group_text},
      {"a sign-in held already",
       [this] { return status_of(add_delegated_seat(*store_, grant())); },
       "This seat was delegated to this computer by another machine. It stays in the group it was delegated to and "
       "is used only here; only that machine calls it back."},
      {"lease of no hours", [&] { return status_of(extend_seat_lease(*store_, seat->id, kKey, 0)); },
       seat_message::kLeaseHours},
      {"another machine's key", [&] { return status_of(extend_seat_lease(*store_, seat->id, kOtherKey, 1)); },
       "This computer holds no seat with that id that the calling machine delegated."},
      {"agent name too long", [&] { return assign_account_to_agent(*store_, id(1), std::string(121, 'a')); },
       "Name the agent in at most 120 characters, on one line."},
      {"agent name with a tab", [&] { return assign_account_to_agent(*store_, id(1), "a\tb"); },
       "Name the agent in at most 120 characters, on one line."},
      {"seat given to an agent", [&] { return assign_account_to_agent(*store_, seat->id, "bot"); },
       "This seat was delegated to this computer by another machine, so it is not given to an agent."},
      {"unknown account", [&] { return assign_account_to_agent(*store_, id(9), "bot"); }, "Account not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run().message(), c.message) << c.name;
    EXPECT_EQ(file_bytes(), before) << c.name;
  }
  EXPECT_EQ(vault_->read_secret(seat->id).value(), vault_before.value()) << "credential storage as it was";

  ASSERT_TRUE(change([&](Snapshot& s) {
                s.delegated[seat->id].ended_at = now();
                s.delegated[seat->id].purged_at = now();
                find_account(s, seat->id)->enabled = false;
              }).ok());
  EXPECT_EQ(extend_seat_lease(*store_, seat->id, kKey, 1).message(), seat_message::kPurged);
}

TEST_F(SeatTest, SeatsAreSavedAndTheirLeasesExtended) {
  SeatGrant g = grant();
  g.from = std::string(80, 'm');
  auto seat = add_delegated_seat(*store_, g);
  ASSERT_TRUE(seat.ok()) << seat.message();
  EXPECT_EQ(seat->pool, "team");
  EXPECT_EQ(seat->kind, AccountKind::oauth);
  const Delegation stored = current().delegated.at(seat->id);
  EXPECT_EQ(stored.sender_key, kKey);
  EXPECT_EQ(stored.granted_at, now());
  EXPECT_EQ(stored.lease_until, now() + 24 * 3600);
  EXPECT_EQ(current().events.back().detail, "granted");

  for (uint32_t hours : {1u, 720u}) {
    auto until = extend_seat_lease(*store_, seat->id, kKey, hours);
    ASSERT_TRUE(until.ok()) << until.message();
    EXPECT_EQ(*until, now() + int64_t{hours} * 3600);
  }
  EXPECT_EQ(current().events.back().detail, "granted") << "a running lease records nothing";

  ASSERT_TRUE(change([&](Snapshot& s) {
                s.delegated[seat->id].ended_at = now();
                find_account(s, seat->id)->enabled = false;
              }).ok());
  ASSERT_TRUE(extend_seat_lease(*store_, seat->id, kKey, 2).ok());
  EXPECT_TRUE(find_account(current(), seat->id)->enabled);
  EXPECT_FALSE(current().delegated.at(seat->id).ended_at);
  EXPECT_EQ(current().events.back().detail, "restored");
}

TEST_F(SeatTest, CallingASeatBackHandsOverItsSignIn) {
  auto seat = add_delegated_seat(*store_, grant());
  ASSERT_TRUE(seat.ok()) << seat.message();
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes["claude:team"] = seat->id; }).ok());
  EXPECT_EQ(surrender_delegated_seat(*store_, seat->id, kOtherKey, false).message(),
            "This computer holds no seat with that id that the calling machine delegated.");

  auto handed = surrender_delegated_seat(*store_, seat->id, kKey, false);
  ASSERT_TRUE(handed.ok()) << handed.message();
  ASSERT_TRUE(handed->has_value());
  EXPECT_EQ((*handed)->access_token, "seat-token");
  EXPECT_FALSE(find_account(current(), seat->id)->enabled);
  EXPECT_EQ(current().routes.count("claude:team"), 0u);
  EXPECT_EQ(current().events.back().detail, "surrendered");

  auto undone = surrender_delegated_seat(*store_, seat->id, kKey, true);
  ASSERT_TRUE(undone.ok());
  EXPECT_FALSE(undone->has_value());
  EXPECT_TRUE(find_account(current(), seat->id)->enabled);
  EXPECT_EQ(current().events.back().detail, "restored");

  // Once the lease ended, undo leaves the seat off; once purged, nothing changes at all.
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.delegated[seat->id].ended_at = now();
                find_account(s, seat->id)->enabled = false;
              }).ok());
  ASSERT_TRUE(surrender_delegated_seat(*store_, seat->id, kKey, true).ok());
  EXPECT_FALSE(find_account(current(), seat->id)->enabled);
  ASSERT_TRUE(change([&](Snapshot& s) { s.delegated[seat->id].purged_at = now(); }).ok());
  const size_t events = current().events.size();
  auto purged = surrender_delegated_seat(*store_, seat->id, kKey, false);
  ASSERT_TRUE(purged.ok());
  EXPECT_FALSE(purged->has_value());
  EXPECT_EQ(current().events.size(), events);
}

TEST_F(SeatTest, GivingAnAccountToAnAgentAndTakingItBack) {
  // Marked elsewhere: giving clears the mark and switches the account on; its selection goes.
  ASSERT_TRUE(assign_account_to_agent(*store_, id(1), "  bot  ").ok());
  Snapshot s = current();
  EXPECT_EQ(s.assigned_to.at(id(1)), "bot");
  EXPECT_EQ(s.elsewhere.count(id(1)), 0u);
  EXPECT_TRUE(find_account(s, id(1))->enabled);
  EXPECT_EQ(s.events.back().detail, "assigned");

  ASSERT_TRUE(assign_account_to_agent(*store_, id(2), std::string(120, 'x')).ok());
  EXPECT_EQ(current().routes.count("claude:team"), 0u);
  ASSERT_TRUE(assign_account_to_agent(*store_, id(1), "other").ok());
  EXPECT_EQ(current().assigned_to.at(id(1)), "other");

  ASSERT_TRUE(assign_account_to_agent(*store_, id(1), "   ").ok());
  EXPECT_EQ(current().assigned_to.count(id(1)), 0u);
  EXPECT_EQ(current().events.back().detail, "cleared");
  const size_t events = current().events.size();
  ASSERT_TRUE(assign_account_to_agent(*store_, id(1), std::nullopt).ok());
  EXPECT_EQ(current().events.size(), events) << "taking back what is not given records nothing";
}

}  // namespace
}  // namespace lanternwick::testing
