// The sign-in documents of Claude Code and Codex as this program reads and writes them: the
// sign-in read from a tool (`ExternalSignIn`), the identity that Claude Code's settings name,
// the composition of a Claude sign-in from its credential and settings documents, the merge of a
// saved "oauthAccount" into the current settings, and the JSON forms written back (compact for
// credentials, two-space indented for settings, keys in ascending byte order).
// The five machine-bound keys of Claude Code's credential document (its MCP and plugin secrets)
// never travel with a stored account.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"

namespace lanternwick {

namespace sign_in_message {
inline constexpr char kProfileInvalid[] = "External profile format is invalid.";
inline constexpr char kCredentialInvalid[] = "External credential format is invalid.";
inline constexpr char kIdentityMissing[] = "Claude account identity is missing.";
inline constexpr char kIdentityInvalid[] = "Claude account identity is invalid.";
inline constexpr char kIdentitiesDiffer[] = "Claude credential and config identities differ.";
inline constexpr char kConfigTooLarge[] = "Claude config exceeds size limit.";
}  // namespace sign_in_message

inline constexpr std::array<std::string_view, 5> kMachineBoundKeys = {"mcpOAuth", "mcpOAuthClientConfig", "mcpXaaIdp",
                                                                      "mcpXaaIdpConfig", "pluginSecrets"};
inline constexpr uint64_t kCredentialLimit = 65536;
inline constexpr uint64_t kSettingsLimit = 1048576;
inline constexpr uint64_t kSettingsStampLimit = 33554432;

// A sign-in read from a tool. A Claude sign-in's native context holds "auth" (its credential
// document without the machine-bound keys) and "oauth_account" (the settings' value, or null).
struct ExternalSignIn {
  Credential credential;
  std::string label;
  ExternalIdentity identity;
  Provider provider = Provider::claude;
  AccountKind kind = AccountKind::oauth;
};

// All three fields equal; an absent field equals only an absent one.
bool same_identity(const ExternalIdentity& a, const ExternalIdentity& b);

// Another tool's JSON document: "External profile format is invalid." when it is not JSON. A
// repeated key keeps its last value.
Result<json::Value> parse_external_json(std::string_view bytes);

// The value with every object's keys in ascending byte order (a repeated key keeps its last value).
json::Value sorted_json(json::Value value);
// Compact JSON text, keys sorted.
std::string compact_json(const json::Value& value);
// JSON indented by two spaces, keys sorted, ending without a line break.
std::string pretty_json(const json::Value& value);

// 1 to 256 bytes of text without control characters: how an identity text must look.
bool is_identity_text(std::string_view text);

// The identity that a Claude settings document's "oauthAccount" names.
Result<ExternalIdentity> settings_identity(const json::Value& settings);

// A Claude sign-in from its credential and settings documents.
Result<ExternalSignIn> compose_claude_sign_in(std::string_view credential_bytes, std::string_view settings_bytes,
                                              const std::optional<std::string>& label);

// The current settings with the saved document's "oauthAccount" and "primaryApiKey" put in
// (removed where the saved document has none); every other key stays.
Result<std::string> merge_claude_settings(std::string_view current_bytes, const json::Value& saved);

// True when the credential document certainly holds no Claude sign-in.
bool holds_no_claude_sign_in(std::string_view bytes);

// The SHA-256 (hex) of the settings document's "oauthAccount" as compact sorted JSON; none when
// the bytes are not a JSON object with that key.
std::optional<std::string> settings_account_digest(std::string_view bytes);

// The expiry in milliseconds that Claude Code's "expiresAt" holds, saturating at the 64-bit range.
int64_t expiry_millis(int64_t seconds);

}  // namespace lanternwick
