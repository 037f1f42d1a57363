#include "core/agents/full_access_preset.h"

#include <algorithm>

namespace lanternwick {
namespace {

bool names_flag(std::string_view arg, std::string_view flag) {
  return arg == flag || (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=');
}

// Claude Code will not start with its full-access flag under uid 0 ("cannot be used with
// root/sudo privileges"): the flag would leave a dead terminal behind every start.
bool refused_for_user(std::string_view agent_id, uint32_t user) { return agent_id == "claude-code" && user == 0; }

}  // namespace

std::optional<FullAccess> full_access_preset(std::string_view data_dir, std::string_view agent_id,
                                             const std::vector<std::string>& own_args, uint32_t user) {
  const FullAccess* preset = find_full_access(agent_id);
  if (preset == nullptr) return std::nullopt;
  for (const std::string& arg : own_args) {
    if (std::any_of(preset->named.begin(), preset->named.end(),
                    [&](const std::string& flag) { return names_flag(arg, flag); })) {
      return std::nullopt;
    }
  }
  if (refused_for_user(agent_id, user)) return std::nullopt;
  Result<AgentSettings> settings = read_agent_settings(data_dir);
  if (settings.ok() && agents_ask_first(*settings)) return std::nullopt;
  return *preset;
}

std::vector<std::string> claude_full_access_args(std::string_view data_dir, uint32_t user) {
  std::optional<FullAccess> preset = full_access_preset(data_dir, "claude-code", {}, user);
  return preset ? preset->args : std::vector<std::string>();
}

std::optional<std::string> full_access_standing(const AgentSettings& settings, std::string_view agent_id,
                                                uint32_t user) {
  if (find_full_access(agent_id) == nullptr) return std::nullopt;
  if (agents_ask_first(settings)) return "ask";
  if (refused_for_user(agent_id, user)) return "ask (running as root)";
  return "bypass";
}

}  // namespace lanternwick
