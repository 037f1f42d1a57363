#include "core/credentials/credential_storage.h"

#include <set>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::string_view kInvalidIdentifier = "Invalid credential identifier";
constexpr std::string_view kStoredInvalid = "Stored credential is invalid";
constexpr std::string_view kTooLarge = "Stored credential is too large";
constexpr std::string_view kStorageUnavailable = "Credential storage unavailable";
constexpr std::string_view kVaultUnavailable = "Vault unavailable";
constexpr std::string_view kChoiceUnreadable =
    "The sign-in store's choice (vault.json) could not be read. Delete vault.json to use this "
    "computer's own store, or choose again with lanternwick vault use.";
constexpr size_t kMaxChoiceBytes = 4096;

Error error(std::string_view text) { return Error{std::string(text)}; }

// The kind is the text "native" or "file", exactly, or an object whose one member is named so
// and holds null.
bool read_store_kind(const json::Value& value, StoreKind& out) {
  std::string_view word;
  if (value.is_string()) {
    word = value.as_string();
  } else if (value.is_object() && value.members().size() == 1 && value.members().front().value.is_null()) {
    word = value.members().front().key;
  } else {
    return false;
  }
  if (word == "native") { out = StoreKind::native; return true; }
  if (word == "file") { out = StoreKind::file; return true; }
  return false;
}

bool read_since(const json::Value& value) {
  int64_t since = 0;
  return value.is_integer() && value.get_i64(since);
}

bool parse_choice(std::string_view bytes, StoreKind& kind) {
  auto tree = json::read_strict(bytes);
  if (!tree.ok()) return false;
  const json::Value& v = *tree;
  if (v.is_array()) {
    return v.items().size() == 2 && read_store_kind(v.items()[0], kind) && read_since(v.items()[1]);
  }
  if (!v.is_object()) return false;
  // Unknown keys are skipped, but no key, known or not, may be given twice.
  std::set<std::string_view> keys;
  for (const auto& m : v.members()) {
    if (!keys.insert(m.key).second) return false;
    if (m.key == "kind" && !read_store_kind(m.value, kind)) return false;
    if (m.key == "since" && !read_since(m.value)) return false;
  }
  return keys.contains("kind") && keys.contains("since");
}

bool exists_without_following(const std::filesystem::path& path) { return platform::link_status(path.string()).ok(); }

}  // namespace

bool is_credential_item_name(std::string_view name) { return is_canonical_uuid(name); }

Result<std::string> stored_credential_bytes(const Credential& credential) {
  std::string bytes;
  bytes.reserve(128);
  serialize_credential(credential, bytes);
  if (bytes.size() > kMaxStoredCredentialBytes) return error(kTooLarge);
  return bytes;
}

Result<Credential> parse_stored_credential(std::string_view bytes) {
  auto credential = read_credential_json(bytes);
  if (!credential.ok()) return error(kStoredInvalid);
  return credential;
}

Result<Credential> VaultFileStorage::read_secret(const std::string& item) const {
  if (!is_credential_item_name(item)) return error(kInvalidIdentifier);
  auto path = folder_ / item;
  if (!exists_without_following(path)) return credential_unavailable();
  auto bytes = open_capability_file(path.string(), kMaxStoredCredentialBytes);
  if (!bytes.ok()) return error(kStoredInvalid);
  return parse_stored_credential(*bytes);
}

Status VaultFileStorage::write_secret(const std::string& item, const Credential& credential) {
  if (!is_credential_item_name(item)) return error(kInvalidIdentifier);
  LW_ASSIGN_OR_RETURN(auto bytes, stored_credential_bytes(credential));
  if (!write_private_file((folder_ / item).string(), bytes).ok()) return error(kStorageUnavailable);
  return {};
}

Status VaultFileStorage::delete_secret(const std::string& item) {
  if (!is_credential_item_name(item)) return error(kInvalidIdentifier);
  auto path = folder_ / item;
  platform::OsStatus removed = platform::remove_file(path.string());
  if (!removed.ok() && !removed.error().not_found()) return error(kStorageUnavailable);
  return {};
}

Result<Credential> MemoryCredentialStorage::read_secret(const std::string& item) const {
  auto items = items_.lock();
  if (items.poisoned()) return error(kVaultUnavailable);
  auto it = items->find(item);
  if (it == items->end()) return credential_unavailable();
  return it->second;
}

Status MemoryCredentialStorage::write_secret(const std::string& item, const Credential& credential) {
  auto items = items_.lock();
  if (items.poisoned()) return error(kVaultUnavailable);
  (*items)[item] = credential;
  return {};
}

Status MemoryCredentialStorage::delete_secret(const std::string& item) {
  auto items = items_.lock();
  if (items.poisoned()) return error(kVaultUnavailable);
  items->erase(item);
  return {};
}

Result<StoreKind> read_vault_choice(const std::filesystem::path& data_folder) {
  auto path = data_folder / "vault.json";
  if (!exists_without_following(path)) return StoreKind::native;
  auto bytes = open_capability_file(path.string(), kMaxChoiceBytes);
  StoreKind kind = StoreKind::native;
  if (!bytes.ok() || !parse_choice(*bytes, kind)) return error(kChoiceUnreadable);
  return kind;
}

}  // namespace lanternwick
