#include "core/accounts/account_hand_out.h"

#include "base/json/json_writer.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/delegated_seats.h"
#include "core/rules/group_table.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

const std::string kKey = std::string(42, 'A') + "E=";
const std::string kOtherKey = std::string(42, 'B') + "E=";

Credential renewable(const std::string& name) {
  Credential c = sign_in("sk-ant-oat01-" + name, 4'102'444'800);
  c.refresh_token = "sk-ant-ort01-" + name;
  return c;
}

std::string document_of(const std::string& name) {
  return R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-)" + name + R"(","refreshToken":"sk-ant-ort01-)" + name +
         R"(","expiresAt":4102444800000}})";
}

// The access token of an answer's sign-in document, or "" when it carries none.
std::string handed_token(const json::Value& answer) {
  const json::Value* credential = answer.find("credential");
  const json::Value* oauth = credential && credential->is_object() ? credential->find("claudeAiOauth") : nullptr;
  const json::Value* token = oauth ? oauth->find("accessToken") : nullptr;
  return token && token->is_string() ? token->as_string() : "";
}

class HandOutTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("solo", "/solo"), group("team", "/team")}; }).ok());
  }
  std::string save(const std::string& label, const std::string& pool, const std::string& name) {
    SaveAccountRequest request;
    request.label = label;
    request.pool = pool;
    request.credential = renewable(name);
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : "";
  }
  std::optional<std::string> note(const std::string& account_id) {
    const Snapshot s = current();
    auto it = s.locations.find(account_id);
    return it == s.locations.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool enabled(const std::string& account_id) { return find_account(current(), account_id)->enabled; }
  int64_t now() const { return clock_.unix_now_secs(); }
};

TEST_F(HandOutTest, GroupsMoveToTheirReplacementOrAreNamedLeftWithout) {
  const std::string leaving = save("Leaving", "default", "leaving");
  const std::string other = save("Other", "default", "other");
  const std::string alone = save("Alone", "solo", "alone");
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.routes["claude:default"] = leaving;
                s.routes["claude:solo"] = alone;
              }).ok());
  std::vector<std::string> waited;
  const RenewalWait wait = [&](const std::string& token) { waited.push_back(token); };

  auto handed = hand_out_account(*store_, leaving, "lent to peer", false, now(), wait);
  ASSERT_TRUE(handed.ok()) << handed.message();
  EXPECT_EQ(json::write_value(*handed->find("groups_left_without_account")), "[]");
  EXPECT_EQ(current().routes.at("claude:default"), other);
  EXPECT_EQ(note(leaving), "lent to peer");
  EXPECT_FALSE(enabled(leaving));
  EXPECT_EQ(handed_token(*handed), "sk-ant-oat01-leaving");
  EXPECT_EQ(handed->find("provider")->as_string(), "claude");
  EXPECT_EQ(waited, (std::vector<std::string>{"sk-ant-ort01-leaving"}));

  handed = hand_out_account(*store_, alone, "lent to peer", false, now(), wait);
  ASSERT_TRUE(handed.ok()) << handed.message();
  EXPECT_EQ(json::write_value(*handed->find("groups_left_without_account")), R"(["solo"])");
  EXPECT_FALSE(current().routes.count("claude:solo"));
}

TEST_F(HandOutTest, TheNewestSignInLeavesAndAFailedReadTakesTheMarkBack) {
  const std::string id = save("Lent", "default", "first");
  // A renewal that ends during the wait: the renewed sign-in goes.
  auto handed = hand_out_account(*store_, id, "called back", false, now(),
                                 [&](const std::string&) { ASSERT_TRUE(vault_->write_secret(id, renewable("renewed")).ok()); });
  ASSERT_TRUE(handed.ok()) << handed.message();
  EXPECT_EQ(handed_token(*handed), "sk-ant-oat01-renewed");
  ASSERT_TRUE(bring_account_back(*store_, id, false, now()).ok());

  // The sign-in cannot be read after the wait: nothing leaves, so nothing stays marked.
  handed = hand_out_account(*store_, id, "called back", false, now(), [&](const std::string&) { vault_->fail_reads = true; });
  EXPECT_EQ(handed.message(), "Credential storage unavailable");
  EXPECT_FALSE(current().elsewhere.count(id));
  EXPECT_FALSE(current().locations.count(id));
  EXPECT_TRUE(enabled(id));
}

TEST_F(HandOutTest, SurrenderOfAnAccountThatWasOffAndItsUndo) {
  const std::string id = save("Off", "default", "off");
  ASSERT_TRUE(edit_account(*store_, id, std::nullopt, false).ok());
  auto answer = run_surrender_account(*store_, id, false, now(), nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(handed_token(*answer), "sk-ant-oat01-off");
  EXPECT_EQ(note(id), "called back, was off");

  answer = run_surrender_account(*store_, id, true, now(), nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer), R"({"restored":true})");
  EXPECT_FALSE(current().elsewhere.count(id));
  EXPECT_FALSE(enabled(id)) << "it comes back as it was: off";
  answer = run_surrender_account(*store_, id, true, now(), nullptr);
  EXPECT_EQ(json::write_value(*answer), R"({"restored":false})");
}

TEST_F(HandOutTest, SurrenderRefusals) {
  const std::string own = save("Own", "default", "own");
  const std::string lent = save("Lent", "default", "lent");
  ASSERT_TRUE(set_account_elsewhere(*store_, lent, true, now(), lent_note(kKey)).ok());
  auto key = add("Key", "sk-ant-api03-abcdefghijklmnopqrstuvwxyz", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(key.ok()) << key.message();
  auto seat = add_delegated_seat(*store_, SeatGrant{.label = "Seat", .pool = "team", .credential = renewable("seat"),
                                                    .sender_key = kKey, .lease_hours = 24});
  ASSERT_TRUE(seat.ok()) << seat.message();
  const struct {
    std::string id;
    bool undo;
    std::string message;
  } cases[] = {
      {seat->id, false, hand_out_message::kDelegatedSeat},
      {seat->id, true, hand_out_message::kDelegatedSeat},
      {"missing", false, "Account not found"},
      {key->id, false, hand_out_message::kNotSubscription},
      {lent, false, hand_out_message::kElsewhereOrOff},
      {lent, true, hand_out_message::kNoCallBackMark},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_surrender_account(*store_, c.id, c.undo, now(), nullptr).message(), c.message) << c.id << c.undo;
  }
  EXPECT_EQ(note(lent), lent_note(kKey)) << "a loan's mark stays";
  EXPECT_TRUE(enabled(own));
}

TEST_F(HandOutTest, DelegatedSeatGivenBackToItsMachineOnly) {
  auto seat = add_delegated_seat(*store_, SeatGrant{.label = "Seat", .pool = "team", .credential = renewable("seat"),
                                                    .sender_key = kKey, .lease_hours = 24});
  ASSERT_TRUE(seat.ok()) << seat.message();
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes["claude:team"] = seat->id; }).ok());
  EXPECT_EQ(run_surrender_delegated(*store_, seat->id, kOtherKey, false, nullptr).message(), hand_out_message::kNoSeat);
  EXPECT_TRUE(enabled(seat->id));

  auto answer = run_surrender_delegated(*store_, seat->id, kKey, false, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(handed_token(*answer), "sk-ant-oat01-seat");
  EXPECT_EQ(answer->find("lease_ended"), nullptr);
  EXPECT_FALSE(enabled(seat->id));
  EXPECT_TRUE(current().routes.empty());

  // Undone after the lease ended: the seat stays off.
  ASSERT_TRUE(change([&](Snapshot& s) { s.delegated.at(seat->id).ended_at = now(); }).ok());
  answer = run_surrender_delegated(*store_, seat->id, kKey, true, nullptr);
  EXPECT_EQ(json::write_value(*answer), R"({"restored":true})");
  EXPECT_FALSE(enabled(seat->id));

  // Once its sign-in was purged nothing is handed back, and nothing changes.
  ASSERT_TRUE(change([&](Snapshot& s) { s.delegated.at(seat->id).purged_at = now(); }).ok());
  answer = run_surrender_delegated(*store_, seat->id, kKey, false, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer),
            R"({"credential":null,"groups_left_without_account":[],"lease_ended":true,"provider":"claude"})");
}

TEST_F(HandOutTest, ReturnKeepsARenewedSignInAndRefusesAnotherAccounts) {
  const std::string id = save("Lent", "default", "lent");
  ASSERT_TRUE(hand_out_account(*store_, id, lent_note(kKey), false, now(), nullptr).ok());
  EXPECT_FALSE(current().routes.count("claude:default"));

  EXPECT_EQ(take_back_lent_account(*store_, id, "not a sign-in", now()).message(), hand_out_message::kNotTheLentSignIn);
  EXPECT_TRUE(current().elsewhere.count(id)) << "the loan stays";
  auto back = take_back_lent_account(*store_, id, document_of("renewed"), now());
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(json::write_value(*back), R"({"renewed_there":true,"returned":true})");
  EXPECT_EQ(vault_->read_secret(id)->refresh_token, "sk-ant-ort01-renewed");
  EXPECT_EQ(current().routes.at("claude:default"), id) << "its group had none selected";
  EXPECT_EQ(take_back_lent_account(*store_, id, document_of("renewed"), now()).message(), hand_out_message::kNotLent);

  ASSERT_TRUE(hand_out_account(*store_, id, lent_note(kKey), false, now(), nullptr).ok());
  back = take_back_lent_account(*store_, id, document_of("renewed"), now());
  EXPECT_EQ(json::write_value(*back), R"({"renewed_there":false,"returned":true})");
}

TEST(PickGroupReplacement, RoomFirstThenUnreadThenTheEarliestBack) {
  const int64_t now = 1'700'000'000;
  auto reading = [&](double used, int64_t resets_at) {
    Usage u;
    u.windows = {UsageWindow{"five_hour", used, resets_at}};
    u.observed_at = now;
    return u;
  };
  Snapshot s;
  s.accounts = {account(1), account(2), account(3), account(4), account(5), account(6)};
  s.accounts[1].usage = reading(60, now + 100);
  s.accounts[2].usage = reading(20, now + 100);
  s.accounts[3].usage = reading(100, now + 900);
  s.accounts[4].usage = reading(100, now + 300);
  s.accounts[5].enabled = false;
  const Account leaving = s.accounts[0];
  auto picked = [&]() -> std::string {
    std::optional<Account> replacement = pick_group_replacement(s, leaving, "default", now);
    return replacement ? replacement->id : "";
  };
  EXPECT_EQ(picked(), id(3)) << "the least used with room";
  s.accounts[2].usage->windows[0].used_percent = 60;
  s.accounts[2].created_at = s.accounts[1].created_at + 1;
  EXPECT_EQ(picked(), id(2)) << "the older on a tie";
  s.accounts.erase(s.accounts.begin() + 1, s.accounts.begin() + 3);
  EXPECT_EQ(picked(), id(5)) << "the one back first";
  s.accounts.back().enabled = true;
  s.elsewhere[id(6)] = now;
  s.accounts.push_back(account(7, "default", Provider::codex));
  EXPECT_EQ(picked(), id(5)) << "never elsewhere, nor another provider";
  s.accounts.push_back(account(8));
  EXPECT_EQ(picked(), id(8)) << "no reading before a limit";
}

// Claude Code's replacement is ranked like a group's, among the free Claude OAuth accounts with a
// provider identity only.
TEST(PickReplacementAccount, RanksTheFreeAccountsWithAnIdentity) {
  const int64_t now = 1'700'000'000;
  auto reading = [&](double used, std::optional<int64_t> resets_at, const char* name = "five_hour") {
    Usage u;
    u.windows = {UsageWindow{name, used, resets_at}};
    u.observed_at = now;
    return u;
  };
  const ExternalIdentity someone{"acct", std::nullopt, "a@example.com"};
  auto candidates = [&](std::vector<Account> accounts) {
    Snapshot s;
    s.accounts = {account(1)};
    for (Account& a : accounts) s.accounts.push_back(std::move(a));
    for (Account& a : s.accounts) a.external_identity = someone;
    return s;
  };
  auto with = [](Account a, auto edit) {
    edit(a);
    return a;
  };
  auto picked = [&](const Snapshot& s) {
    std::optional<Account> replacement = pick_replacement_account(s, id(1), now);
    return replacement ? replacement->id : "none";
  };
  const struct {
    const char* what;
    Snapshot snapshot;
    std::string expected;
  } cases[] = {
      {"the less used with room", candidates({with(account(2), [&](Account& a) { a.usage = reading(40, now + 60); }),
                                              with(account(3), [&](Account& a) { a.usage = reading(10, now + 60); })}),
       id(3)},
      {"room before no reading", candidates({account(2), with(account(3), [&](Account& a) { a.usage = reading(90, now + 60); })}),
       id(3)},
      {"feature windows only are no reading",
       candidates({with(account(2), [&](Account& a) { a.usage = reading(100, now + 60, "feature_x"); }),
                   with(account(3), [&](Account& a) { a.usage = reading(100, now + 60); })}),
       id(2)},
      {"of two at their limit the sooner back",
       candidates({with(account(2), [&](Account& a) { a.usage = reading(100, now + 900); }),
                   with(account(3), [&](Account& a) { a.usage = reading(100, now + 300); })}),
       id(3)},
      {"an unknown return last", candidates({with(account(2), [&](Account& a) { a.usage = reading(100, std::nullopt); }),
                                            with(account(3), [&](Account& a) { a.usage = reading(100, now + 300); })}),
       id(3)},
      {"the older on a tie", candidates({with(account(3), [&](Account& a) { a.created_at = 5; }),
                                         with(account(2), [&](Account& a) { a.created_at = 9; })}),
       id(3)},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(c.snapshot), c.expected) << c.what;

  // Never one of these, even when nothing else is there.
  Snapshot none = candidates({with(account(2), [](Account& a) { a.enabled = false; }), account(3, "default", Provider::codex),
                              account(4, "team"), account(5), account(6), account(7), account(8),
                              account(9, "default", Provider::claude, AccountKind::api_key)});
  none.projects = {group("team", "/t")};
  none.elsewhere[id(5)] = now;
  none.assigned_to[id(6)] = "reviewer";
  none.delegated[id(7)] = Delegation{};
  none.accounts[7].external_identity.reset();  // account 8
  EXPECT_EQ(picked(none), "none");
  none.accounts[7].external_identity = someone;
  EXPECT_EQ(picked(none), id(8)) << "once it has an identity";
}

TEST(LentNote, DropsControlCharactersAndKeepsFortyCharacters) {
  EXPECT_EQ(lent_note(std::string(50, 'k')), "lent to " + std::string(40, 'k'));
  EXPECT_EQ(lent_note("ab\x01\ncd\x7f"), "lent to abcd");
}

}  // namespace
}  // namespace lanternwick::testing
