#include "core/external/mcp_connection.h"

#include <string>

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

bool claude_json_connected(const std::filesystem::path& home) {
  const std::optional<json::Value> doc = read_json_capped(home / ".claude.json", kClaudeJsonLimit);
  const json::Value* servers = doc && doc->is_object() ? doc->find("mcpServers") : nullptr;
  const json::Value* entry = servers != nullptr && servers->is_object() ? servers->find("lanternwick") : nullptr;
  return entry != nullptr && entry->is_object();
}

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

bool codex_connected(const std::filesystem::path& codex_home) {
  const std::optional<std::string> text = read_capped(codex_home / "config.toml", kCodexConfigLimit);
  if (!text) return false;
  const std::optional<toml::table> doc = parse_toml(*text);
  if (!doc) return false;
  const toml::table* servers = (*doc)["mcp_servers"].as_table();
  return servers != nullptr && (*servers)["lanternwick"].as_table() != nullptr;
}

}  // namespace

std::optional<json::Value> read_json_capped(const std::filesystem::path& path, uint64_t limit) {
  const std::optional<std::string> text = read_capped(path, limit);
  if (!text) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

bool is_mcp_connected(McpAgent agent, const std::filesystem::path& home,
                      const std::optional<std::filesystem::path>& codex_home) {
  if (agent == McpAgent::claude) return claude_json_connected(home) || claude_plugin_enabled(home);
  return codex_connected(codex_home ? *codex_home : home / ".codex");
}

}  // namespace lanternwick
