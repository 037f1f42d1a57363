#include "core/credentials/claude_bindings.h"

#include <array>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kBindingsLimit = 4 * 1024 * 1024;
constexpr std::array<const char*, 5> kKeys = {"folder", "pool", "base_url", "token_sha256", "created"};

// One binding from its object or its five-value array; none when its shape is wrong.
std::optional<ClaudeBinding> binding_of(const json::Value& value) {
  std::array<const json::Value*, 5> fields{};
  if (value.is_object()) {
    if (value.members().size() != kKeys.size()) return std::nullopt;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (value.count(kKeys[i]) != 1) return std::nullopt;
      fields[i] = value.find(kKeys[i]);
    }
  } else if (value.is_array() && value.items().size() == kKeys.size()) {
    for (size_t i = 0; i < kKeys.size(); ++i) fields[i] = &value.items()[i];
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!fields[i]->is_string()) return std::nullopt;
  }
  if (!fields[4]->is_bool()) return std::nullopt;
  return ClaudeBinding{fields[0]->as_string(), fields[1]->as_string(), fields[2]->as_string(), fields[3]->as_string(),
                 fields[4]->as_bool()};
}

std::optional<std::string> text_member(const json::Value& row, const char* key) {
  const json::Value* value = row.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

Result<std::vector<ClaudeBinding>> load_claude_bindings(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / kClaudeBindingsFile).string();
  const Error unreadable{kBindingsUnreadable};
  auto looked = platform::link_status(path);
  if (!looked.ok()) {
    if (looked.error().not_found()) return std::vector<ClaudeBinding>{};
    return unreadable;
  }
  Result<std::string> text = read_private_file(path, kBindingsLimit);
  if (!text.ok()) return unreadable;
  auto tree = json::read_strict(*text);
  if (!tree.ok() || !tree->is_array() || tree->items().size() > kMostClaudeBindings) return unreadable;
  std::vector<ClaudeBinding> bindings;
  for (const json::Value& item : tree->items()) {
    std::optional<ClaudeBinding> binding = binding_of(item);
    if (!binding) return unreadable;
    bindings.push_back(std::move(*binding));
  }
  return bindings;
}

Status write_claude_bindings(const std::filesystem::path& data_folder, const std::vector<ClaudeBinding>& bindings) {
  json::Value::Items items;
  for (const ClaudeBinding& b : bindings) {
    items.push_back(json::Value::object({{"folder", json::Value::string(b.folder)},
                                         {"pool", json::Value::string(b.pool)},
                                         {"base_url", json::Value::string(b.base_url)},
                                         {"token_sha256", json::Value::string(b.token_sha256)},
                                         {"created", json::Value::boolean(b.created)}}));
  }
  return write_private_file((data_folder / kClaudeBindingsFile).string(),
                            json::write_value(json::Value::array(std::move(items))));
}

void mark_proxy_rotation_taken(const std::filesystem::path& data_folder, int64_t at,
                               const std::optional<std::string>& wave) {
  std::optional<ProxyRotated> current = read_proxy_rotated(data_folder);
  if (!current || current->at != at) return;
  const json::Value record = json::Value::object({{"at", json::Value::signed_integer(at)},
                                                  {"taken", json::Value::boolean(true)},
                                                  {"wave", wave ? json::Value::string(*wave) : json::Value()}});
  (void)write_private_file((data_folder / kProxyRotatedFile).string(), json::write_value(record));
}

std::vector<json::Value> rotated_token_sessions(const std::vector<json::Value>& rows, int64_t rotated_at,
                                                const std::vector<std::string>& claude_folders,
                                                const std::vector<std::string>& codex_folders,
                                                const std::map<std::string, std::string>& launch_modes) {
  std::vector<json::Value> chosen;
  for (const json::Value& row : rows) {
    if (!row.is_object()) continue;
    const json::Value* started = row.find("started_at");
    int64_t started_at = 0;
    if (started == nullptr || !started->is_integer() || !started->get_i64(started_at) || started_at >= rotated_at) {
      continue;
    }
    const std::optional<std::string> agent = text_member(row, "agent");
    const std::vector<std::string>* folders = nullptr;
    if (agent == "claude-code") {
      folders = &claude_folders;
    } else if (agent == "codex" && !codex_folders.empty()) {
      folders = &codex_folders;
    } else {
      continue;
    }
    bool uses_proxy = false;
    if (const std::optional<std::string> launch = text_member(row, "launch_id")) {
      if (auto mode = launch_modes.find(*launch); mode != launch_modes.end()) {
        uses_proxy = mode->second == "managed" || (mode->second == "isolated" && agent == "claude-code");
      }
    }
    if (!uses_proxy) {
      if (const std::optional<std::string> folder = text_member(row, "folder")) {
        for (const std::string& bound : *folders) uses_proxy = uses_proxy || path_lies_under(*folder, bound);
      }
    }
    if (!uses_proxy) continue;
    json::Value::Members record;
    for (const char* key : {"pid", "agent", "folder", "launch_id"}) {
      const json::Value* value = row.find(key);
      record.push_back({key, value != nullptr ? *value : json::Value()});
    }
    chosen.push_back(json::Value::object(std::move(record)));
  }
  return chosen;
}

}  // namespace lanternwick
