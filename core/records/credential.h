// The `Credential` record: one stored sign-in (an API key, a setup token or an OAuth access
// token, with what an OAuth sign-in needs to be renewed and restored into the agent's own tool),
// its compact JSON form and the form checks every stored credential passes.
//
// Every field is a secret. The type deliberately has no stream operator and no debug dump, and
// the readers' error texts never quote the input: nothing here can put a value in a log.
// Thread-safety: plain value type and pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

struct Credential {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  // The agent tool's own sign-in state; any JSON value when read, a native context
  // (`is_native_context`) once validated.
  std::optional<json::Value> native_context;
  std::optional<int64_t> expires_at;  // Unix seconds
  std::optional<std::string> account_id;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The largest compact JSON form of a valid credential, and of a native context.
inline constexpr size_t kMaxCredentialJsonBytes = 65536;
// The longest token (access, refresh or ID token).
inline constexpr size_t kMaxTokenBytes = 16384;
// The last second of the year 9999, UTC: the latest expiry a credential may carry.
inline constexpr int64_t kMaxExpiresAt = 253402300799;

// Appends the compact JSON object of `c` to `out`: "access_token", "refresh_token" (null when
// absent), "id_token" (left out when absent), "native_context" (left out when absent),
// "expires_at" and "account_id" (null when absent), in this order.
void serialize_credential(const Credential& c, std::string& out);
std::string credential_json(const Credential& c);

// Reads a credential from its JSON form: an object with the six members in any order (missing
// or null optional members are absent; unknown or repeated members and a missing access token
// are refused), or an array of exactly the six values in declaration order. The error text
// names the fault but never a value.
Result<Credential> credential_from_value(const json::Value& v);
// The same from a whole text, which may have only JSON whitespace after the value.
Result<Credential> read_credential_json(std::string_view text);

// The form checks of a stored credential for an account of `provider` ("claude" or "codex")
// and `kind` ("api_key", "setup_token" or "oauth"). Gives "Codex does not support setup tokens"
// for that pair and "Credential format is invalid" for every other fault.
Status validate_credential(const Credential& c, std::string_view provider, std::string_view kind);

// An object of exactly the members "auth" (an object) and "oauth_account" (an object or null),
// at most 65536 bytes in compact form.
bool is_native_context(const json::Value& v);

// 1 to 256 bytes, each an ASCII letter or digit or one of - . : @ _
bool is_valid_account_id(std::string_view id);

}  // namespace lanternwick
