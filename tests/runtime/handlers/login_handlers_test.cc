// The answer of a finished sign-in: the stored account with the finish's flags, and the group
// offer of its organization with "in_cli" beside it only while an agent's own tool is signed in
// to the account.
#include "runtime/handlers/login_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json_writer.h"
#include "core/organizations/organization_changes.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/group_handlers.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class SignedInAccount : public StoreTest {
 protected:
  void SetUp() override { open(); }
  Account saved(const std::string& label, const ExternalIdentity& identity) {
    SaveAccountRequest request;
    request.label = label;
    request.credential = sign_in("sk-ant-oat01-" + label);
    request.identity = identity;
    auto account = save_account(*store_, request);
    EXPECT_TRUE(account.ok()) << account.message();
    return account.ok() ? *account : Account{};
  }
  // The keys of the answer beside the account value's eleven.
  std::string extra_keys(const json::Value& answer) {
    std::string keys;
    for (const json::Member& m : answer.members()) {
      if (account_value(Account{})->find(m.key) != nullptr) continue;
      keys += (keys.empty() ? "" : " ") + m.key;
    }
    return keys;
  }
  static ExternalSignInServices signed_in_as(std::optional<ExternalIdentity> identity) {
    ExternalSignInServices services = unavailable_external_sign_ins();
    services.read_current_sign_in = [identity](Provider p) -> SignInReading {
      if (p != Provider::claude || !identity) return Error{"No current sign-in found."};
      ExternalSignIn signed_in;
      signed_in.identity = *identity;
      return signed_in;
    };
    return services;
  }
};

TEST_F(SignedInAccount, InCliStandsOnlyBesideAGroupOfferWhileAToolIsSignedInToTheAccount) {
  auto acme = add_organization(*store_, "Acme", std::vector<std::string>{"acme.com"});
  ASSERT_TRUE(acme.ok()) << acme.message();
  TempDir work;
  fs::create_directories(work.path() / "acme");
  op::SaveProject group;
  group.name = "Acme work";
  group.folders = {fs::canonical(work.path() / "acme").string()};
  group.organizations = op::StringList{acme->id};
  auto made = run_save_project(*store_, dir_.path(), group);
  ASSERT_TRUE(made.ok()) << made.message();
  const std::string pool = made->find("pool")->as_string();
  const ExternalIdentity at_acme{"uuid-c", std::nullopt, "c@acme.com"};
  const ExternalIdentity elsewhere{"uuid-p", std::nullopt, "p@elsewhere.org"};
  const Account offered = saved("c", at_acme);
  const Account plain = saved("p", elsewhere);
  RuntimeState runtime(store_, dir_.path());
  const auto answer = [&](const Account& account, std::optional<ExternalIdentity> tool, bool cleaned) {
    runtime.forget_current_accounts();
    return signed_in_account_value(runtime, signed_in_as(tool), FinishedOutcome{account, cleaned, !cleaned}).value();
  };

  json::Value value = answer(offered, at_acme, true);
  EXPECT_EQ(extra_keys(value), "in_cli login_cleanup organization_group signed_in_again") << json::write_value(value);
  EXPECT_EQ(json::write_value(*value.find("in_cli")), "true");
  EXPECT_EQ(value.find("login_cleanup")->as_string(), "done");
  EXPECT_EQ(json::write_value(*value.find("signed_in_again")), "false");
  EXPECT_EQ(json::write_value(*value.find("organization_group")), R"({"name":"Acme work","pool":")" + pool + R"("})");

  // No tool signed in to it: the offer alone, never "in_cli": false.
  value = answer(offered, std::nullopt, false);
  EXPECT_EQ(extra_keys(value), "login_cleanup organization_group signed_in_again") << json::write_value(value);
  EXPECT_EQ(value.find("login_cleanup")->as_string(), "pending");
  // Signed in to, but without an offer: no "in_cli" either.
  value = answer(plain, elsewhere, true);
  EXPECT_EQ(extra_keys(value), "login_cleanup signed_in_again") << json::write_value(value);

  // An account the store does not hold is answered from the record given.
  Account gone = plain;
  gone.id = "not-stored";
  gone.label = "Gone";
  value = answer(gone, elsewhere, true);
  EXPECT_EQ(value.find("label")->as_string(), "Gone");
}

}  // namespace
}  // namespace lanternwick::testing
