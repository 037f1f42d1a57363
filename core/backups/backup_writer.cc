#include "core/backups/backup_writer.h"

#include <algorithm>

#include "base/base64.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_rules.h"
#include "core/files/private_storage.h"
#include "core/records/backup_payload.h"

namespace lanternwick {
namespace {

constexpr std::string_view kMachinePoolPrefix = "machine_";

bool in_machine_group(const std::string& pool) { return pool.starts_with(kMachinePoolPrefix); }

void read_settings_files(const std::filesystem::path& data_dir, std::map<std::string, std::string>& out) {
  for (const SettingsFileLimit& file : kBackupSettingsFiles) {
    auto text = read_private_file((data_dir / file.name).string(), file.limit);
    if (!text.ok() || !is_valid_utf8(*text)) continue;
    const std::string_view trimmed = trim_unicode_white_space(*text);
    if (!trimmed.empty()) out[file.name] = std::string(trimmed);
  }
}

// The payload of the store as it is now, with the count of accounts left out for want of a
// readable, valid sign-in (delegated seats not counted).
struct PayloadDraft {
  Payload payload;
  uint64_t missing = 0;
};

Result<PayloadDraft> draft_backup_payload(AccountStore& store) {
  LW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> published, read_store(store));
  Snapshot s = *published;
  PayloadDraft draft;
  Payload& p = draft.payload;

  // Sign-ins, one timed read at a time; a failed read or an invalid sign-in leaves the account out.
  for (const Account& account : s.accounts) {
    auto credential = timed_read(store.credentials(), account.id);
    if (!credential.ok()) continue;
    if (!validate_account_credential(*credential, account.provider, account.kind).ok()) continue;
    p.credentials.emplace(account.id, std::move(*credential));
  }

  // Seats other machines delegated here leave no trace.
  for (const auto& entry : s.delegated) {
    const std::string& seat = entry.first;
    p.credentials.erase(seat);
    s.memberships.erase(seat);
    s.also_organizations.erase(seat);
    s.elsewhere.erase(seat);
    s.locations.erase(seat);
    s.assigned_to.erase(seat);
    for (Project& group : s.projects) std::erase(group.shared_accounts, seat);
    std::erase_if(s.accounts, [&](const Account& a) { return a.id == seat; });
    std::erase_if(s.routes, [&](const auto& route) { return route.second == seat; });
    std::erase_if(s.rules, [&](const ProjectRule& r) { return r.account_id == seat; });
  }
  s.delegated.clear();

  for (Account& account : s.accounts) {
    if (!p.credentials.count(account.id)) continue;
    if (in_machine_group(account.pool)) {
      p.machine_members[account.id] = account.pool;
      auto back = s.returns_to.find(account.id);
      account.pool = back != s.returns_to.end() ? back->second : "default";
    }
    p.accounts.push_back(std::move(account));
  }
  // Accounts counted in `missing` are the ones without an entry in credentials.
  draft.missing = s.accounts.size() - p.accounts.size();

  p.policies = std::move(s.policies);
  p.rules = std::move(s.rules);
  for (Project& group : s.projects) {
    if (!group.sources.empty()) p.project_sources[group.pool] = std::move(group.sources);
    if (!group.organizations.empty()) {
      p.project_organizations[group.pool] = group.organizations.front();
      if (group.organizations.size() > 1) {
        p.project_more_organizations[group.pool].assign(group.organizations.begin() + 1, group.organizations.end());
      }
    }
    if (!group.shared_accounts.empty()) p.project_shared_accounts[group.pool] = std::move(group.shared_accounts);
    group.sources.clear();
    group.organizations.clear();
    group.shared_accounts.clear();
    p.projects.push_back(std::move(group));
  }
  p.routes = std::move(s.routes);
  read_settings_files(store.data_folder(), p.settings);
  for (const AgentKey& key : s.agent_keys) {
    auto secret = read_credential(store.credentials(), key.id);
    if (!secret.ok()) continue;
    p.agent_keys.push_back({key.service, std::move(*secret), key.model, key.pool});
  }
  for (Organization& organization : s.organizations) {
    organization.kestrelmoor_id.reset();
    p.organizations.push_back(std::move(organization));
  }
  p.memberships = std::move(s.memberships);
  p.also_organizations = std::move(s.also_organizations);
  p.elsewhere = std::move(s.elsewhere);
  p.locations = std::move(s.locations);
  p.assigned_to = std::move(s.assigned_to);
  p.domain_rule_retired = true;
  p.machines = std::move(s.machines);
  p.delegated_out = std::move(s.delegated_out);
  return draft;
}

}  // namespace

std::optional<uint64_t> settings_file_limit(std::string_view name) {
  for (const SettingsFileLimit& file : kBackupSettingsFiles) {
    if (name == file.name) return file.limit;
  }
  return std::nullopt;
}

Result<std::optional<BackupEntry>> write_backup(AccountStore& store, const std::filesystem::path& folder,
                                                BackupKeyStore& holder, int64_t created_at, RandomSource& random) {
  LW_ASSIGN_OR_RETURN(PayloadDraft draft, draft_backup_payload(store));
  struct Wipe {
    Payload& p;
    ~Wipe() { wipe_backup_payload_secrets(p); }
  } wipe_draft{draft.payload};
  if (draft.payload.credentials.empty()) return std::optional<BackupEntry>();

  LW_ASSIGN_OR_RETURN(std::string store_id, backup_id(store.data_folder(), random));
  const uint64_t accounts = draft.payload.accounts.size();
  std::string plaintext = write_backup_payload(draft.payload);
  LW_ASSIGN_OR_RETURN(BackupKey key, obtain_backup_key(holder, /*may_create=*/true, random));
  std::array<uint8_t, kAeadNonceBytes> nonce_bytes{};
  if (!random.fill(nonce_bytes)) {
    wipe_text(plaintext);
    return Error{backup_message::kStorageUnavailable};
  }
  const std::string nonce(reinterpret_cast<const char*>(nonce_bytes.data()), nonce_bytes.size());
  auto sealed = aead_seal(key.key, nonce, backup_aad(created_at, store_id, accounts, draft.missing), plaintext);
  wipe_text(plaintext);
  if (!sealed) return Error{backup_message::kStorageUnavailable};

  Envelope envelope{.format = std::string(kBackupFormat),
                    .version = kBackupVersion,
                    .created_at = created_at,
                    .accounts = accounts,
                    .missing = draft.missing,
                    .store = store_id,
                    .key = key.id,
                    .nonce = base64_encode(nonce),
                    .data = base64_encode(*sealed)};
  LW_ASSIGN_OR_RETURN(std::string name, backup_file_name(created_at, random));
  LW_RETURN_IF_ERROR(create_backup_file(folder, name, write_envelope(envelope)));
  prune_backups(folder, store_id);
  return std::optional<BackupEntry>(BackupEntry{name, created_at, accounts, draft.missing, true, true});
}

std::vector<BackupEntry> backup_status(const std::filesystem::path& folder, const std::filesystem::path& data_dir,
                                       BackupKeyStore& holder) {
  auto store_id = backup_id(data_dir);
  std::optional<std::string> key_id;
  if (auto key = holder.read_key(); key.ok() && *key) key_id = backup_key_id(**key);
  std::vector<BackupEntry> out;
  for (const ListedBackup& b : list_backups(folder)) {
    const Envelope& e = b.envelope;
    out.push_back({b.file, e.created_at, e.accounts, e.missing, store_id.ok() && e.store == *store_id,
                   key_id && e.key == *key_id});
  }
  return out;
}

}  // namespace lanternwick
