// The import of claude-swap's backup into one group: which sign-in each entry is saved with,
// what is skipped, and the operation's refusals and answer; and the guard that keeps an
// activation from racing claude-swap over an account it also keeps.
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/state/renewal_context.h"
#include "tests/support/swap_backup.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

Credential oauth(const std::string& name, std::optional<std::string> refresh, int64_t expires_at) {
  Credential c = sign_in("sk-ant-oat01-" + name, expires_at);
  c.refresh_token = std::move(refresh);
  return c;
}

ExternalIdentity identity(const std::string& id) { return ExternalIdentity{id, std::nullopt, id + "@example.com"}; }

class SwapImportTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
  std::string saved(const std::string& label, const std::string& pool, Credential credential, const std::string& id) {
    SaveAccountRequest request;
    request.label = label;
    request.pool = pool;
    request.credential = std::move(credential);
    request.identity = identity(id);
    auto account = save_account(*store_, request);
    EXPECT_TRUE(account.ok()) << account.message();
    return account.ok() ? account->id : std::string();
  }
  static ExternalSignIn entry(const std::string& id, Credential credential) {
    return ExternalSignIn{std::move(credential), id, identity(id), Provider::claude, AccountKind::oauth};
  }
  std::string token_of(const Account& account) { return read_account_credential(*store_, account.id)->access_token; }
  ExternalSignInServices backup(Result<SwapBackupReading> reading) {
    ExternalSignInServices services = unavailable_external_sign_ins();
    services.read_claude_swap_backup = [reading] { return reading; };
    services.claude_swap_status = [] { return SwapStatus{.running = true, .auto_switching = false}; };
    return services;
  }
};

TEST_F(SwapImportTest, EachEntryIsSavedWithTheFreshestSignInOfItsIdentity) {
  // Saved elsewhere with a later sign-in: that one is imported.
  (void)saved("a-old", "default", oauth("a-first", "RT-a1", 100), "acct-a");
  (void)saved("a-late", "work", oauth("a-saved", "RT-a2", 9000), "acct-a");
  // Saved with the entry's own refresh token: the entry keeps its own, whatever the expiry.
  (void)saved("b", "default", oauth("b-saved", "RT-b", 9000), "acct-b");
  // The entry's sign-in is held by an account of another identity: skipped.
  (void)saved("c", "default", oauth("c-saved", "RT-c", 100), "acct-other");

  SwapImport result = import_swap_accounts(*store_, "team",
                                           {entry("acct-a", oauth("a-backup", "RT-a0", 5000)),
                                            entry("acct-b", oauth("b-backup", "RT-b", 5000)),
                                            entry("acct-c", oauth("c-backup", "RT-c", 5000))});
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_EQ(result.failed, 0u);
  ASSERT_EQ(result.imported.size(), 2u);
  EXPECT_EQ(result.imported[0].pool, "team");
  EXPECT_EQ(token_of(result.imported[0]), "sk-ant-oat01-a-saved");
  EXPECT_EQ(token_of(result.imported[1]), "sk-ant-oat01-b-backup");
}

TEST_F(SwapImportTest, TheOperationChecksThePoolAndAnswersTheCounts) {
  (void)change([](Snapshot& s) { s.projects.push_back(group("acme", "/srv/acme")); });
  const ExternalSignInServices services = backup(SwapBackupReading{{}, 2, {}});
  for (const std::string& pool : {std::string("Team"), std::string(33, 'a'), std::string()}) {
    EXPECT_EQ(run_import_claude_swap(*store_, services, nullptr, pool).message(), "Label or pool is invalid") << pool;
  }
  EXPECT_NE(run_import_claude_swap(*store_, services, nullptr, "acme").message().find("belongs to a project"),
            std::string::npos);
  EXPECT_EQ(run_import_claude_swap(*store_, backup(Error{"No Claude Swap profiles found."}), nullptr, "team").message(),
            "No Claude Swap profiles found.");
  auto answer = run_import_claude_swap(*store_, services, nullptr, "team");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer), R"({"claude_swap_running":true,"failed":2,"imported":[],"skipped":0})");

  // An imported account is listed as every answer lists a stored account.
  answer = run_import_claude_swap(*store_, backup(SwapBackupReading{{entry("acct-z", oauth("z", "RT-z", 5000))}, 0, {}}),
                                  nullptr, "team");
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value& imported = answer->find("imported")->items().at(0);
  const Account stored = snapshot_copy(*store_)->accounts.back();
  EXPECT_EQ(json::write_value(imported), json::write_value(account_value(stored).value()));
  EXPECT_EQ(imported.find("pool")->as_string(), "team");
  EXPECT_EQ(imported.find("label")->as_string(), "acct-z");
  EXPECT_EQ(imported.find("provider")->as_string(), "claude");
  EXPECT_EQ(json::write_value(*imported.find("external_identity")),
            R"({"account_id":"acct-z","email":"acct-z@example.com","organization_id":null})");
}

// claude-swap's backup in a home folder of the test: "ann" (uuid-ann) and "bob" (uuid-bob), whose
// credentials are in the backup's files; Secret Service items never exist.
class SwapActivationTest : public SwapImportTest {
 protected:
  void SetUp() override {
    SwapImportTest::SetUp();
    backup_.index(R"({"1":{"email":"ann@example.com"},"2":{"email":"bob@example.com"}})");
    for (const char* who : {"ann", "bob"}) {
      const std::string email = std::string(who) + "@example.com";
      const std::string slot = who == std::string("ann") ? "1" : "2";
      backup_.credential(slot, email, claude_credential(who, 4102444800000));
      backup_.config(slot, email, claude_settings(std::string("uuid-") + who, email, "org-1"));
    }
    ann_ = saved("ann", "default", oauth("ann-saved", "RT-ann", 4102444800), "uuid-ann");
    services_ = unavailable_external_sign_ins();
    services_.read_claude_swap_backup = [home = home_.path().string()] {
      return read_claude_swap_backup(home, [](std::string_view, std::string_view) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
      });
    };
  }
  // The account's identity names "ANN@example.com": the guard compares e-mails in any case.
  std::string saved(const std::string& label, const std::string& pool, Credential credential, const std::string& id) {
    SaveAccountRequest request;
    request.label = label;
    request.pool = pool;
    request.credential = std::move(credential);
    request.identity = ExternalIdentity{id, std::nullopt, "ANN@example.com"};
    auto account = save_account(*store_, request);
    EXPECT_TRUE(account.ok()) << account.message();
    return account.ok() ? account->id : std::string();
  }
  void cache(std::map<std::string, std::optional<std::string>> entries) {
    *renewal_.claude_swap_accounts.lock() = std::move(entries);
  }
  std::map<std::string, std::optional<std::string>> cached() { return *renewal_.claude_swap_accounts.lock(); }
  std::string activate() { return activate_account(*store_, ann_, std::nullopt, services_, &renewal_, false).message(); }

  TempDir home_;
  SwapBackup backup_{home_.path()};
  std::string ann_;
  ExternalSignInServices services_;
  RenewalContext renewal_{std::make_shared<SeenCredentials>()};
};

constexpr char kSwapUpdating[] = "Claude Swap is updating this account. Retry in a moment.";

TEST_F(SwapActivationTest, AnAccountClaudeSwapKeepsIsActivatedOnlyWhileItsProfileReads) {
  // Not among claude-swap's accounts: the backup is not even read.
  fs::remove(backup_.folder() / "sequence.json");
  EXPECT_NE(activate(), kSwapUpdating);

  cache({{"uuid-ann", "ann@example.com"}});
  EXPECT_EQ(activate(), kSwapUpdating) << "an unreadable backup";
  backup_.index(R"({"1":{"email":"ann@example.com"},"2":{"email":"bob@example.com"}})");
  fs::remove(backup_.credential_path("1", "ann@example.com"));
  EXPECT_EQ(activate(), kSwapUpdating) << "ann's entry cannot be read just now";
  EXPECT_EQ(cached(), (std::map<std::string, std::optional<std::string>>{{"uuid-ann", "ann@example.com"}}));

  // Readable again: the guard passes (the switch fails later, without a Claude Code here), and
  // without a read made while claude-swap ran the table is emptied.
  backup_.credential("1", "ann@example.com", claude_credential("ann", 4102444800000));
  EXPECT_NE(activate(), kSwapUpdating);
  EXPECT_TRUE(cached().empty());
}

TEST_F(SwapActivationTest, WhileClaudeSwapRunsThePassingReadIsMergedIntoTheTable) {
  renewal_.claude_swap_merge.store(true);
  fs::remove(backup_.credential_path("2", "bob@example.com"));
  cache({{"uuid-ann", std::nullopt}, {"uuid-bob", "BOB@example.com"}, {"uuid-gone", std::nullopt}});
  EXPECT_NE(activate(), kSwapUpdating);
  // ann from the read; bob's old entry stays while his profile cannot be read; the rest goes.
  EXPECT_EQ(cached(), (std::map<std::string, std::optional<std::string>>{{"uuid-ann", "ann@example.com"},
                                                                         {"uuid-bob", "BOB@example.com"}}));
}

}  // namespace
}  // namespace lanternwick::testing
