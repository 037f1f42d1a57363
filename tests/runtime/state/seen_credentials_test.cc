#include "runtime/state/seen_credentials.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/store_accounts.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class SeenCredentialsTest : public testing::StoreTest {
 protected:
  SeenCredentialsTest() { open(); }

  Credential signed_in(std::string access, std::string refresh) {
    Credential c = testing::sign_in(std::move(access));
    c.refresh_token = std::move(refresh);
    return c;
  }
  std::string add_with(const Credential& credential, Provider provider = Provider::codex) {
    SaveAccountRequest request;
    request.label = credential.access_token;
    request.provider = provider;
    request.credential = credential;
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  }
  void renew(const std::string& old_refresh, const Credential& renewed, Provider provider = Provider::codex) {
    auto updated = update_account_credential(*store_, provider, old_refresh, renewed);
    ASSERT_TRUE(updated.ok()) << updated.message();
  }

  SeenCredentials seen_;
};

TEST_F(SeenCredentialsTest, ARejectionOfOneCredentialLastingSixtySecondsEndsTheSignIn) {
  const Credential first = signed_in("a1", "r1");
  const Credential other = signed_in("a2", "r2");
  EXPECT_FALSE(seen_.note_rejected_credential("x", first, 0));
  EXPECT_FALSE(seen_.note_rejected_credential("x", first, 59));
  EXPECT_FALSE(seen_.is_ended("x"));
  // Another credential starts its own sixty seconds.
  EXPECT_FALSE(seen_.note_rejected_credential("x", other, 30));
  EXPECT_EQ(seen_.rejection("x")->first_rejected_at, 30);
  EXPECT_FALSE(seen_.note_rejected_credential("x", other, 89));
  const uint64_t before = seen_.generation();
  EXPECT_TRUE(seen_.note_rejected_credential("x", other, 90));
  EXPECT_TRUE(seen_.is_ended("x"));
  EXPECT_FALSE(seen_.rejection("x").has_value());
  EXPECT_EQ(seen_.generation(), before + 1);

  seen_.clear_ended_mark("absent");
  EXPECT_EQ(seen_.generation(), before + 1);
  seen_.clear_ended_mark("x");
  EXPECT_FALSE(seen_.is_ended("x"));
  EXPECT_EQ(seen_.generation(), before + 2);
}

TEST_F(SeenCredentialsTest, ANewSignInIsNotTheEndedOne) {
  const Credential refused = signed_in("a1", "r1");
  const std::string id = add_with(refused);
  seen_.mark_sign_in_ended(id, refused);
  EXPECT_TRUE(seen_.sign_in_marked_ended(*store_, id));
  EXPECT_TRUE(seen_.credential_already_refused(*store_, id));
  EXPECT_EQ(seen_.collect_ended_sign_ins(*store_), std::vector<std::string>{id});

  renew("r1", signed_in("a2", "r2"));
  EXPECT_FALSE(seen_.sign_in_marked_ended(*store_, id));
  EXPECT_TRUE(seen_.is_ended(id));  // nothing was cleared: the fingerprint no longer matches
  EXPECT_TRUE(seen_.collect_ended_sign_ins(*store_).empty());

  // A refresh token the renewal found ended is listed until another one is stored.
  const Credential kept = signed_in("b1", "rb");
  const std::string other = add_with(kept);
  seen_.set_renewal_ended(other, sha256_hex("rb"));
  EXPECT_EQ(seen_.cached_ended_sign_ins(*store_), std::vector<std::string>{other});
  EXPECT_TRUE(seen_.credential_already_refused(*store_, other));
  renew("rb", signed_in("b2", "rb2"));
  EXPECT_TRUE(seen_.collect_ended_sign_ins(*store_).empty());
}

TEST_F(SeenCredentialsTest, AnUnreadableCredentialKeepsItsEarlierVerdictAndIsNotCached) {
  const Credential refused = signed_in("a1", "r1");
  const std::string id = add_with(refused);
  seen_.mark_sign_in_ended(id, refused);
  EXPECT_EQ(seen_.collect_ended_sign_ins(*store_), std::vector<std::string>{id});
  const Credential also = signed_in("c1", "rc");
  const std::string second = add_with(also);
  seen_.mark_sign_in_ended(second, also);  // new pairs: the cache no longer answers
  vault_->fail_reads = true;
  auto listed = seen_.collect_ended_sign_ins(*store_);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> both{id, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed, both);  // the new pair has no earlier verdict, the old one keeps its own
  vault_->fail_reads = false;
  EXPECT_EQ(seen_.collect_ended_sign_ins(*store_).size(), 2u);
}


// An ended seat is recorded once however often it ends, and logged each time; an account that
// works for an organization only beside its personal membership still belongs to one.
TEST_F(SeenCredentialsTest, AnEndedSeatIsRecordedOnceAndLoggedWithItsOrganization) {
  testing::process_log_folder();
  const std::string personal = add_with(signed_in("p1", "pr1"));
  const std::string also = add_with(signed_in("o1", "or1"));
  const Status changed = change([&](Snapshot& s) {
    s.organizations.push_back(Organization{.id = testing::id(90), .name = "Acme", .created_at = 1});
    s.memberships[also] = "personal";
    s.also_organizations[also] = {testing::id(90)};
  });
  ASSERT_TRUE(changed.ok()) << changed.message();
  const size_t before_personal = testing::logged_count({R"("event":"seat_ended")", R"("by":"usage")", R"("organization":false)"});
  const size_t before_also = testing::logged_count({R"("event":"seat_ended")", R"("by":"renewal")", R"("organization":true)"});
  record_seat_ended(*store_, personal, "usage");
  record_seat_ended(*store_, personal, "usage");
  record_seat_ended(*store_, also, "renewal");
  record_seat_ended(*store_, "gone", "usage");
  EXPECT_EQ(store_->side().ended_seats.copy(), (std::set<std::string>{also, personal}));
  EXPECT_EQ(testing::logged_count({R"("event":"seat_ended")", R"("by":"usage")", R"("organization":false)"}),
            before_personal + 2);
  EXPECT_EQ(testing::logged_count({R"("event":"seat_ended")", R"("by":"renewal")", R"("organization":true)"}),
            before_also + 1);
}

}  // namespace
}  // namespace lanternwick
