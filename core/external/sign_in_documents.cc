#include "core/external/sign_in_documents.h"

#include <algorithm>
#include <limits>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/credentials/credential_rules.h"

namespace lanternwick {
namespace {

bool is_machine_bound(std::string_view key) {
  return std::find(kMachineBoundKeys.begin(), kMachineBoundKeys.end(), key) != kMachineBoundKeys.end();
}

void append_pretty(std::string& out, const json::Value& v, int depth) {
  const std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    if (v.members().empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& m : v.members()) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      json::append_quoted(out, m.key);
      out += ": ";
      append_pretty(out, m.value, depth + 1);
    }
    out += "\n" + closing + "}";
  } else if (v.is_array()) {
    if (v.items().empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      append_pretty(out, item, depth + 1);
    }
    out += "\n" + closing + "]";
  } else {
    out += json::write_value(v);
  }
}

// An identity member: absent when missing, null or empty; an error when it is not a valid text.
Result<std::optional<std::string>> identity_member(const json::Value& account, std::string_view key) {
  const json::Value* v = account.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error{sign_in_message::kIdentityInvalid};
  if (v->as_string().empty()) return std::optional<std::string>();
  if (!is_identity_text(v->as_string())) return Error{sign_in_message::kIdentityInvalid};
  return std::optional<std::string>(v->as_string());
}

}  // namespace

bool same_identity(const ExternalIdentity& a, const ExternalIdentity& b) { return a == b; }

Result<json::Value> parse_external_json(std::string_view bytes) {
  auto tree = json::read_strict(bytes);
  if (!tree.ok()) return Error{sign_in_message::kProfileInvalid};
  return std::move(*tree);
}

json::Value sorted_json(json::Value value) {
  if (value.is_array()) {
    for (auto& item : value.items()) item = sorted_json(std::move(item));
  } else if (value.is_object()) {
    json::Value::Members kept;
    for (auto it = value.members().rbegin(); it != value.members().rend(); ++it) {
      const bool seen = std::any_of(kept.begin(), kept.end(), [&](const json::Member& m) { return m.key == it->key; });
      if (!seen) kept.push_back({it->key, sorted_json(std::move(it->value))});
    }
    std::sort(kept.begin(), kept.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value::object(std::move(kept));
  }
  return value;
}

std::string compact_json(const json::Value& value) { return json::write_value(sorted_json(value)); }

std::string pretty_json(const json::Value& value) {
  std::string out;
  append_pretty(out, sorted_json(value), 0);
  return out;
}

bool is_identity_text(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  auto decoded = decode_utf8(text);
  if (!decoded) return false;
  return std::none_of(decoded->begin(), decoded->end(),
                      [](char32_t c) { return c < 32 || (c >= 127 && c <= 159); });
}

Result<ExternalIdentity> settings_identity(const json::Value& settings) {
  const json::Value* account = settings.is_object() ? settings.find("oauthAccount") : nullptr;
  if (account == nullptr || !account->is_object()) return Error{sign_in_message::kIdentityMissing};
  ExternalIdentity identity;
  LW_ASSIGN_OR_RETURN(identity.account_id, identity_member(*account, "accountUuid"));
  LW_ASSIGN_OR_RETURN(identity.organization_id, identity_member(*account, "organizationUuid"));
  LW_ASSIGN_OR_RETURN(identity.email, identity_member(*account, "emailAddress"));
  if (!identity.account_id && !identity.email) return Error{sign_in_message::kIdentityMissing};
  return identity;
}

Result<ExternalSignIn> compose_claude_sign_in(std::string_view credential_bytes, std::string_view settings_bytes,
                                              const std::optional<std::string>& label) {
  LW_ASSIGN_OR_RETURN(json::Value settings, parse_external_json(settings_bytes));
  LW_ASSIGN_OR_RETURN(ExternalIdentity identity, settings_identity(settings));
  if (!is_valid_utf8(credential_bytes)) return Error{sign_in_message::kCredentialInvalid};
  LW_ASSIGN_OR_RETURN(Credential credential,
                      parse_sign_in_credential(Provider::claude, AccountKind::oauth, credential_bytes));
  if (credential.account_id && identity.account_id && *credential.account_id != *identity.account_id) {
    return Error{sign_in_message::kIdentitiesDiffer};
  }
  LW_ASSIGN_OR_RETURN(json::Value auth, parse_external_json(credential_bytes));
  if (auth.is_object()) std::erase_if(auth.members(), [](const json::Member& m) { return is_machine_bound(m.key); });
  const json::Value* account = settings.find("oauthAccount");
  credential.native_context = sorted_json(json::Value::object(
      {{"auth", std::move(auth)}, {"oauth_account", account ? *account : json::Value()}}));
  ExternalSignIn sign_in;
  sign_in.credential = std::move(credential);
  sign_in.label = label ? *label : identity.email ? *identity.email : "Claude account";
  sign_in.identity = std::move(identity);
  sign_in.provider = Provider::claude;
  sign_in.kind = AccountKind::oauth;
  return sign_in;
}

Result<std::string> merge_claude_settings(std::string_view current_bytes, const json::Value& saved) {
  LW_ASSIGN_OR_RETURN(json::Value current, parse_external_json(current_bytes));
  if (!current.is_object()) return Error{"External sign-in unavailable or its files are unsafe."};
  auto& members = current.members();
  for (std::string_view key : {std::string_view("oauthAccount"), std::string_view("primaryApiKey")}) {
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    const json::Value* value = saved.is_object() ? saved.find(key) : nullptr;
    if (value != nullptr) members.push_back({std::string(key), *value});
  }
  std::string text = pretty_json(current);
  if (text.size() > kSettingsLimit) return Error{sign_in_message::kConfigTooLarge};
  return text;
}

bool holds_no_claude_sign_in(std::string_view bytes) {
  auto tree = json::read_strict(bytes);
  if (!tree.ok() || !tree->is_object()) return false;
  if (const json::Value* oauth = tree->find("claudeAiOauth")) {
    if (!oauth->is_object()) return true;
    const json::Value* access = oauth->find("accessToken");
    return access == nullptr || !access->is_string() || access->as_string().empty();
  }
  return std::all_of(tree->members().begin(), tree->members().end(),
                     [](const json::Member& m) { return is_machine_bound(m.key); });
}

std::optional<std::string> settings_account_digest(std::string_view bytes) {
  auto tree = json::read_strict(bytes);
  if (!tree.ok() || !tree->is_object()) return std::nullopt;
  const json::Value* account = tree->find("oauthAccount");
  if (account == nullptr) return std::nullopt;
  return sha256_hex(compact_json(*account));
}

int64_t expiry_millis(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

}  // namespace lanternwick
