// libFuzzer target: the store's own files. The first byte picks the reader: "accounts.json", a
// backup file's plain envelope, the payload sealed inside it, the sign-in store's choice
// "vault.json", or a sign-in file of the file vault. What a reader takes, its writer writes back to
// a text that reads to the same value and writes again to the same text. Opened as a store in a
// data folder, an "accounts.json" that is refused is left as it was, and one that opens is
// rewritten to a file that reads back to the snapshot the store holds. Reading the choice or a
// vault file never changes it.
// A settings file the backup carries (its first byte picks which) is taken into a new backup of
// a store with one account: the sealed payload holds its text trimmed when it is UTF-8 within
// the file's limit and not blank, and nothing of it otherwise.
#include <memory>

#include "base/aead.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/accounts/store_accounts.h"
#include "core/backups/backup_file.h"
#include "core/backups/backup_key.h"
#include "core/backups/backup_writer.h"
#include "core/credentials/credential_storage.h"
#include "core/records/backup_payload.h"
#include "core/records/store_file.h"
#include "core/store/account_store.h"

using namespace lanternwick;

namespace {

void check_round_trip(std::string_view input) {
  auto file = read_store_file(input);
  if (!file.ok()) return;
  auto text = store_file_text(file->snapshot);
  if (!text.ok()) fuzz::fail("a store file that read cannot be written", text.message());
  auto again = read_store_file(*text);
  if (!again.ok()) fuzz::fail("the written store file does not read back", *text);
  if (!(again->snapshot == file->snapshot)) fuzz::fail("the written store file reads back to another snapshot", *text);
  auto text_again = store_file_text(again->snapshot);
  if (!text_again.ok() || *text_again != *text) fuzz::fail("writing the store file again gives another text", *text);
}

void check_opened_store(std::string_view input) {
  const std::filesystem::path folder = fuzz::fresh_folder("store");
  const std::filesystem::path file = folder / "accounts.json";
  fuzz::put_file(file, input);
  auto store = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
  if (!store.ok()) {
    fuzz::expect_unchanged(file, input, "a refused store file was changed");
    return;
  }
  auto published = read_store(**store);
  if (!published.ok()) fuzz::fail("an opened store has no snapshot", published.message());
  if (!rewrite_store(**store).ok()) return;
  std::optional<std::string> written = fuzz::file_bytes(file);
  if (!written) fuzz::fail("the opened store's file is gone");
  auto back = read_store_file(*written);
  if (!back.ok() || !(back->snapshot == **published)) fuzz::fail("the store's file does not hold its snapshot", *written);
}

void check_envelope(std::string_view input) {
  auto envelope = parse_envelope(input);
  if (envelope.ok()) {
    std::string text = write_envelope(*envelope);
    auto again = parse_envelope(text);
    if (!again.ok() || !(*again == *envelope)) fuzz::fail("the written envelope does not read back the same", text);
    if (write_envelope(*again) != text) fuzz::fail("writing the envelope again gives another text", text);
  }
  const std::filesystem::path folder = fuzz::fresh_folder("backups");
  const std::string name = "lanternwick-backup-1700000000-0123456789abcdef0123456789abcdef.json";
  fuzz::put_file(folder / name, input);
  BackupRead read = read_backup_file(folder, name);
  if (read.envelope && !envelope.ok()) fuzz::fail("the file reader takes an envelope the text reader refuses");
  fuzz::expect_unchanged(folder / name, input, "reading a backup file changed it");
}

void check_payload(std::string_view input) {
  auto payload = read_backup_payload(input);
  if (!payload.ok()) return;
  std::string text = write_backup_payload(*payload);
  auto again = read_backup_payload(text);
  if (!again.ok()) fuzz::fail("the written payload does not read back", text);
  // Every backup is written with the organization rule retired.
  Payload expected = *payload;
  expected.domain_rule_retired = true;
  if (!(*again == expected)) fuzz::fail("the written payload reads back to another payload", text);
  if (write_backup_payload(*again) != text) fuzz::fail("writing the payload again gives another text", text);
  wipe_backup_payload_secrets(*again);
}

void check_vault_choice(std::string_view input) {
  const std::filesystem::path folder = fuzz::fresh_folder("choice");
  fuzz::put_file(folder / "vault.json", input);
  auto kind = read_vault_choice(folder);
  if (kind.ok() && *kind != StoreKind::native && *kind != StoreKind::file) fuzz::fail("the choice reads as no kind");
  fuzz::expect_unchanged(folder / "vault.json", input, "reading the sign-in store's choice changed it");
}

void check_vault_item(std::string_view input) {
  const std::filesystem::path data = fuzz::fresh_folder("vault");
  const std::string item = "01234567-89ab-4cde-8f01-23456789abcd";
  fuzz::put_file(data / "vault-files" / item, input);
  VaultFileStorage vault(data / "vault-files");
  auto credential = vault.read_secret(item);
  fuzz::expect_unchanged(data / "vault-files" / item, input, "reading a vault file changed it");
  if (!credential.ok()) return;
  if (!vault.write_secret(item, *credential).ok()) fuzz::fail("a credential read from the vault cannot be written");
  std::optional<std::string> written = fuzz::file_bytes(data / "vault-files" / item);
  auto again = vault.read_secret(item);
  if (!again.ok() || !(*again == *credential)) fuzz::fail("the written vault file reads back otherwise", *written);
  if (!vault.write_secret(item, *again).ok() || fuzz::file_bytes(data / "vault-files" / item) != written) {
    fuzz::fail("writing the vault file again gives other bytes", *written);
  }
}

// A store of one account with its sign-in, in a data folder of its own.
AccountStore& store_with_account() {
  static const std::shared_ptr<AccountStore> store = [] {
    const std::filesystem::path folder = fuzz::fresh_folder("backed-up");
    auto opened = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
    if (!opened.ok()) fuzz::fail("no store to back up", opened.message());
    SaveAccountRequest request;
    request.label = "One";
    request.provider = Provider::claude;
    request.kind = AccountKind::oauth;
    request.pool = "default";
    request.credential.access_token = "token-one";
    if (auto saved = save_account(**opened, request); !saved.ok()) fuzz::fail("no account to back up", saved.message());
    return *opened;
  }();
  return *store;
}

// The payload sealed in the folder's one backup.
Payload sealed_payload(const std::filesystem::path& backups, BackupKeyStore& holder) {
  const std::vector<ListedBackup> listed = list_backups(backups);
  if (listed.size() != 1) fuzz::fail("a backup written is not listed");
  const Envelope& e = listed[0].envelope;
  auto key = obtain_backup_key(holder, false);
  auto nonce = base64_decode_strict(e.nonce);
  auto data = base64_decode_strict(e.data);
  if (!key.ok() || !nonce || !data) fuzz::fail("a backup written cannot be opened");
  auto plaintext = open_backup_data(key->key, *nonce, backup_aad(e.created_at, e.store, e.accounts, e.missing), *data);
  if (!plaintext) fuzz::fail("a backup written does not open with its key");
  auto payload = read_backup_payload(*plaintext);
  if (!payload.ok()) fuzz::fail("a backup written holds no payload", payload.message());
  return *payload;
}

void check_backed_up_setting(std::string_view input) {
  if (input.empty()) return;
  const SettingsFileLimit& file = kBackupSettingsFiles[static_cast<unsigned char>(input[0]) % std::size(kBackupSettingsFiles)];
  input.remove_prefix(1);
  AccountStore& store = store_with_account();
  for (const SettingsFileLimit& other : kBackupSettingsFiles) {
    std::filesystem::remove(store.data_folder() / other.name);
  }
  fuzz::put_file(store.data_folder() / file.name, input);
  const std::filesystem::path backups = fuzz::fresh_folder("backups");
  FileBackupKey holder(fuzz::scratch() / "backup-key" / "key");
  auto written = write_backup(store, backups, holder, 1'767'000'000);
  if (!written.ok() || !*written) fuzz::fail("a store with an account was not backed up", written.ok() ? "" : written.message());
  Payload payload = sealed_payload(backups, holder);
  const std::string_view trimmed = trim_unicode_white_space(input);
  const bool carried = input.size() <= file.limit && is_valid_utf8(input) && !trimmed.empty();
  auto kept = payload.settings.find(file.name);
  if (carried != (kept != payload.settings.end()) || (carried && kept->second != trimmed)) {
    fuzz::fail("a backup carried a settings file otherwise than it reads", file.name);
  }
  if (payload.settings.size() != (carried ? 1u : 0u)) fuzz::fail("a backup carried a settings file that is not there");
  wipe_backup_payload_secrets(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 6);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0:
      check_round_trip(picked->input);
      check_opened_store(picked->input);
      break;
    case 1: check_envelope(picked->input); break;
    case 2: check_payload(picked->input); break;
    case 3: check_vault_choice(picked->input); break;
    case 4: check_vault_item(picked->input); break;
    default: check_backed_up_setting(picked->input); break;
  }
  return 0;
}
