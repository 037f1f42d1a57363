#include "core/accounts/anthropic_keys.h"

#include <algorithm>
#include <utility>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

// Anthropic's published key forms: API keys begin "sk-ant-api", Admin keys "sk-ant-admin".
constexpr std::string_view kApiKeyPrefix = "sk-ant-api";
constexpr std::string_view kAdminKeyPrefix = "sk-ant-admin";
constexpr size_t kMinKeyBytes = 10;
constexpr size_t kMaxKeyBytes = 512;
// Sixteen keys of the longest name and model take about 4 KiB; the limit leaves room for hand edits.
constexpr uint64_t kMaxFileBytes = 65'536;

constexpr char kBadName[] =
    "A key's name is 1 to 32 lowercase letters, digits and hyphens, such as team-a or personal.";
constexpr char kAdminKey[] =
    "That is an Anthropic Admin key: it manages an organization and cannot run a model. Create an API key in "
    "Claude Console (console.anthropic.com, Settings, API keys) and save that one.";
constexpr char kNotApiKey[] = "That is not an Anthropic API key: it starts with sk-ant-api.";
constexpr char kTooMany[] = "At most 16 Anthropic keys can be saved.";

Error unreadable() { return Error{kAnthropicKeysUnreadable, "anthropic_keys_unreadable"}; }

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_letter_or_digit(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

bool is_api_key(std::string_view key) {
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes || !key.starts_with(kApiKeyPrefix)) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::optional<AnthropicKey> key_from_object(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  AnthropicKey key;
  bool seen_name = false, seen_item = false, seen_saved_at = false, seen_model = false;
  for (const json::Member& member : object.members()) {
    const json::Value& value = member.value;
    if (member.key == "name") {
      if (std::exchange(seen_name, true) || !value.is_string()) return std::nullopt;
      key.name = value.as_string();
    } else if (member.key == "item") {
      if (std::exchange(seen_item, true) || !value.is_string()) return std::nullopt;
      key.item = value.as_string();
    } else if (member.key == "saved_at") {
      if (std::exchange(seen_saved_at, true) || !value.get_i64(key.saved_at)) return std::nullopt;
    } else if (member.key == "model") {
      if (std::exchange(seen_model, true)) return std::nullopt;
      if (value.is_string()) {
        key.model = value.as_string();
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!seen_name || !seen_item || !seen_saved_at) return std::nullopt;
  if (!is_anthropic_key_name(key.name) || !is_canonical_uuid(key.item)) return std::nullopt;
  if (key.model && !is_anthropic_model(*key.model)) return std::nullopt;
  return key;
}

std::optional<std::vector<AnthropicKey>> keys_from_text(std::string_view text) {
  Result<json::Value> parsed = json::read_strict(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value::Members& top = parsed->members();
  if (top.size() != 1 || top[0].key != "keys" || !top[0].value.is_array()) return std::nullopt;
  std::vector<AnthropicKey> keys;
  for (const json::Value& entry : top[0].value.items()) {
    std::optional<AnthropicKey> key = key_from_object(entry);
    if (!key) return std::nullopt;
    const bool repeated = std::any_of(keys.begin(), keys.end(), [&](const AnthropicKey& k) { return k.name == key->name; });
    if (repeated) return std::nullopt;
    keys.push_back(*std::move(key));
  }
  if (keys.size() > kMaxAnthropicKeys) return std::nullopt;
  return keys;
}

std::vector<AnthropicKey>::iterator find_name(std::vector<AnthropicKey>& keys, std::string_view name) {
  return std::find_if(keys.begin(), keys.end(), [&](const AnthropicKey& k) { return k.name == name; });
}

json::Value model_value(const std::optional<std::string>& model) {
  return model ? json::Value::string(*model) : json::Value();
}

json::Value name_and_model(const AnthropicKey& key) {
  return json::Value::object({{"model", model_value(key.model)}, {"name", json::Value::string(key.name)}});
}

}  // namespace

bool is_anthropic_key_name(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

bool is_anthropic_model(std::string_view model) {
  if (model.empty() || model.size() > 120 || !is_letter_or_digit(model.front())) return false;
  return std::all_of(model.begin(), model.end(), [](char c) {
    return is_letter_or_digit(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

Result<std::vector<AnthropicKey>> read_anthropic_keys(std::string_view data_dir) {
  const std::string path = join_path(data_dir, kAnthropicKeysFileName);
  platform::OsResult<platform::FileStatus> there = platform::link_status(path);
  if (!there.ok()) {
    if (there.error().not_found()) return std::vector<AnthropicKey>{};
    return unreadable();
  }
  Result<std::string> bytes = read_private_file(path, kMaxFileBytes);
  if (!bytes.ok()) return unreadable();
  std::optional<std::vector<AnthropicKey>> keys = keys_from_text(*bytes);
  if (!keys) return unreadable();
  return *std::move(keys);
}

std::string anthropic_keys_json(const std::vector<AnthropicKey>& keys) {
  if (keys.empty()) return "{\n  \"keys\": []\n}";
  auto text = [](std::string_view s) { return json::write_value(json::Value::string(std::string(s))); };
  std::string out = "{\n  \"keys\": [\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    const AnthropicKey& key = keys[i];
    out += "    {\n";
    out += "      \"name\": " + text(key.name) + ",\n";
    out += "      \"item\": " + text(key.item) + ",\n";
    out += "      \"saved_at\": " + std::to_string(key.saved_at);
    if (key.model) out += ",\n      \"model\": " + text(*key.model);
    out += "\n    }";
    out += i + 1 < keys.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

Status write_anthropic_keys(std::string_view data_dir, const std::vector<AnthropicKey>& keys) {
  if (!write_private_file(join_path(data_dir, kAnthropicKeysFileName), anthropic_keys_json(keys)).ok()) {
    return Error{kAnthropicKeysUnsaved, "anthropic_keys_unsaved"};
  }
  return {};
}

Result<AnthropicKey> find_anthropic_key(std::string_view data_dir, std::string_view name) {
  LW_ASSIGN_OR_RETURN(std::vector<AnthropicKey> keys, read_anthropic_keys(data_dir));
  auto found = find_name(keys, name);
  if (found == keys.end()) return Error{kNoAnthropicKey, "no_anthropic_key"};
  return *found;
}

Result<json::Value> anthropic_keys_answer(std::string_view data_dir) {
  LW_ASSIGN_OR_RETURN(std::vector<AnthropicKey> keys, read_anthropic_keys(data_dir));
  json::Value::Items listed;
  for (const AnthropicKey& key : keys) {
    listed.push_back(json::Value::object({{"model", model_value(key.model)},
                                          {"name", json::Value::string(key.name)},
                                          {"saved_at", json::Value::signed_integer(key.saved_at)}}));
  }
  return json::Value::object({{"keys", json::Value::array(std::move(listed))}});
}

Result<json::Value> anthropic_key_set_answer(AccountStore& store, std::string_view data_dir, const std::string& name,
                                             std::string_view key, const std::optional<std::string>& model,
                                             int64_t now, EventLog& log) {
  if (!is_anthropic_key_name(name)) return Error{kBadName, "bad_name"};
  const std::string_view trimmed = trim_unicode_white_space(key);
  if (trimmed.size() >= kAdminKeyPrefix.size() && trimmed.starts_with(kAdminKeyPrefix)) {
    return Error{kAdminKey, "admin_key"};
  }
  if (!is_api_key(trimmed)) return Error{kNotApiKey, "not_api_key"};
  if (model && !is_anthropic_model(*model)) return Error{kBadAnthropicModel, "bad_model"};
  LW_ASSIGN_OR_RETURN(std::vector<AnthropicKey> keys, read_anthropic_keys(data_dir));
  auto found = find_name(keys, name);
  const bool is_new = found == keys.end();
  if (is_new && keys.size() >= kMaxAnthropicKeys) return Error{kTooMany, "too_many_keys"};

  const std::optional<std::string> existing_item = is_new ? std::nullopt : std::optional(found->item);
  LW_ASSIGN_OR_RETURN(std::string item, write_service_credential(store, existing_item, trimmed));
  if (is_new) {
    keys.push_back(AnthropicKey{name, item, now, model});
    found = keys.end() - 1;
  } else {
    found->saved_at = now;
    if (model) found->model = model;
  }
  if (Status written = write_anthropic_keys(data_dir, keys); !written.ok()) {
    // A new name's secret would be reachable by no entry; an existing name keeps the new secret.
    if (is_new) (void)delete_named_credential(store, item);
    return written.error();
  }
  const EventField fields[] = {{"outcome", "saved"}};
  log.log("anthropic_key", fields);
  return name_and_model(*found);
}

Result<json::Value> anthropic_key_model_answer(std::string_view data_dir, const std::string& name,
                                               const std::string& model) {
  if (!is_anthropic_model(model)) return Error{kBadAnthropicModel, "bad_model"};
  LW_ASSIGN_OR_RETURN(std::vector<AnthropicKey> keys, read_anthropic_keys(data_dir));
  auto found = find_name(keys, name);
  if (found == keys.end()) return Error{kNoAnthropicKey, "no_anthropic_key"};
  found->model = model;
  LW_RETURN_IF_ERROR(write_anthropic_keys(data_dir, keys));
  return name_and_model(*found);
}

Result<json::Value> anthropic_key_remove_answer(AccountStore& store, std::string_view data_dir,
                                                const std::string& name, EventLog& log) {
  LW_ASSIGN_OR_RETURN(std::vector<AnthropicKey> keys, read_anthropic_keys(data_dir));
  auto found = find_name(keys, name);
  if (found == keys.end()) return json::Value::object({{"removed", json::Value::boolean(false)}});
  const std::string item = found->item;
  keys.erase(found);
  LW_RETURN_IF_ERROR(write_anthropic_keys(data_dir, keys));
  // The entry is gone; a secret that cannot be deleted is left behind, reachable by nothing.
  (void)delete_named_credential(store, item);
  const EventField fields[] = {{"outcome", "removed"}};
  log.log("anthropic_key", fields);
  return json::Value::object({{"removed", json::Value::boolean(true)}});
}

Result<json::Value> anthropic_key_value_answer(AccountStore& store, std::string_view data_dir,
                                               const std::string& name) {
  LW_ASSIGN_OR_RETURN(AnthropicKey key, find_anthropic_key(data_dir, name));
  LW_ASSIGN_OR_RETURN(std::string secret, read_credential(store.credentials(), key.item));
  return json::Value::object({{"key", json::Value::string(std::move(secret))}});
}

}  // namespace lanternwick
