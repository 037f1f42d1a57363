#include "core/credentials/credential_rules.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"

namespace lanternwick {
namespace {

constexpr size_t kMaxInput = 65536;
constexpr std::array<std::string_view, 5> kToolSecrets = {"mcpOAuth", "mcpOAuthClientConfig", "mcpXaaIdp",
                                                          "mcpXaaIdpConfig", "pluginSecrets"};

// A member read as an optional text: missing or null is absent, a string is taken.
bool optional_text(const json::Value& object, std::string_view name, std::optional<std::string>& out) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// The "exp" claim of a JWT-shaped token; nothing when the token gives none.
std::optional<int64_t> token_expiry(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  auto payload = base64url_decode(token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                          : second - first - 1));
  if (!payload) return std::nullopt;
  auto tree = json::read_strict(*payload);
  if (!tree.ok() || !tree->is_object()) return std::nullopt;
  const json::Value* exp = tree->find("exp");
  int64_t value = 0;
  if (exp == nullptr || !exp->is_integer() || !exp->get_i64(value)) return std::nullopt;
  return value;
}

json::Value without_members(const json::Value& object, std::initializer_list<std::string_view> names) {
  json::Value copy = object;
  std::erase_if(copy.members(), [&](const json::Member& m) {
    return std::find(names.begin(), names.end(), m.key) != names.end();
  });
  return copy;
}

// Every object of a document written with its members in ascending byte order of their names.
json::Value sorted_members(json::Value value) {
  if (value.is_array()) {
    for (auto& item : value.items()) item = sorted_members(std::move(item));
  } else if (value.is_object()) {
    for (auto& member : value.members()) member.value = sorted_members(std::move(member.value));
    std::stable_sort(value.members().begin(), value.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return value;
}

void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

}  // namespace

Status validate_account_credential(const Credential& c, Provider provider, AccountKind kind) {
  return validate_credential(c, provider_name(provider), account_kind_name(kind));
}

Result<Credential> parse_sign_in_credential(Provider provider, AccountKind kind, std::string_view text) {
  if (text.empty() || text.size() > kMaxInput) return Error{"Credential input is empty or too large"};
  Credential c;
  if (kind != AccountKind::oauth) {
    c.access_token = std::string(text);
  } else {
    auto tree = json::read_strict(text);
    if (!tree.ok()) return Error{"OAuth JSON is invalid"};
    const bool claude = provider == Provider::claude;
    const json::Value* section = tree->is_object() ? tree->find(claude ? "claudeAiOauth" : "tokens") : nullptr;
    if (tree->is_object() && tree->members().empty()) section = nullptr;
    if (section == nullptr || !section->is_object()) return Error{"Unsupported OAuth JSON schema"};
    const json::Value* access = section->find(claude ? "accessToken" : "access_token");
    if (access == nullptr || !access->is_string()) return Error{"OAuth access token is missing"};
    c.access_token = access->as_string();

    std::optional<int64_t> document_expiry;
    const json::Value* expiry = section->find(claude ? "expiresAt" : "expires_at");
    if (expiry != nullptr && !expiry->is_null()) {
      int64_t value = 0;
      if (!expiry->is_integer() || !expiry->get_i64(value)) return Error{"OAuth expiration is invalid"};
      document_expiry = claude ? value / 1000 : value;
    }
    auto jwt_expiry = token_expiry(c.access_token);
    if (document_expiry && jwt_expiry) c.expires_at = std::min(*document_expiry, *jwt_expiry);
    else c.expires_at = document_expiry ? document_expiry : jwt_expiry;

    const Error field_type{"OAuth field type is invalid"};
    if (!optional_text(*section, claude ? "refreshToken" : "refresh_token", c.refresh_token)) return field_type;
    if (!claude) {
      if (!optional_text(*section, "id_token", c.id_token)) return field_type;
    } else if (const json::Value* native = tree->find("lanternwickNativeContext");
               native != nullptr && is_native_context(*native)) {
      c.native_context = *native;
    }
    if (!optional_text(*section, claude ? "accountUuid" : "account_id", c.account_id)) return field_type;
  }
  LW_RETURN_IF_ERROR(validate_account_credential(c, provider, kind));
  return c;
}

std::string sign_in_document(const Credential& c, Provider provider) {
  json::Writer w;
  w.begin_object();
  if (provider == Provider::codex) {
    w.key("tokens").begin_object();
    w.key("access_token").string(c.access_token);
    w.key("account_id");
    write_optional(w, c.account_id);
    w.key("expires_at");
    if (c.expires_at) w.integer(*c.expires_at);
    else w.null();
    w.key("id_token");
    write_optional(w, c.id_token);
    w.key("refresh_token");
    write_optional(w, c.refresh_token);
    w.end_object();
    return std::move(w.end_object()).take();
  }
  w.key("claudeAiOauth").begin_object();
  w.key("accessToken").string(c.access_token);
  w.key("accountUuid");
  write_optional(w, c.account_id);
  w.key("expiresAt");
  if (c.expires_at) w.integer(*c.expires_at * 1000);
  else w.null();
  w.key("refreshToken");
  write_optional(w, c.refresh_token);
  w.end_object();
  if (c.native_context && c.native_context->is_object()) {
    const json::Value* auth = c.native_context->find("auth");
    const json::Value* oauth = auth != nullptr && auth->is_object() ? auth->find("claudeAiOauth") : nullptr;
    if (oauth != nullptr && oauth->is_object()) {
      json::Value reduced_oauth = without_members(*oauth, {"accessToken", "refreshToken"});
      const json::Value* profile = c.native_context->find("oauth_account");
      json::Value reduced = json::Value::object({
          {"auth", json::Value::object({{"claudeAiOauth", reduced_oauth}})},
          {"oauth_account", profile ? *profile : json::Value()},
      });
      if (is_native_context(reduced)) w.key("lanternwickNativeContext").value(sorted_members(std::move(reduced)));
    }
  }
  return std::move(w.end_object()).take();
}

bool has_tool_secrets(const Credential& c) {
  if (!c.native_context || !c.native_context->is_object()) return false;
  const json::Value* auth = c.native_context->find("auth");
  if (auth == nullptr || !auth->is_object()) return false;
  return std::any_of(kToolSecrets.begin(), kToolSecrets.end(),
                     [&](std::string_view name) { return auth->find(name) != nullptr; });
}

Credential without_tool_secrets(const Credential& c) {
  Credential copy = c;
  if (!has_tool_secrets(c)) return copy;
  for (auto& member : copy.native_context->members()) {
    if (member.key != "auth" || !member.value.is_object()) continue;
    std::erase_if(member.value.members(), [](const json::Member& m) {
      return std::find(kToolSecrets.begin(), kToolSecrets.end(), m.key) != kToolSecrets.end();
    });
  }
  return copy;
}

}  // namespace lanternwick
