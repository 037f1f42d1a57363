#include "core/records/credential.h"

#include <array>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 6> kFields = {
    "access_token", "refresh_token", "id_token", "native_context", "expires_at", "account_id",
};

Error form_error(std::string_view what) { return Error{"Credential record " + std::string(what)}; }

// Reads one of the six fields by its index in `kFields`. A null optional field stays absent.
Status read_field(Credential& c, size_t index, const json::Value& v) {
  if (v.is_null()) {
    if (index == 0) return form_error("has no access_token");
    return {};
  }
  auto text = [&](std::optional<std::string>& out) -> Status {
    if (!v.is_string()) return form_error("has a non-text " + std::string(kFields[index]));
    out = v.as_string();
    return {};
  };
  switch (index) {
    case 0:
      if (!v.is_string()) return form_error("has a non-text access_token");
      c.access_token = v.as_string();
      return {};
    case 1: return text(c.refresh_token);
    case 2: return text(c.id_token);
    case 3:
      c.native_context = v;
      return {};
    case 4: {
      int64_t at = 0;
      if (!v.get_i64(at)) return form_error("has an expires_at that is not a signed 64-bit integer");
      c.expires_at = at;
      return {};
    }
    case 5: return text(c.account_id);
  }
  return form_error("has too many values");
}

bool is_token_byte(char ch) { return ch >= 0x21 && ch <= 0x7E; }

bool is_valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char ch : token) {
    if (!is_token_byte(ch)) return false;
  }
  return true;
}

}  // namespace

void serialize_credential(const Credential& c, std::string& out) {
  json::Writer w;
  w.begin_object();
  w.key("access_token").string(c.access_token);
  w.key("refresh_token");
  c.refresh_token ? w.string(*c.refresh_token) : w.null();
  if (c.id_token) w.key("id_token").string(*c.id_token);
  if (c.native_context) w.key("native_context").value(*c.native_context);
  w.key("expires_at");
  c.expires_at ? w.integer(*c.expires_at) : w.null();
  w.key("account_id");
  c.account_id ? w.string(*c.account_id) : w.null();
  w.end_object();
  out += w.text();
}

std::string credential_json(const Credential& c) {
  std::string out;
  serialize_credential(c, out);
  return out;
}

Result<Credential> credential_from_value(const json::Value& v) {
  Credential c;
  if (v.is_array()) {
    if (v.items().size() != kFields.size()) return form_error("array does not hold exactly six values");
    for (size_t i = 0; i < kFields.size(); ++i) LW_RETURN_IF_ERROR(read_field(c, i, v.items()[i]));
    return c;
  }
  if (!v.is_object()) return form_error("is neither an object nor an array");
  std::array<bool, kFields.size()> seen{};
  for (const json::Member& m : v.members()) {
    size_t index = 0;
    while (index < kFields.size() && kFields[index] != m.key) ++index;
    if (index == kFields.size()) return form_error("has an unknown member");
    if (seen[index]) return form_error("has a member given twice");
    seen[index] = true;
    LW_RETURN_IF_ERROR(read_field(c, index, m.value));
  }
  if (!seen[0]) return form_error("has no access_token");
  return c;
}

Result<Credential> read_credential_json(std::string_view text) {
  auto tree = json::read_strict(text);
  if (!tree.ok()) return form_error("is not valid JSON");
  return credential_from_value(*tree);
}

bool is_native_context(const json::Value& v) {
  if (!v.is_object() || v.members().size() != 2) return false;
  const json::Value* auth = v.find("auth");
  const json::Value* account = v.find("oauth_account");
  if (auth == nullptr || !auth->is_object()) return false;
  if (account == nullptr || !(account->is_null() || account->is_object())) return false;
  return json::write_value(v).size() <= kMaxCredentialJsonBytes;
}

bool is_valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == ':' || ch == '@' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

Status validate_credential(const Credential& c, std::string_view provider, std::string_view kind) {
  if (provider == "codex" && kind == "setup_token") return Error{"Codex does not support setup tokens"};
  const Error invalid{"Credential format is invalid"};
  if (credential_json(c).size() > kMaxCredentialJsonBytes) return invalid;
  if (!is_valid_token(c.access_token)) return invalid;
  if (c.refresh_token && !is_valid_token(*c.refresh_token)) return invalid;
  if (c.id_token && (!is_valid_token(*c.id_token) || provider != "codex")) return invalid;
  if (c.native_context &&
      (provider != "claude" || kind != "oauth" || !is_native_context(*c.native_context))) {
    return invalid;
  }
  if (c.account_id && !is_valid_account_id(*c.account_id)) return invalid;
  if (c.expires_at && (*c.expires_at < 1 || *c.expires_at > kMaxExpiresAt)) return invalid;
  if (kind != "oauth" && (c.refresh_token || c.id_token || c.account_id || c.expires_at)) return invalid;
  return {};
}

}  // namespace lanternwick
