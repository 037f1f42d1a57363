#include "runtime/monitor/claude_document.h"

#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {

std::optional<DocumentTokens> document_tokens(std::string_view bytes) {
  auto document = json::read_strict(bytes);
  if (!document.ok() || !document->is_object()) return std::nullopt;
  const json::Value* oauth = document->find("claudeAiOauth");
  if (!oauth || !oauth->is_object()) return std::nullopt;
  const json::Value* access = oauth->find("accessToken");
  if (!access || !access->is_string()) return std::nullopt;
  DocumentTokens tokens{access->as_string(), std::nullopt};
  if (const json::Value* refresh = oauth->find("refreshToken"); refresh && refresh->is_string()) {
    tokens.refresh_token = refresh->as_string();
  }
  return tokens;
}

bool document_holds_tokens(const std::optional<DocumentTokens>& tokens, const std::string& access_token,
                           const std::string& refresh_token) {
  return tokens && tokens->access_token == access_token && tokens->refresh_token &&
         *tokens->refresh_token == refresh_token;
}

std::optional<std::string> rewrite_claude_document(std::string_view bytes, const Credential& credential) {
  auto document = json::read_strict(bytes);
  if (!document.ok() || !document->is_object()) return std::nullopt;
  json::Value* oauth = json::find_member(*document, "claudeAiOauth");
  if (!oauth || !oauth->is_object()) return std::nullopt;
  json::put_member(*oauth, "accessToken", json::Value::string(credential.access_token));
  if (credential.refresh_token) json::put_member(*oauth, "refreshToken", json::Value::string(*credential.refresh_token));
  auto& members = oauth->members();
  if (credential.expires_at) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    const int64_t seconds = *credential.expires_at;
    const int64_t millis = seconds > kMax / 1000 ? kMax : seconds < kMin / 1000 ? kMin : seconds * 1000;
    json::put_member(*oauth, "expiresAt", json::Value::signed_integer(millis));
  } else {
    std::erase_if(members, [](const json::Member& m) { return m.key == "expiresAt"; });
  }
  if (credential.native_context && credential.native_context->is_object()) {
    const json::Value* auth = credential.native_context->find("auth");
    const json::Value* inner = auth && auth->is_object() ? auth->find("claudeAiOauth") : nullptr;
    const json::Value* scopes = inner && inner->is_object() ? inner->find("scopes") : nullptr;
    if (scopes) json::put_member(*oauth, "scopes", *scopes);
  }
  return json::write_value(*document);
}

}  // namespace lanternwick
