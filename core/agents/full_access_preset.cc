#include "core/agents/full_access_preset.h"

#include <algorithm>

#include "core/agents/agent_settings.h"

namespace lanternwick {
namespace {

bool names_flag(std::string_view arg, std::string_view flag) {
  return arg == flag || (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=');
}

}  // namespace

std::optional<FullAccess> full_access_preset(std::string_view data_dir, std::string_view agent_id,
                                             const std::vector<std::string>& own_args) {
  const FullAccess* preset = find_full_access(agent_id);
  if (preset == nullptr) return std::nullopt;
  for (const std::string& arg : own_args) {
    if (std::any_of(preset->named.begin(), preset->named.end(),
                    [&](const std::string& flag) { return names_flag(arg, flag); })) {
      return std::nullopt;
    }
  }
  Result<AgentSettings> settings = read_agent_settings(data_dir);
  if (settings.ok() && agents_ask_first(*settings)) return std::nullopt;
  return *preset;
}

std::vector<std::string> claude_full_access_args(std::string_view data_dir) {
  std::optional<FullAccess> preset = full_access_preset(data_dir, "claude-code", {});
  return preset ? preset->args : std::vector<std::string>();
}

}  // namespace lanternwick
