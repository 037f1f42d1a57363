#include "core/sessions/codex_agent_home.h"

#include <sstream>
#include <system_error>

#include "base/path_components.h"
#include "base/toml_text.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/person_files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// Claude Code's ".claude.json" records every project opened; the MCP entry is read from up to this.
constexpr uint64_t kClaudeStateMcpReadLimit = 32ull << 20;

// The fields of one trust entry that Codex checks, in key order.
toml::table hook_state_fields(const toml::table& entry) {
  toml::table fields;
  if (const auto* enabled = entry.get_as<bool>("enabled")) fields.insert("enabled", enabled->get());
  for (const char* name : {"trusted_content_hash", "trusted_hash"}) {
    if (const auto* text = entry.get_as<std::string>(name)) fields.insert(name, text->get());
  }
  return fields;
}

// The texts of an array, or none when the value is not an array of texts.
std::optional<std::vector<std::string>> toml_texts(const toml::node* node) {
  const toml::array* array = node ? node->as_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) return std::nullopt;
    texts.push_back(text->get());
  }
  return texts;
}

std::optional<std::vector<std::string>> json_texts(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& item : value->items()) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.as_string());
  }
  return texts;
}

std::optional<OwnMcpCommand> codex_own_mcp(const fs::path& folder) {
  std::optional<std::string> text = read_person_file((folder / "config.toml").native(), kPersonSettingsLimit);
  if (!text) return std::nullopt;
  std::optional<toml::table> config = parse_toml(*text);
  if (!config) return std::nullopt;
  const toml::table* entry = (*config)["mcp_servers"]["orvane"].as_table();
  if (entry == nullptr || entry->contains("url")) return std::nullopt;
  if (const auto* enabled = entry->get_as<bool>("enabled"); enabled && !enabled->get()) return std::nullopt;
  OwnMcpCommand own;
  if (const toml::node* args = entry->get("args")) {
    std::optional<std::vector<std::string>> texts = toml_texts(args);
    if (!texts) return std::nullopt;
    own.args = std::move(*texts);
  }
  const auto* command = entry->get_as<std::string>("command");
  if (command == nullptr) return std::nullopt;
  own.command = command->get();
  return own;
}

std::optional<OwnMcpCommand> claude_own_mcp(const fs::path& folder) {
  std::optional<std::string> text = read_person_file((folder / ".claude.json").native(), kClaudeStateMcpReadLimit);
  if (!text) return std::nullopt;
  Result<json::Value> state = parse_external_json(*text);
  // The person's file may hold any JSON: only objects are looked into.
  if (!state.ok() || !state->is_object()) return std::nullopt;
  const json::Value* servers = state->find("mcpServers");
  const json::Value* entry = servers != nullptr && servers->is_object() ? servers->find("orvane") : nullptr;
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  if (const json::Value* type = entry->find("type"); type && !(type->is_string() && type->as_string() == "stdio")) {
    return std::nullopt;
  }
  OwnMcpCommand own;
  if (const json::Value* args = entry->find("args")) {
    std::optional<std::vector<std::string>> texts = json_texts(args);
    if (!texts) return std::nullopt;
    own.args = std::move(*texts);
  }
  const json::Value* command = entry->find("command");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  own.command = command->as_string();
  return own;
}

}  // namespace

std::string codex_hook_trust(const fs::path& home, const fs::path& person_codex) {
  const fs::path source = person_codex / "hooks.json";
  const fs::path target = home / "hooks.json";
  std::error_code ec;
  const fs::path points = fs::read_symlink(target, ec);
  if (ec || !paths_equal(points.native(), source.native())) return {};
  std::optional<std::string> text = read_person_file((person_codex / "config.toml").native(), kPersonSettingsLimit);
  if (!text) return {};
  std::optional<toml::table> config = parse_toml(*text);
  if (!config) return {};
  const toml::table* state = (*config)["hooks"]["state"].as_table();
  if (state == nullptr) return {};

  const std::string source_prefix = source.string() + ":";
  const std::string target_prefix = target.string() + ":";
  toml::table carried;
  for (const auto& [key, value] : *state) {
    const std::string_view name = key.str();
    const toml::table* entry = value.as_table();
    if (entry == nullptr || !name.starts_with(source_prefix)) continue;
    toml::table fields = hook_state_fields(*entry);
    if (!fields.contains("trusted_hash")) continue;
    carried.insert(target_prefix + std::string(name.substr(source_prefix.size())), std::move(fields));
  }
  if (carried.empty()) return {};
  toml::table document;
  toml::table hooks;
  hooks.insert("state", std::move(carried));
  document.insert("hooks", std::move(hooks));
  std::ostringstream out;
  out << toml::toml_formatter{document};
  return out.str();
}

std::optional<OwnMcpCommand> own_mcp_command(Provider agent, const platform::EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (!home || !is_valid_utf8(*home)) return std::nullopt;
  std::optional<fs::path> folder =
      agent == Provider::codex ? person_codex_home_env(env) : person_claude_config_dir(env);
  // An empty HOME would name a folder relative to the service's own working folder.
  if (!folder && home->empty()) return std::nullopt;
  if (!folder) folder = agent == Provider::codex ? fs::path(*home) / ".codex" : fs::path(*home);
  std::optional<OwnMcpCommand> own = agent == Provider::codex ? codex_own_mcp(*folder) : claude_own_mcp(*folder);
  if (!own || own->command.empty() || own->command.front() != '/') return std::nullopt;
  return own;
}

}  // namespace lanternwick
