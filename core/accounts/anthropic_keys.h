// Anthropic API keys saved under short names of the person's own ("team-a", "personal"), each with
// an optional default model, so an agent can run on a named key instead of a subscription sign-in.
// The data folder's "anthropic-keys.json" lists the names; each key's text lives only in the
// credential storage, under an item (a random UUID) that the file records. No state file, answer
// (but that of `anthropic_key_value_answer`) or event holds a key's text.
//
// Written form: two-space indented JSON, one member per line, members of a key in the order
// "name", "item", "saved_at", "model" ("model" left out when none), no line feed at the end; an
// empty list is `"keys": []`. The reader is strict: an unknown or repeated member, a missing or
// mistyped one, a value that breaks the rules below or a repeated name makes the file unreadable.
//
// Thread-safety: any thread; every call blocks on the file system and the credential storage.
// Nothing here serializes two changes of the file: the executor runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/log/event_log.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kAnthropicKeysFileName[] = "anthropic-keys.json";
inline constexpr size_t kMaxAnthropicKeys = 16;

inline constexpr char kAnthropicKeysUnreadable[] =
    "The Anthropic keys file (anthropic-keys.json) could not be read. Save a key again to replace it.";
inline constexpr char kAnthropicKeysUnsaved[] = "Anthropic keys could not be saved.";
inline constexpr char kBadAnthropicModel[] =
    "A model is an Anthropic id such as claude-sonnet-5-5 (letters, digits and . _ : -).";
inline constexpr char kNoAnthropicKey[] =
    "No Anthropic key is saved under that name. Save one with lanternwick agents anthropic set <name>.";

struct AnthropicKey {
  std::string name;
  std::string item;  // the credential-storage item that holds the key's text
  int64_t saved_at = 0;
  std::optional<std::string> model;
  friend bool operator==(const AnthropicKey&, const AnthropicKey&) = default;
};

// 1 to 32 bytes of lowercase ASCII letters, digits and hyphens, the first not a hyphen.
bool is_anthropic_key_name(std::string_view name);
// 1 to 120 bytes of ASCII letters, digits and "-", ".", ":", "_", the first a letter or digit.
bool is_anthropic_model(std::string_view model);

// The keys in file order; none when the file is missing, else kAnthropicKeysUnreadable on any
// failure.
Result<std::vector<AnthropicKey>> read_anthropic_keys(std::string_view data_dir);
// Replaces the file through the private write; any failure is kAnthropicKeysUnsaved.
Status write_anthropic_keys(std::string_view data_dir, const std::vector<AnthropicKey>& keys);
std::string anthropic_keys_json(const std::vector<AnthropicKey>& keys);
// The key of exactly that name (not checked against the name rule), or kNoAnthropicKey.
Result<AnthropicKey> find_anthropic_key(std::string_view data_dir, std::string_view name);

// The operations' answers.
// {"keys": [{"name", "saved_at", "model"}]}: never the item names.
Result<json::Value> anthropic_keys_answer(std::string_view data_dir);
// Checks and saves one key (trimmed of white space) at `now`: {"name", "model"}.
Result<json::Value> anthropic_key_set_answer(AccountStore& store, std::string_view data_dir, const std::string& name,
                                             std::string_view key, const std::optional<std::string>& model,
                                             int64_t now, EventLog& log = process_event_log());
Result<json::Value> anthropic_key_model_answer(std::string_view data_dir, const std::string& name,
                                               const std::string& model);
// {"removed": bool}. The file entry goes first; a secret that cannot be deleted stays behind.
Result<json::Value> anthropic_key_remove_answer(AccountStore& store, std::string_view data_dir,
                                                const std::string& name, EventLog& log = process_event_log());
// {"key": the key's text}: for the person's own window and tool only.
Result<json::Value> anthropic_key_value_answer(AccountStore& store, std::string_view data_dir,
                                               const std::string& name);

}  // namespace lanternwick
