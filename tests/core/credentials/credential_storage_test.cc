#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_rules.h"
#include "core/credentials/keychain_storage.h"
#include "base/json/json_reader.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

const std::string kChoiceError =
    "The sign-in store's choice (vault.json) could not be read. Delete vault.json to use this computer's own store, "
    "or choose again with lanternwick vault use.";

void write_choice(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
  dir.write("vault.json", text);
  ::chmod((dir / "vault.json").c_str(), mode);
}

TEST(SignInStoreChoice, ReadsTheChoiceStrictly) {
  struct Case {
    std::string text;
    std::optional<StoreKind> kind;  // none: the error
  };
  const auto file = StoreKind::file;
  const auto native = StoreKind::native;
  const Case cases[] = {
      {R"({"kind":"file","since":0})", file},
      {R"({"kind":"native","since":0})", native},
      {R"({"kind":"file","since":-5})", file},
      {R"({"kind":"file","since":1,"extra":true})", file},
      {R"(["file",7])", file},
      {R"({"kind":{"file":null},"since":1})", file},
      {R"({"kind":{"native":null},"since":0})", native},
      {R"([{"file":null},1])", file},
      {R"({"kind":"file"})", std::nullopt},
      {R"({"kind":{"file":1},"since":1})", std::nullopt},
      {R"({"kind":{"file":"file"},"since":1})", std::nullopt},
      {R"({"kind":{"file":null,"native":null},"since":1})", std::nullopt},
      {R"({"kind":{"file":null,"file":null},"since":1})", std::nullopt},
      {R"({"kind":{"File":null},"since":1})", std::nullopt},
      {R"({"kind":{},"since":1})", std::nullopt},
      {R"({"kind":["file"],"since":1})", std::nullopt},
      {R"({"kind":null,"since":1})", std::nullopt},
      {R"({"kind":"File","since":1})", std::nullopt},
      {R"({"kind":"file","since":1.5})", std::nullopt},
      {R"({"kind":"file","since":"1"})", std::nullopt},
      {R"({"kind":"file","since":9223372036854775808})", std::nullopt},
      {R"({"kind":"file","kind":"file","since":1})", std::nullopt},
      {R"({"kind":"file","since":1,"note":1,"note":2})", std::nullopt},
      {R"({"kind":"file","since":1} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_choice(dir, c.text);
    auto kind = read_vault_choice(dir.path());
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << c.text << ": " << kind.message();
      EXPECT_EQ(*kind, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(kind.ok()) << c.text;
      EXPECT_EQ(kind.message(), kChoiceError) << c.text;
    }
  }
}

TEST(SignInStoreChoice, UnsafeChoiceFilesAreErrors) {
  TempDir readable;
  write_choice(readable, R"({"kind":"file","since":1})", 0640);
  EXPECT_EQ(read_vault_choice(readable.path()).message(), kChoiceError);

  TempDir large;
  write_choice(large, R"({"kind":"file","since":1})" + std::string(4096, ' '));
  EXPECT_EQ(read_vault_choice(large.path()).message(), kChoiceError);

  TempDir linked;
  write_choice(linked, R"({"kind":"file","since":1})");
  fs::rename(linked / "vault.json", linked / "real.json");
  fs::create_symlink(linked / "real.json", linked / "vault.json");
  EXPECT_EQ(read_vault_choice(linked.path()).message(), kChoiceError);
}

TEST(SignInStoreChoice, NoChoiceMeansTheNativeStoreWhichNeverFallsBack) {
  TempDir dir;
  // No session bus: the native store says so in every call.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  EXPECT_EQ(*read_vault_choice(dir.path()), StoreKind::native);
  for (const char* choice : {"", R"({"kind":"native","since":1})"}) {
    if (*choice) write_choice(dir, choice);
    auto native = open_signin_store(dir.path());
    ASSERT_TRUE(native.ok()) << native.message();
    EXPECT_NE(dynamic_cast<KeychainStorage*>(native->get()), nullptr);
    EXPECT_EQ((*native)->write_secret(id(1), sign_in("secret")).message(), kNoSecretService);
    EXPECT_EQ((*native)->read_secret(id(1)).message(), kNoSecretService);
    EXPECT_EQ((*native)->delete_secret(id(1)).message(), kNoSecretService);
    EXPECT_FALSE(fs::exists(dir / "vault-files"));
  }
  // The sentence the window shows as it comes.
  EXPECT_EQ(kNoSecretService, "Linux credential storage is unavailable. Start a Secret Service keyring (GNOME Keyring, "
                              "KWallet or KeePassXC) and unlock it, then retry.");
  // The store's callers pass the message on instead of a vaguer one.
  EXPECT_EQ(credential_storage_error(kCredentialStorageUnavailable, kNoSecretService), kNoSecretService);

  write_choice(dir, R"({"kind":"file","since":1})");
  auto file = open_signin_store(dir.path());
  ASSERT_TRUE(file.ok()) << file.message();
  ASSERT_TRUE((*file)->write_secret(id(1), sign_in("secret")).ok());
  EXPECT_TRUE(fs::exists(dir / "vault-files" / id(1)));
}

TEST(VaultFileStorage, KeepsEachSecretInAPrivateFile) {
  TempDir dir;
  VaultFileStorage vault(dir / "vault-files");
  EXPECT_EQ(vault.read_secret(id(1)).message(), kCredentialUnavailable);
  EXPECT_EQ(vault.read_secret(id(1)).code(), kCredentialUnavailableCode);
  EXPECT_TRUE(vault.delete_secret(id(1)).ok());

  ASSERT_TRUE(vault.write_secret(id(1), sign_in("secret", 1'800'000'000)).ok());
  struct stat st;
  ASSERT_EQ(::stat((dir / "vault-files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((dir / "vault-files" / id(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*vault.read_secret(id(1)), sign_in("secret", 1'800'000'000));
  ASSERT_TRUE(vault.delete_secret(id(1)).ok());
  EXPECT_EQ(vault.read_secret(id(1)).message(), kCredentialUnavailable);

  for (std::string name : {std::string("00000000-0000-4000-8000-00000000000A"),
                           std::string("00000000000040008000000000000001"), std::string("{") + id(1) + "}"}) {
    EXPECT_EQ(vault.read_secret(name).message(), "Invalid credential identifier") << name;
    EXPECT_EQ(vault.write_secret(name, sign_in("x")).message(), "Invalid credential identifier") << name;
    EXPECT_EQ(vault.delete_secret(name).message(), "Invalid credential identifier") << name;
  }
}

TEST(VaultFileStorage, SizeLimitAndDamagedFiles) {
  TempDir dir;
  VaultFileStorage vault(dir / "vault-files");
  ASSERT_TRUE(vault.write_secret(id(1), sign_in("old")).ok());
  // {"access_token":"...","refresh_token":null,"expires_at":null,"account_id":null} is 74 bytes
  // besides the token.
  const size_t overhead = credential_json(sign_in("")).size();
  EXPECT_TRUE(vault.write_secret(id(2), sign_in(std::string(65536 - overhead, 'a'))).ok());
  EXPECT_EQ(vault.write_secret(id(1), sign_in(std::string(65537 - overhead, 'a'))).message(),
            "Stored credential is too large");
  EXPECT_EQ(vault.read_secret(id(1))->access_token, "old");

  const auto file = dir / "vault-files" / id(1);
  TempDir::read(file);
  dir.write("vault-files/" + id(3), credential_json(sign_in("a")) + " " + credential_json(sign_in("b")));
  ::chmod((dir / "vault-files" / id(3)).c_str(), 0600);
  EXPECT_EQ(vault.read_secret(id(3)).message(), "Stored credential is invalid");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(vault.read_secret(id(1)).message(), "Stored credential is invalid");
}

TEST(MemoryCredentialStorage, KeepsCopiesInMemory) {
  MemoryCredentialStorage memory;
  EXPECT_EQ(memory.read_secret(id(1)).message(), kCredentialUnavailable);
  EXPECT_EQ(memory.read_secret(id(1)).code(), kCredentialUnavailableCode);
  Credential c = sign_in("a");
  ASSERT_TRUE(memory.write_secret(id(1), c).ok());
  c.access_token = "changed";
  EXPECT_EQ(memory.read_secret(id(1))->access_token, "a");
  EXPECT_TRUE(memory.delete_secret(id(1)).ok());
  EXPECT_TRUE(memory.delete_secret(id(1)).ok());

  // Any name and any size: nothing leaves the process, so no stored form limits it.
  const Credential large = sign_in(std::string(70'000, 'a'));
  for (const std::string name : {"ABC", "not-a-uuid", ""}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(memory.write_secret(name, large).ok());
    EXPECT_EQ(memory.read_secret(name)->access_token.size(), 70'000u);
    EXPECT_TRUE(memory.delete_secret(name).ok());
    EXPECT_EQ(memory.read_secret(name).code(), kCredentialUnavailableCode);
  }
}

// A holder that failed midway leaves a map nobody trusts: every operation answers that.
TEST(MemoryCredentialStorage, AMapLeftHalfChangedIsUnavailable) {
  class FailingMidway : public MemoryCredentialStorage {
   public:
    void fail_while_changing() {
      try {
        items_.with([](auto& items) -> int {
          items.erase(id(1));
          throw std::runtime_error("failed midway");
        });
      } catch (const std::runtime_error&) {
      }
    }
  };
  FailingMidway memory;
  ASSERT_TRUE(memory.write_secret(id(1), sign_in("a")).ok());
  memory.fail_while_changing();
  EXPECT_EQ(memory.read_secret(id(1)).message(), "Vault unavailable");
  EXPECT_EQ(memory.write_secret(id(1), sign_in("b")).message(), "Vault unavailable");
  EXPECT_EQ(memory.delete_secret(id(1)).message(), "Vault unavailable");
}

TEST(SignInDocuments, ParseTheAgentsOwnForms) {
  struct Case {
    Provider provider;
    AccountKind kind;
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {Provider::claude, AccountKind::api_key, "sk-key\n", "Credential format is invalid"},
      {Provider::claude, AccountKind::api_key, "", "Credential input is empty or too large"},
      {Provider::claude, AccountKind::api_key, std::string(65537, 'a'), "Credential input is empty or too large"},
      {Provider::codex, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":"a"}})", "Unsupported OAuth JSON schema"},
      {Provider::codex, AccountKind::oauth, "{}", "Unsupported OAuth JSON schema"},
      {Provider::claude, AccountKind::oauth, "{", "OAuth JSON is invalid"},
      {Provider::claude, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":5}})", "OAuth access token is missing"},
      {Provider::claude, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1.5e12}})",
       "OAuth expiration is invalid"},
      {Provider::claude, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":"a","expiresAt":-5}})",
       "Credential format is invalid"},
      {Provider::claude, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":"a","refreshToken":5}})",
       "OAuth field type is invalid"},
      {Provider::codex, AccountKind::setup_token, "token", "Codex does not support setup tokens"},
      {Provider::claude, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":"a","refreshToken":null}})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sign_in_credential(c.provider, c.kind, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.message();
    } else {
      EXPECT_EQ(parsed.ok() ? "" : parsed.message(), c.error) << c.text.substr(0, 60);
    }
  }
}

TEST(SignInDocuments, ExpiryIsTheEarlierOfDocumentAndToken) {
  // A JWT-shaped token whose payload is {"exp":1700000000}.
  const std::string jwt = "h.eyJleHAiOjE3MDAwMDAwMDB9.s";
  auto both = parse_sign_in_credential(
      Provider::claude, AccountKind::oauth,
      R"({"claudeAiOauth":{"accessToken":")" + jwt + R"(","expiresAt":1800000000999}})");
  ASSERT_TRUE(both.ok()) << both.message();
  EXPECT_EQ(both->expires_at, 1'700'000'000);
  auto document = parse_sign_in_credential(Provider::claude, AccountKind::oauth,
                                           R"({"claudeAiOauth":{"accessToken":"opaque","expiresAt":1800000000999}})");
  EXPECT_EQ(document->expires_at, 1'800'000'000);
  auto none = parse_sign_in_credential(Provider::claude, AccountKind::oauth, R"({"claudeAiOauth":{"accessToken":"x"}})");
  EXPECT_FALSE(none->expires_at.has_value());
  auto codex = parse_sign_in_credential(Provider::codex, AccountKind::oauth,
                                        R"({"tokens":{"access_token":"x","expires_at":1800000000,"id_token":"i"}})");
  EXPECT_EQ(codex->expires_at, 1'800'000'000);
  EXPECT_EQ(codex->id_token, "i");
}

TEST(SignInDocuments, WrittenFormsReadBack) {
  Credential codex = sign_in("tok");
  EXPECT_EQ(sign_in_document(codex, Provider::codex),
            R"({"tokens":{"access_token":"tok","account_id":null,"expires_at":null,"id_token":null,"refresh_token":null}})");

  Credential claude = sign_in("tok", 1);
  claude.refresh_token = "ref";
  auto auth = json::read_strict(
      R"({"claudeAiOauth":{"scopes":["a"],"accessToken":"old","refreshToken":"old"},"mcpOAuth":{"x":1}})");
  claude.native_context = json::Value::object({{"auth", *auth}, {"oauth_account", json::Value()}});
  std::string document = sign_in_document(claude, Provider::claude);
  EXPECT_EQ(document,
            R"({"claudeAiOauth":{"accessToken":"tok","accountUuid":null,"expiresAt":1000,"refreshToken":"ref"},)"
            R"("lanternwickNativeContext":{"auth":{"claudeAiOauth":{"scopes":["a"]}},"oauth_account":null}})");
  auto back = parse_sign_in_credential(Provider::claude, AccountKind::oauth, document);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->access_token, "tok");
  EXPECT_EQ(back->refresh_token, "ref");
  EXPECT_EQ(back->expires_at, 1);

  // Without a "claudeAiOauth" object in the tool's own document no native context travels.
  Credential bare = claude;
  bare.native_context = json::Value::object(
      {{"auth", *json::read_strict(R"({"mcpOAuth":{"x":1}})")}, {"oauth_account", json::Value()}});
  EXPECT_EQ(sign_in_document(bare, Provider::claude),
            R"({"claudeAiOauth":{"accessToken":"tok","accountUuid":null,"expiresAt":1000,"refreshToken":"ref"}})");

  EXPECT_TRUE(has_tool_secrets(claude));
  Credential clean = without_tool_secrets(claude);
  EXPECT_FALSE(has_tool_secrets(clean));
  EXPECT_TRUE(has_tool_secrets(claude)) << "the caller's copy is unchanged";
}

// Absence is told by its word, however a storage words it; the absence text without the word is
// a failure of the storage.
TEST(CredentialExists, AbsenceIsToldByItsWord) {
  class Answering : public MemoryCredentialStorage {
   public:
    explicit Answering(Error answer) : answer_(std::move(answer)) {}
    Result<Credential> read_secret(const std::string&) const override { return answer_; }

   private:
    Error answer_;
  };
  const struct {
    Error answer;
    bool absent;
  } cases[] = {
      {Error{"Nothing is stored under that name.", std::string(kCredentialUnavailableCode)}, true},
      {Error{std::string(kCredentialUnavailable)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.message);
    CredentialHandle handle;
    handle.storage = std::make_shared<Answering>(c.answer);
    auto exists = credential_exists(handle, id(1));
    if (c.absent) {
      ASSERT_TRUE(exists.ok()) << exists.message();
      EXPECT_FALSE(*exists);
    } else {
      EXPECT_EQ(exists.message(), "Credential storage unavailable");
    }
  }
}

TEST_F(StoreTest, CredentialWritesAreCountedAndReadsWordedForThePerson) {
  open();
  CredentialHandle& handle = store_->credentials();
  Credential with_secrets = sign_in("tok");
  with_secrets.native_context = json::Value::object(
      {{"auth", json::Value::object({{"pluginSecrets", json::Value::string("s")}})}, {"oauth_account", json::Value()}});
  ASSERT_TRUE(store_credential(handle, id(1), with_secrets).ok());
  EXPECT_FALSE(has_tool_secrets(*vault_->read_secret(id(1))));
  EXPECT_EQ(handle.write_generation->load(), 1u);
  EXPECT_TRUE(handle.pending_writes.copy().empty());

  vault_->fail_writes = true;
  EXPECT_FALSE(store_credential(handle, id(1), sign_in("x")).ok());
  EXPECT_EQ(handle.write_generation->load(), 2u) << "a failed write still raises the generation";
  EXPECT_TRUE(handle.pending_writes.copy().empty());

  EXPECT_EQ(read_credential(handle, id(9)).message(), "Credential storage unavailable");
  EXPECT_EQ(*credential_exists(handle, id(9)), false);
  EXPECT_EQ(*credential_exists(handle, id(1)), true);
  const std::string keychain = "The Linux keyring is locked. Unlock it, then retry.";
  EXPECT_EQ(credential_storage_error("fallback", keychain), keychain);
  EXPECT_EQ(credential_storage_error("fallback", "Stored credential is invalid"), "fallback");

  vault_->fail_writes = false;
  EXPECT_TRUE(write_service_credential(*store_, id(5), std::string(4096, 'a')).ok());
  EXPECT_EQ(write_service_credential(*store_, id(5), std::string(4097, 'a')).message(), "Invalid secret");
  EXPECT_EQ(write_service_credential(*store_, "00000000-0000-4000-8000-00000000000A", "a").message(), "Invalid secret");
  auto named = write_service_credential(*store_, std::nullopt, "service");
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(is_credential_item_name(*named));

  EXPECT_TRUE(accounts_in_cli(*store_).empty());
  EXPECT_FALSE(is_account_in_cli(*store_, id(1)));
  store_->in_cli().with([&](auto& set) { set = std::set<std::string>{id(2), id(1)}; });
  EXPECT_EQ(accounts_in_cli(*store_), (std::vector<std::string>{id(1), id(2)}));
  EXPECT_TRUE(is_account_in_cli(*store_, id(1)));
  // A holder that failed midway leaves a set nobody trusts: no account counts as in use.
  try {
    store_->in_cli().with([](auto&) -> int { throw std::runtime_error("failed midway"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(accounts_in_cli(*store_).empty());
  EXPECT_FALSE(is_account_in_cli(*store_, id(1)));
}

TEST_F(StoreTest, AccountSecretsMustBeUsableNow) {
  open();
  SaveAccountRequest request;
  request.label = "a";
  request.credential = sign_in("tok", 1'700'000'100);
  auto saved = save_account(*store_, request);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_TRUE(read_account_secret(*store_, *saved).ok());
  clock_.set_unix_secs(1'700'000'100);
  EXPECT_EQ(read_account_secret(*store_, *saved).message(), "Credential expired; reauthenticate this account");
  EXPECT_TRUE(read_account_credential(*store_, saved->id).ok()) << "reading for renewal ignores expiry";
  Account disabled = *saved;
  disabled.enabled = false;
  EXPECT_EQ(read_account_secret(*store_, disabled).message(), "Account is disabled");
  ASSERT_TRUE(vault_->delete_secret(saved->id).ok());
  EXPECT_EQ(read_account_credential(*store_, saved->id).message(), "Credential storage unavailable");
  EXPECT_EQ(read_account_credential(*store_, id(99)).message(), "Account not found");
}

}  // namespace
}  // namespace lanternwick::testing
