#include "core/sessions/launch_mcp.h"

#include <algorithm>

#include "base/toml_text.h"
#include "core/agents/mcp_profile.h"
#include "core/external/sign_in_documents.h"
#include "core/files/private_storage.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/person_files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMcpConfigReadLimit = 32ull << 20;

struct McpServerEntry {
  std::string command;
  std::vector<std::string> args;
  std::string name;
  std::optional<std::string> session;  // given: the server gets LANTERNWICK_SESSION
};

std::vector<McpServerEntry> launch_servers(const LaunchMcpRequest& request) {
  std::vector<McpServerEntry> servers;
  if (request.tool_path) {
    std::vector<std::string> args{"--data-dir", request.data_dir, "mcp"};
    if (request.read_only) args.push_back("--read-only");
    servers.push_back({*request.tool_path, std::move(args), "lanternwick", request.session});
  }
  for (const ExtraMcpServer& extra : request.extra)
    servers.push_back({extra.command, extra.args, extra.name, std::nullopt});
  return servers;
}

std::string codex_text(const std::vector<McpServerEntry>& servers) {
  std::string text;
  for (const McpServerEntry& server : servers) {
    text += "\n[mcp_servers." + server.name + "]\n";
    text += "command = " + toml_string_literal(server.command) + "\n";
    text += "args = [";
    for (size_t i = 0; i < server.args.size(); ++i) text += (i ? ", " : "") + toml_string_literal(server.args[i]);
    text += "]\n";
    if (server.session) text += "env = { LANTERNWICK_SESSION = " + toml_string_literal(*server.session) + " }\n";
  }
  return text;
}

json::Value claude_servers(const std::vector<McpServerEntry>& servers) {
  json::Value object = json::Value::object();
  for (const McpServerEntry& server : servers) {
    json::Value entry = json::Value::object();
    json::Value args = json::Value::array();
    for (const std::string& arg : server.args) args.items().push_back(json::Value::string(arg));
    json::put_member(entry, "args", std::move(args));
    json::put_member(entry, "command", json::Value::string(server.command));
    if (server.session) {
      json::Value env = json::Value::object();
      json::put_member(env, "LANTERNWICK_SESSION", json::Value::string(*server.session));
      json::put_member(entry, "env", std::move(env));
    }
    json::put_member(entry, "type", json::Value::string("stdio"));
    json::put_member(object, server.name, std::move(entry));
  }
  return object;
}

Result<fs::path> write_mcp_file(const fs::path& home, json::Value servers) {
  json::Value config = json::Value::object();
  json::put_member(config, "mcpServers", std::move(servers));
  const fs::path file = home / kLaunchMcpFileName;
  LW_RETURN_IF_ERROR(write_private_file(file.string(), compact_json(config)));
  return file;
}

// The person's Claude Code ".claude.json": in their configured folder, else in HOME.
std::optional<json::Value> person_claude_state(const platform::EnvLookup& env) {
  if (std::optional<fs::path> configured = person_claude_config_dir(env)) {
    return read_json_file(*configured / ".claude.json");
  }
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return read_json_file(fs::path(*home) / ".claude.json");
}

}  // namespace

Result<LaunchMcp> build_launch_mcp(const LaunchMcpRequest& request) {
  const std::vector<McpServerEntry> servers = launch_servers(request);
  if (servers.empty()) return LaunchMcp{};
  if (request.codex) return LaunchMcp{CodexMcpText{codex_text(servers)}};
  LW_ASSIGN_OR_RETURN(fs::path file, write_mcp_file(request.home, claude_servers(servers)));
  return LaunchMcp{std::move(file)};
}

Result<NarrowedMcp> apply_mcp_profile(std::string_view data_dir, const LaunchMcp& outcome, std::string_view profile,
                                      const fs::path& home, bool codex, const fs::path& work_folder,
                                      const platform::EnvLookup& env) {
  if (codex) return Error{launch_mcp_message::kCodexProfile, "mcp_profile_codex"};
  std::optional<json::Value> own;
  if (const fs::path* file = std::get_if<fs::path>(&outcome)) {
    std::optional<json::Value> config = read_json_file(*file);
    const json::Value* servers = config && config->is_object() ? config->find("mcpServers") : nullptr;
    if (servers != nullptr && servers->is_object()) own = *servers;
  }
  LW_ASSIGN_OR_RETURN(std::vector<std::string> wanted, mcp_profile_wanted(data_dir, profile));
  // The person's configurations can only matter for "lead" or for a wanted server the run lacks.
  const bool needs_person = profile == "lead" || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
                              return !own || own->find(name) == nullptr;
                            });
  std::optional<json::Value> user_config;
  std::optional<json::Value> project_config;
  if (needs_person) {
    user_config = person_claude_state(env);
    project_config = read_json_file(work_folder / ".mcp.json");
  }
  LW_ASSIGN_OR_RETURN(McpProfileSettings settings,
                      mcp_profile_settings(profile, wanted, own, user_config, project_config));
  LW_ASSIGN_OR_RETURN(fs::path file, write_mcp_file(home, std::move(settings.servers)));
  const CodexMcpText* text = std::get_if<CodexMcpText>(&outcome);
  return NarrowedMcp{std::move(file), text ? text->text : std::string(), std::move(settings.report)};
}

std::optional<json::Value> read_json_file(const fs::path& path) {
  std::optional<std::string> text = read_person_file(path.native(), kMcpConfigReadLimit);
  if (!text) return std::nullopt;
  Result<json::Value> parsed = parse_external_json(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace lanternwick
