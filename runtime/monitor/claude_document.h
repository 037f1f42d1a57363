// Claude Code's credential document as the live renewal reads and rewrites it: the tokens of its
// "claudeAiOauth" object, and the same document with a renewed credential put in (access token,
// refresh token, expiry in milliseconds, scopes from the credential's native context), every
// other member carried through unchanged and written back compactly.
// Thread-safety: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/credential.h"

namespace lanternwick {

struct DocumentTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

std::optional<DocumentTokens> document_tokens(std::string_view bytes);
// True only when the document holds both tokens, equal to the given ones.
bool document_holds_tokens(const std::optional<DocumentTokens>& tokens, const std::string& access_token,
                           const std::string& refresh_token);
std::optional<std::string> rewrite_claude_document(std::string_view bytes, const Credential& credential);

}  // namespace lanternwick
