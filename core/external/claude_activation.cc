#include "core/external/claude_activation.h"

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/credential_renewal.h"
#include "core/credentials/credential_rules.h"
#include "core/external/tool_files.h"
#include "core/files/external_files.h"
#include "core/files/folder_paths.h"
#include "core/records/snapshot.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using namespace activation_message;

std::string credential_path(const SourceLocation& location) {
  return join_path(location.tool_folder, ".credentials.json");
}

// Claude Code keeps its credential in ".credentials.json" here; no native-store item is written.
Status put_claude_credential(const SourceLocation& location, const std::optional<std::string>& bytes) {
  return write_external_file(credential_path(location), bytes);
}

void set_member(json::Value& object, std::string_view key, std::optional<json::Value> value) {
  auto& members = object.members();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
  if (value) members.push_back({std::string(key), std::move(*value)});
}

// The first stored Claude OAuth account, in store order, whose credential holds the refresh
// token; none when no account holds it.
Result<std::optional<Account>> sign_in_holder(AccountStore& store, const std::string& refresh_token) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  for (Account& account : snapshot.accounts) {
    if (account.provider != Provider::claude || account.kind != AccountKind::oauth) continue;
    auto stored = read_account_credential(store, account.id);
    if (stored.ok() && stored->refresh_token == refresh_token) return std::optional<Account>(std::move(account));
  }
  return std::optional<Account>();
}

struct IdentityLookup {
  SignInConfirmation outcome = SignInConfirmation::undecided;
  std::optional<ExternalIdentity> other;  // with another_identity
  bool confirmed_for_token = false;       // `other` is the identity confirmed for the refresh token
  bool unknown_token = false;             // with no_identity: nothing knows the refresh token
};

// Whose sign-in Claude Code holds, against the identity its settings name: the identity confirmed
// for its refresh token when there is one (the only witness of a sign-in Claude Code renewed by
// itself), else the stored account that holds it; neither is no identity.
IdentityLookup look_up_identity(AccountStore& store, const KnownIdentity& known, const ExternalIdentity& named,
                                const ExternalSignIn& sign_in) {
  const std::optional<std::string>& refresh_token = sign_in.credential.refresh_token;
  if (!refresh_token) return {};
  if (std::optional<ExternalIdentity> learned = known ? known(*refresh_token) : std::nullopt) {
    if (learned->account_id == named.account_id &&
        (!learned->organization_id || !named.organization_id || learned->organization_id == named.organization_id)) {
      return {SignInConfirmation::confirmed, std::nullopt, true};
    }
    return {SignInConfirmation::another_identity, std::move(learned), true};
  }
  auto holder = sign_in_holder(store, *refresh_token);
  if (!holder.ok()) return {};
  if (!*holder) return {SignInConfirmation::no_identity, std::nullopt, false, true};
  if (!(*holder)->external_identity) return {SignInConfirmation::no_identity};
  const ExternalIdentity& held = *(*holder)->external_identity;
  if (held.account_id && held.account_id == named.account_id && held.organization_id == named.organization_id) {
    return {SignInConfirmation::confirmed};
  }
  return {SignInConfirmation::another_identity, held};
}

// Steps from the lock on; the lock is held by the caller.
Status activate_locked(const ActivationContext& context, const SourceLocation& location, const ClaudeAccountLock& lock,
                       const Credential& target, const ExternalIdentity& target_identity,
                       const std::optional<ExternalIdentity>& expected, const SaveOutgoing& save_outgoing) {
  // The stored native profile: the settings identity and the credential document it came with.
  if (!target.native_context) return Error{kCaptureAgain};
  const json::Value& native = *target.native_context;
  const json::Value* oauth_account = native.is_object() && !native.members().empty() ? native.find("oauth_account")
                                                                                    : nullptr;
  if (oauth_account == nullptr) return Error{kProfileIdentityMissing};
  LW_ASSIGN_OR_RETURN(ExternalIdentity profile_identity,
                      settings_identity(json::Value::object({{"oauthAccount", *oauth_account}})));
  if (!same_identity(profile_identity, target_identity)) return Error{kStoredIdentityDiffers};
  const json::Value* auth = native.find("auth");
  if (auth == nullptr) return Error{kNativeCredentialMissing};
  const json::Value* stored_oauth = auth->is_object() ? auth->find("claudeAiOauth") : nullptr;
  if (stored_oauth == nullptr || !stored_oauth->is_object()) return Error{kNativeCredentialInvalid};
  json::Value document = *auth;
  for (auto& member : document.members()) {
    if (member.key != "claudeAiOauth") continue;
    set_member(member.value, "accessToken", json::Value::string(target.access_token));
    set_member(member.value, "refreshToken",
               target.refresh_token ? std::optional(json::Value::string(*target.refresh_token)) : std::nullopt);
    set_member(member.value, "expiresAt",
               target.expires_at ? std::optional(json::Value::signed_integer(expiry_millis(*target.expires_at)))
                                 : std::nullopt);
  }

  // What Claude Code holds now.
  LW_ASSIGN_OR_RETURN(std::optional<std::string> settings_bytes, read_tool_file(location.settings_path, kSettingsLimit));
  json::Value settings = json::Value::object();
  if (settings_bytes) {
    LW_ASSIGN_OR_RETURN(settings, parse_external_json(*settings_bytes));
  }
  std::optional<ExternalIdentity> current_identity;
  if (settings.is_object() && settings.find("oauthAccount") != nullptr) {
    LW_ASSIGN_OR_RETURN(ExternalIdentity named, settings_identity(settings));
    current_identity = std::move(named);
  }
  LW_ASSIGN_OR_RETURN(std::optional<std::string> current_credential, read_claude_credential(location));
  const bool holds_sign_in = current_credential && !holds_no_claude_sign_in(*current_credential);

  // Nothing may have changed since the caller looked.
  if (current_identity) {
    const bool as_seen = expected ? same_identity(*expected, *current_identity)
                                  : current_credential && holds_no_claude_sign_in(*current_credential);
    if (!as_seen) return Error{kCurrentChanged};
    if (!current_credential) return Error{kCurrentUnavailable};
  } else if (expected) {
    return Error{kCurrentChanged};
  }

  // The machine-bound entries stay those of this computer.
  std::optional<json::Value> current_document;
  if (current_credential) {
    LW_ASSIGN_OR_RETURN(json::Value parsed, parse_external_json(*current_credential));
    current_document = std::move(parsed);
  }
  if (document.is_object()) {
    for (std::string_view key : kMachineBoundKeys) {
      const json::Value* here = current_document && current_document->is_object() ? current_document->find(key) : nullptr;
      set_member(document, key, here ? std::optional(*here) : std::nullopt);
    }
  }
  const std::string credential_text = compact_json(document);
  if (!is_valid_utf8(credential_text)) return Error{tool_file_message::kUnsafe};
  if (credential_text.size() > kCredentialLimit) return Error{kCredentialTooLarge};
  LW_RETURN_IF_ERROR(parse_sign_in_credential(Provider::claude, AccountKind::oauth, credential_text));

  if (!settings.is_object()) return Error{kConfigInvalid};
  json::Value new_settings = settings;
  set_member(new_settings, "oauthAccount", *oauth_account);
  if (!settings_bytes) set_member(new_settings, "hasCompletedOnboarding", json::Value::boolean(true));
  set_member(new_settings, "primaryApiKey", std::nullopt);
  const std::string prepared_settings = pretty_json(new_settings);
  if (prepared_settings.size() > kSettingsLimit) return Error{sign_in_message::kConfigTooLarge};

  LW_ASSIGN_OR_RETURN(std::optional<std::string> settings_again, read_tool_file(location.settings_path, kSettingsLimit));
  LW_ASSIGN_OR_RETURN(std::optional<std::string> credential_again, read_claude_credential(location));
  if (settings_again != settings_bytes || credential_again != current_credential) return Error{kChangedDuring};

  LW_RETURN_IF_ERROR(lock.still_held());
  if (settings_bytes && holds_sign_in) LW_RETURN_IF_ERROR(save_outgoing(*current_credential, *settings_bytes));
  LW_RETURN_IF_ERROR(lock.still_held());

  // From here on Claude Code's files change: every failure restores them or says so.
  if (Status written = put_claude_credential(location, credential_text); !written.ok()) {
    if (!lock.still_held().ok()) return Error{kLockLostAfterWrite};
    return put_claude_credential(location, current_credential).ok() ? Error{kRestored} : Error{kNeedsAttention};
  }
  if (!lock.still_held().ok()) return Error{kLockLostAfterWrite};

  std::string settings_text = prepared_settings;
  Result<std::optional<std::string>> latest = read_tool_file(location.settings_path, kSettingsLimit);
  if (latest.ok() && *latest && (!settings_bytes || **latest != *settings_bytes)) {
    // Claude Code rewrote its settings meanwhile: keep its change, apply the account again.
    if (auto merged = merge_claude_settings(**latest, new_settings); merged.ok()) settings_text = *merged;
  }
  if (write_external_file(location.settings_path, settings_text).ok()) return {};

  if (!lock.still_held().ok()) return Error{kLockLostAfterWrite};
  const bool restored = restore_claude_sign_in(location, current_credential, settings_bytes);
  if (!lock.still_held().ok()) return Error{kRollbackLostLock};
  return restored ? Error{kRestored} : Error{kNeedsAttention};
}

}  // namespace

bool restore_claude_sign_in(const SourceLocation& location, const std::optional<std::string>& credential,
                            const std::optional<std::string>& settings_bytes) {
  bool ok = put_claude_credential(location, credential).ok();
  if (!settings_bytes) {
    ok = write_external_file(location.settings_path, std::nullopt).ok() && ok;
    return ok;
  }
  Result<std::optional<std::string>> now = read_tool_file(location.settings_path, kSettingsLimit);
  if (!now.ok() || !*now || **now == *settings_bytes) {
    return write_external_file(location.settings_path, *settings_bytes).ok() && ok;
  }
  auto saved = parse_external_json(*settings_bytes);
  if (!saved.ok()) return false;
  auto merged = merge_claude_settings(**now, *saved);
  if (!merged.ok()) return false;  // the current file stays as it is
  return write_external_file(location.settings_path, *merged).ok() && ok;
}

Status activate_claude_profile(const ActivationContext& context, const Credential& target,
                               const ExternalIdentity& target_identity, const std::optional<ExternalIdentity>& expected,
                               const SaveOutgoing& save_outgoing) {
  if (context.clear_cache) context.clear_cache();
  struct ClearAtEnd {
    const ActivationContext& context;
    ~ClearAtEnd() {
      if (context.clear_cache) context.clear_cache();
    }
  } clear_at_end{context};

  LW_ASSIGN_OR_RETURN(SourceLocation location, own_source_location(Provider::claude, context.data_dir, context.env));
  LW_RETURN_IF_ERROR(check_path_components(location.tool_folder));
  if (context.data_dir && path_within_folder(location.tool_folder, *context.data_dir)) return Error{kInsideDataFolder};
  platform::OsResult<platform::FileStatus> folder = platform::file_status(location.tool_folder);
  if (!folder.ok() || !folder->is_directory()) return Error{kOpenClaudeFirst};
  LW_ASSIGN_OR_RETURN(std::unique_ptr<ClaudeAccountLock> lock, claude_account_lock(location, true, context.timing));
  return activate_locked(context, location, *lock, target, target_identity, expected, save_outgoing);
}

ConfirmedIdentity confirm_sign_in_identity(AccountStore& store, const KnownIdentity& known, const ExternalIdentity& named,
                                           const ExternalSignIn& sign_in) {
  IdentityLookup found = look_up_identity(store, known, named, sign_in);
  if (found.unknown_token) return {};
  return {found.outcome, std::move(found.other)};
}

Result<ExternalIdentity> check_claude_identity(AccountStore& store, const KnownIdentity& known,
                                               const ExternalIdentity& named, const ExternalSignIn& sign_in) {
  const IdentityLookup found = look_up_identity(store, known, named, sign_in);
  switch (found.outcome) {
    case SignInConfirmation::confirmed:
      return named;
    case SignInConfirmation::no_identity:
      return Error{kSignInMismatch};
    case SignInConfirmation::undecided:
      return Error{kUnconfirmed};
    case SignInConfirmation::another_identity:
      break;
  }
  // A stored holder's word for another account is believed only once the provider confirmed an
  // identity for this very refresh token, and that one answered first.
  if (!found.confirmed_for_token) return Error{kUnconfirmed};
  const ExternalIdentity& other = *found.other;
  if (!other.account_id) return Error{kSignInMismatch};
  auto snapshot = snapshot_copy(store);
  if (!snapshot.ok()) return snapshot.error();
  for (const Account& account : snapshot->accounts) {
    if (account.provider != Provider::claude || !account.external_identity) continue;
    const ExternalIdentity& held = *account.external_identity;
    if (held.account_id == other.account_id &&
        (!other.organization_id || held.organization_id == other.organization_id)) {
      return held;
    }
  }
  return Error{kSignInMismatch};
}

SaveOutgoing make_save_outgoing(AccountStore& store, KnownIdentity known,
                                std::optional<ExternalIdentity> read_at_start, ExternalIdentity outgoing_identity,
                                std::vector<std::string> sharing_accounts) {
  return [&store, known = std::move(known), read_at_start = std::move(read_at_start),
          outgoing_identity = std::move(outgoing_identity),
          sharing_accounts = std::move(sharing_accounts)](const std::string& credential_text,
                                                          const std::string& settings_text) -> Status {
    LW_ASSIGN_OR_RETURN(ExternalSignIn current, compose_claude_sign_in(credential_text, settings_text, std::nullopt));
    if (read_at_start && !same_identity(current.identity, *read_at_start)) return Error{kChangedDuring};
    LW_ASSIGN_OR_RETURN(ExternalIdentity checked, check_claude_identity(store, known, current.identity, current));
    if (!same_identity(checked, outgoing_identity)) return Error{kChangedDuring};
    for (const std::string& id : sharing_accounts) {
      auto stored = read_account_credential(store, id);
      if (stored.ok() && stored->refresh_token != current.credential.refresh_token &&
          stored->expires_at.value_or(0) > current.credential.expires_at.value_or(0)) {
        continue;
      }
      LW_RETURN_IF_ERROR(
          save_headless_sign_in(store, Provider::claude, {{id, std::nullopt}}, current.credential, current.identity));
    }
    return {};
  };
}

}  // namespace lanternwick
