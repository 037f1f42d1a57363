// Names derived from a secret by SHA-256, written as 64 lower-case hexadecimal characters: the
// digest names of a group (pool) and of an account at the local proxy, the key of the agents at
// the proxy, and the fingerprint that names a version of a credential without containing it. The
// same inputs give the same name on every computer and at every start.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/credential.h"

namespace lanternwick {

// The texts hashed before the pool or the token; every name is computed with these same two.
inline constexpr std::string_view kPoolDigestPrefix = "orvane-lanternwick:pool:";
inline constexpr std::string_view kAgentsDigestPrefix = "orvane-lanternwick:agents:";
inline constexpr std::string_view kAccountDigestPrefix = "orvane-lanternwick:account:";

// SHA-256 of the pool prefix, the pool, a colon, the salt and a colon when there is a salt (an
// empty salt included), and the token.
std::string pool_digest_name(std::string_view token, std::string_view pool, const std::optional<std::string>& salt);

// SHA-256 of the agents prefix and the proxy's capability token.
std::string agents_digest_name(std::string_view token);

// SHA-256 of the account prefix, the account id, a colon and the token: the capability of the
// route to one account.
std::string account_digest_name(std::string_view token, std::string_view account_id);

// SHA-256 of the access token, a line feed and the refresh token (nothing after the line feed
// without one). A renewal that changes either token changes it; a change of expiry alone does not.
std::string credential_fingerprint(const Credential& credential);

// The text hashed before a folder's name.
inline constexpr std::string_view kFolderDigestPrefix = "orvane-lanternwick:folder:";

// SHA-256 of the folder prefix, the folder, a colon and the folder's pool digest name: the
// capability that names one bound folder of a group.
std::string folder_digest_name(std::string_view folder, std::string_view pool_digest);

// The pool digest name of the automatic Codex pool "_auto", with the salt the map holds for it.
std::string auto_pool_digest_name(std::string_view token, const std::map<std::string, std::string>& salts);

}  // namespace lanternwick
