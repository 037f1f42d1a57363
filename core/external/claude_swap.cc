#include "core/external/claude_swap.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/base64.h"
#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/credentials/credential_rules.h"
#include "core/credentials/keychain_items.h"
#include "core/external/sign_in_locations.h"
#include "core/external/tool_files.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

using namespace swap_message;

constexpr uint64_t kIndexLimit = 1048576;
constexpr uint64_t kBackupCredentialLimit = 131072;
constexpr uint64_t kConfigLimit = 1048576;
constexpr size_t kMaxAccounts = 256;
constexpr size_t kMaxCredential = 65536;
constexpr size_t kMaxAlias = 80;
constexpr size_t kMaxProcesses = 4096;
constexpr size_t kMaxCommandLine = 65536;
// Anthropic's API keys begin so; a backup credential that does is a key, whatever its entry says.
constexpr std::string_view kApiKeyPrefix = "sk-ant-api";

std::string swap_folder_of(const std::string& home) { return join_path(home, kSwapBackupFolder); }

std::string item_account(std::string_view slot, std::string_view email) {
  return "account-" + std::string(slot) + "-" + std::string(email);
}

bool is_slot(std::string_view key) {
  return !key.empty() && key.size() <= 8 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// The "accountUuid" of the settings' "oauthAccount", when it is an identity text.
std::optional<std::string> settings_account_uuid(std::string_view settings_bytes) {
  auto settings = parse_external_json(settings_bytes);
  if (!settings.ok() || !settings->is_object()) return std::nullopt;
  const json::Value* account = settings->find("oauthAccount");
  if (!account || !account->is_object()) return std::nullopt;
  const std::string* uuid = text_member(*account, "accountUuid");
  if (!uuid || !is_identity_text(*uuid)) return std::nullopt;
  return *uuid;
}

// Base64 broken over lines reads as if it were one line.
std::optional<std::string> decode_backup_credential(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact.push_back(c);
  }
  return base64_decode_strict(compact);
}

// One entry's credential as the backup keeps it, with what was seen of its file for the re-check.
struct BackupCredential {
  std::string bytes;
  std::optional<std::string> file;  // the file's bytes; none when the item was used
};

Result<BackupCredential> read_backup_credential(const std::string& file_path, std::string_view slot,
                                                std::string_view email, const SwapItemReader& read_item) {
  LW_ASSIGN_OR_RETURN(std::optional<std::string> file, read_tool_file(file_path, kBackupCredentialLimit));
  if (file) {
    std::optional<std::string> decoded = decode_backup_credential(*file);
    if (!decoded) return Error{kInvalidCredential};
    return BackupCredential{std::move(*decoded), std::move(file)};
  }
  LW_ASSIGN_OR_RETURN(std::optional<std::string> item, read_item(kSwapItemService, item_account(slot, email)));
  if (!item) return Error{kCredentialMissing};
  return BackupCredential{std::move(*item), std::nullopt};
}

bool is_api_key_entry(const json::Value& entry, std::string_view credential) {
  const std::string* kind = text_member(entry, "kind");
  if (!entry.find("kind")) kind = text_member(entry, "accountKind");
  if (kind && *kind == "api_key") return true;
  return credential.size() >= 10 && credential.substr(0, kApiKeyPrefix.size()) == kApiKeyPrefix;
}

Result<ExternalSignIn> read_entry(const std::string& folder, const std::string& slot, const json::Value& entry,
                                  const SwapItemReader& read_item) {
  const std::string& email = entry.find("email")->as_string();
  const std::string credential_path = join_path(join_path(folder, "credentials"), ".creds-" + slot + "-" + email + ".enc");
  LW_ASSIGN_OR_RETURN(BackupCredential backup, read_backup_credential(credential_path, slot, email, read_item));
  if (backup.bytes.size() > kMaxCredential) return Error{kCredentialTooLarge};
  const std::string* alias = text_member(entry, "alias");
  const std::string label = alias && is_identity_text(*alias) && alias->size() <= kMaxAlias ? *alias : email;

  if (is_api_key_entry(entry, backup.bytes)) {
    if (!is_valid_utf8(backup.bytes)) return Error{kInvalidCredential};
    LW_ASSIGN_OR_RETURN(Credential key, parse_sign_in_credential(Provider::claude, AccountKind::api_key, backup.bytes));
    LW_RETURN_IF_ERROR(recheck_swap_backup(credential_path, backup.file, slot, email, backup.bytes, read_item));
    return ExternalSignIn{std::move(key), label, ExternalIdentity{}, Provider::claude, AccountKind::api_key};
  }

  const std::string config_path = join_path(join_path(folder, "configs"), ".claude-config-" + slot + "-" + email + ".json");
  LW_ASSIGN_OR_RETURN(std::optional<std::string> settings, read_tool_file(config_path, kConfigLimit));
  if (!settings) return Error{kConfigMissing};
  std::string credential = backup.bytes;
  if (std::optional<std::string> uuid = settings_account_uuid(*settings)) {
    std::optional<std::string> live = find_swap_profile_credential(folder, slot, *uuid);
    if (std::optional<std::string> fresher = keep_fresher_credential(live, backup.bytes)) credential = std::move(*fresher);
  }
  LW_ASSIGN_OR_RETURN(ExternalSignIn sign_in, compose_claude_sign_in(credential, *settings, label));
  if (sign_in.identity.email != email) return Error{kIdentityMismatch};
  if (const std::string* organization = text_member(entry, "organizationUuid")) {
    if (sign_in.identity.organization_id != *organization) return Error{kIdentityMismatch};
  }
  LW_RETURN_IF_ERROR(recheck_swap_backup(credential_path, backup.file, slot, email, backup.bytes, read_item));
  LW_ASSIGN_OR_RETURN(std::optional<std::string> settings_again, read_tool_file(config_path, kConfigLimit));
  if (settings_again != settings) return Error{kBackupChanged};
  return sign_in;
}

// The words of a command line that name claude-swap: the program's own name as a path's last
// component, the module name, or the module's main file.
bool names_claude_swap(std::string_view word) {
  const size_t slash = word.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? word : word.substr(slash + 1);
  constexpr std::string_view kMain = "claude_swap/__main__.py";
  return last == "claude-swap" || last == "cswap" || word == "claude_swap" ||
         (word.size() >= kMain.size() && word.substr(word.size() - kMain.size()) == kMain);
}

bool menubar_auto_switch(const std::optional<std::string>& home) {
  if (!home) return false;
  auto bytes = read_tool_file(join_path(swap_folder_of(*home), "menubar_settings.json"), kConfigLimit);
  if (!bytes.ok() || !*bytes || !is_valid_utf8(**bytes)) return false;
  auto settings = parse_external_json(**bytes);
  if (!settings.ok() || !settings->is_object()) return false;
  const json::Value* enabled = settings->find("auto_switch_enabled");
  return enabled && enabled->is_bool() && enabled->as_bool();
}

// The entries of a folder other than "." and "..", in listing order; a folder that cannot be
// read gives nothing, a read error ends the listing.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

Result<std::optional<std::string>> read_swap_item(std::string_view service, std::string_view account) {
  Result<std::optional<std::string>> item = read_external_keychain_secret(service, account);
  // No Secret Service on this computer: claude-swap cannot have kept an item there.
  if (!item.ok() && item.error().code == kNoSecretServiceCode) return std::optional<std::string>();
  return item;
}

bool is_safe_name(std::string_view text) {
  if (text.empty() || text.size() > 256 || text == "." || text == "..") return false;
  std::optional<std::u32string> points = decode_utf8(text);
  if (!points) return false;
  return std::none_of(points->begin(), points->end(),
                      [](char32_t c) { return c == U'/' || c == U':' || c == U'\\' || is_control_char(c); });
}

int64_t credential_expiry(std::string_view bytes) {
  auto document = parse_external_json(bytes);
  if (!document.ok() || !document->is_object()) return 0;
  const json::Value* oauth = document->find("claudeAiOauth");
  const json::Value* expiry = oauth && oauth->is_object() ? oauth->find("expiresAt") : nullptr;
  int64_t value = 0;
  if (!expiry || !expiry->is_integer() || !expiry->get_i64(value)) return 0;
  return value;
}

std::optional<std::string> keep_fresher_credential(const std::optional<std::string>& earlier, std::string_view later) {
  if (earlier && credential_expiry(*earlier) > credential_expiry(later)) return earlier;
  return std::nullopt;
}

std::optional<std::string> find_swap_profile_credential(const std::string& swap_folder, std::string_view slot,
                                                        std::string_view account_uuid) {
  const std::string sessions = join_path(swap_folder, "sessions");
  const std::string prefix = std::string(slot) + "-";
  for (const std::string& name : folder_entries(sessions)) {
    if (!name.starts_with(prefix) || !is_safe_name(name)) continue;
    const std::string profile = join_path(sessions, name);
    auto settings = read_tool_file(join_path(profile, ".config.json"), kConfigLimit);
    if (settings.ok() && !*settings) settings = read_tool_file(join_path(profile, ".claude.json"), kConfigLimit);
    if (!settings.ok() || !*settings || settings_account_uuid(**settings) != account_uuid) continue;
    auto credential = read_tool_file(join_path(profile, ".credentials.json"), kCredentialLimit);
    if (credential.ok() && *credential) return **credential;
  }
  return std::nullopt;
}

Status recheck_swap_backup(const std::string& file_path, const std::optional<std::string>& seen_file,
                           std::string_view slot, std::string_view email, std::string_view seen_item,
                           const SwapItemReader& read_item) {
  LW_ASSIGN_OR_RETURN(std::optional<std::string> now, read_tool_file(file_path, kBackupCredentialLimit));
  if (now || seen_file) {
    if (now != seen_file) return Error{kBackupChanged};
    return {};
  }
  LW_ASSIGN_OR_RETURN(std::optional<std::string> item, read_item(kSwapItemService, item_account(slot, email)));
  if (!item || *item != seen_item) return Error{kBackupChanged};
  return {};
}

Result<SwapBackupReading> read_claude_swap_backup(const std::optional<std::string>& home,
                                                  const SwapItemReader& read_item) {
  if (!home) return Error{location_message::kNoHome};
  const std::string folder = swap_folder_of(*home);
  const std::string index_path = join_path(folder, "sequence.json");
  LW_ASSIGN_OR_RETURN(std::optional<std::string> index_bytes, read_tool_file(index_path, kIndexLimit));
  if (!index_bytes) return Error{kNoProfiles};
  LW_ASSIGN_OR_RETURN(json::Value index, parse_external_json(*index_bytes));
  const json::Value* accounts = index.is_object() && !index.members().empty() ? index.find("accounts") : nullptr;
  if (!accounts || !accounts->is_object() || accounts->members().size() > kMaxAccounts) return Error{kIndexInvalid};

  std::map<std::string, const json::Value*> entries;  // byte order of the slot texts
  for (const json::Member& member : accounts->members()) entries.insert_or_assign(member.key, &member.value);
  SwapBackupReading reading;
  for (const auto& [slot, entry] : entries) {
    const std::string* email = entry->is_object() ? text_member(*entry, "email") : nullptr;
    Result<ExternalSignIn> taken = Error{kInvalidIdentity};
    if (email && is_safe_name(*email)) {
      taken = is_slot(slot) ? read_entry(folder, slot, *entry, read_item) : Error{kInvalidSlot};
    }
    if (taken.ok()) {
      reading.sign_ins.push_back(std::move(*taken));
      continue;
    }
    ++reading.failed;
    if (email && is_safe_name(*email)) reading.failed_emails.push_back(ascii_lower(*email));
  }

  LW_ASSIGN_OR_RETURN(std::optional<std::string> index_again, read_tool_file(index_path, kIndexLimit));
  if (index_again != index_bytes) return Error{kProfilesChanged};
  return reading;
}

SwapStatus claude_swap_status(const std::optional<std::string>& home, const std::vector<std::string>& command_lines) {
  SwapStatus status;
  std::optional<bool> menubar_auto;  // read once, when a menu-bar program is found
  for (const std::string& raw : command_lines) {
    const std::string line = utf8_lossy(raw);
    const std::vector<std::string_view> words = split_unicode_white_space(line);
    size_t naming = words.size();
    for (size_t i = 0; i < words.size() && i < 3; ++i) {
      if (names_claude_swap(words[i])) {
        naming = i;
        break;
      }
    }
    if (naming == words.size()) continue;
    status.running = true;
    auto command = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(naming) + 1, words.end(),
                                [](std::string_view word) { return word.front() != '-'; });
    if (command == words.end()) continue;
    if (*command == "auto") status.auto_switching = true;
    if (*command == "menubar") {
      if (!menubar_auto) menubar_auto = menubar_auto_switch(home);
      if (*menubar_auto) status.auto_switching = true;
    }
  }
  return status;
}

SwapStatus claude_swap_status(const std::optional<std::string>& home) {
  return claude_swap_status(home, platform::own_process_command_lines(kMaxProcesses, kMaxCommandLine));
}

std::optional<SwapFingerprint> claude_swap_backup_fingerprint(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  const std::string folder = swap_folder_of(*home);
  auto backup = platform::file_status(folder);
  if (!backup.ok() || !backup->is_directory()) return std::nullopt;
  std::vector<std::string> paths = {join_path(folder, "sequence.json")};
  for (const char* inner : {"credentials", "configs"}) {
    const std::string sub = join_path(folder, inner);
    for (const std::string& name : folder_entries(sub)) paths.push_back(join_path(sub, name));
  }
  const std::string sessions = join_path(folder, "sessions");
  for (const std::string& name : folder_entries(sessions)) {
    paths.push_back(join_path(join_path(sessions, name), ".credentials.json"));
    paths.push_back(join_path(join_path(sessions, name), ".claude.json"));
  }
  SwapFingerprint fingerprint;
  for (const std::string& path : paths) {
    auto facts = platform::link_status(path);
    if (!facts.ok()) continue;
    ++fingerprint.files;
    fingerprint.bytes += facts->size;
    fingerprint.newest = std::max(fingerprint.newest, facts->modified_ns);
  }
  return fingerprint;
}

}  // namespace lanternwick
