#include "core/external/mcp_connection.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/toml_text.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kClaudeJsonLimit = uint64_t{32} << 20;
constexpr uint64_t kClaudeSettingsLimit = uint64_t{1} << 20;
// Codex's configuration is small; a file past this is no configuration of it.
constexpr uint64_t kCodexConfigLimit = uint64_t{32} << 20;

std::optional<std::string> read_capped(const std::filesystem::path& path, uint64_t limit) {
  platform::OpenOptions options;
  options.non_blocking = true;  // a named pipe at the path cannot stall the read
  auto fd = platform::open_file(path.string(), options);
  if (!fd.ok()) return std::nullopt;
  auto bytes = platform::read_up_to(fd->get(), limit + 1);
  if (!bytes.ok() || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

// The object registered as "lanternwick" under Claude Code's "mcpServers", when there is one.
std::optional<json::Value> claude_json_entry(const std::filesystem::path& home) {
  const std::optional<json::Value> doc = read_json_capped(home / ".claude.json", kClaudeJsonLimit);
  const json::Value* servers = doc && doc->is_object() ? doc->find("mcpServers") : nullptr;
  const json::Value* entry = servers != nullptr && servers->is_object() ? servers->find("lanternwick") : nullptr;
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  return *entry;
}

bool claude_json_connected(const std::filesystem::path& home) { return claude_json_entry(home).has_value(); }

bool claude_plugin_enabled(const std::filesystem::path& home) {
  const std::optional<json::Value> doc = read_json_capped(home / ".claude" / "settings.json", kClaudeSettingsLimit);
  const json::Value* plugins = doc && doc->is_object() ? doc->find("enabledPlugins") : nullptr;
  if (plugins == nullptr || !plugins->is_object()) return false;
  for (const auto& member : plugins->members()) {
    if (member.key.size() >= 12 && member.key.starts_with("lanternwick@") && member.value.is_bool() &&
        member.value.as_bool()) {
      return true;
    }
  }
  return false;
}

// Codex's configuration parsed, when it reads.
std::optional<toml::table> codex_config(const std::filesystem::path& codex_home) {
  const std::optional<std::string> text = read_capped(codex_home / "config.toml", kCodexConfigLimit);
  if (!text) return std::nullopt;
  return parse_toml(*text);
}

const toml::table* codex_entry(const toml::table& doc) {
  const toml::table* servers = doc["mcp_servers"].as_table();
  return servers != nullptr ? (*servers)["lanternwick"].as_table() : nullptr;
}

bool codex_connected(const std::filesystem::path& codex_home) {
  const std::optional<toml::table> doc = codex_config(codex_home);
  return doc && codex_entry(*doc) != nullptr;
}

// The folder a `lanternwick` command line names with "--data-dir DIR" or "--data-dir=DIR".
std::optional<std::string> named_data_folder(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = "--data-dir";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kOption && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(kOption) && args[i].size() > kOption.size() && args[i][kOption.size()] == '=') {
      return args[i].substr(kOption.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<json::Value> read_json_capped(const std::filesystem::path& path, uint64_t limit) {
  const std::optional<std::string> text = read_capped(path, limit);
  if (!text) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::filesystem::path> codex_home_variable(const std::function<std::optional<std::string>(const char*)>& env) {
  std::optional<std::string> value = env("CODEX_HOME");
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

bool is_mcp_connected(McpAgent agent, const std::filesystem::path& home,
                      const std::optional<std::filesystem::path>& codex_home) {
  if (agent == McpAgent::claude) return claude_json_connected(home) || claude_plugin_enabled(home);
  return codex_connected(codex_home ? *codex_home : home / ".codex");
}

std::optional<McpServerEntry> registered_mcp_server(McpAgent agent, const std::filesystem::path& home,
                                                    const std::optional<std::filesystem::path>& codex_home) {
  std::vector<std::string> args;
  if (agent == McpAgent::claude) {
    const std::optional<json::Value> entry = claude_json_entry(home);
    if (!entry) return std::nullopt;
    const json::Value* listed = entry->find("args");
    if (listed != nullptr && listed->is_array()) {
      for (const json::Value& arg : listed->items()) {
        if (arg.is_string()) args.push_back(arg.as_string());
      }
    }
  } else {
    const std::optional<toml::table> doc = codex_config(codex_home ? *codex_home : home / ".codex");
    const toml::table* entry = doc ? codex_entry(*doc) : nullptr;
    if (entry == nullptr) return std::nullopt;
    if (const toml::array* listed = (*entry)["args"].as_array()) {
      for (const toml::node& arg : *listed) {
        if (const std::optional<std::string> text = arg.value<std::string>()) args.push_back(*text);
      }
    }
  }
  return McpServerEntry{named_data_folder(args)};
}

}  // namespace lanternwick
