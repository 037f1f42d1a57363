#include "core/agents/agent_settings_changes.h"

#include <algorithm>
#include <array>

#include "core/agents/agent_catalog.h"
#include "core/programs/program_lookup.h"

namespace lanternwick {
namespace {

namespace message = agent_settings_message;

constexpr std::array<std::string_view, 5> kHandoverAgents = {"claude-code", "codex", "hermes", "opencode",
                                                             "kimi-code"};

bool is_disabled(const AgentSettings& settings, std::string_view agent_id) {
  return std::find(settings.disabled.begin(), settings.disabled.end(), agent_id) != settings.disabled.end();
}

// Both checks made without the settings; the caller reads them in the order it owes.
Status check_handover_candidate(std::string_view agent_id) {
  if (!find_catalog_agent(agent_id)) return Error{message::kNotInCatalog, "agent_not_in_catalog"};
  if (!is_handover_agent(agent_id)) return Error{message::kCannotHandOver, "not_handover_agent"};
  return {};
}

// The checks of a default agent that need the settings read.
Status check_enabled_and_installed(const AgentSettings& settings, std::string_view agent_id,
                                   const platform::EnvLookup& env) {
  if (is_disabled(settings, agent_id)) return Error{message::kDisabled, "agent_disabled"};
  const std::optional<json::Value> entry = find_catalog_agent(agent_id);
  if (!entry || !agent_config_program(*entry, env)) return Error{message::kNotInstalled, "agent_not_installed"};
  return {};
}

Result<AgentSettings> written(std::string_view data_dir, AgentSettings settings) {
  LW_RETURN_IF_ERROR(write_agent_settings(data_dir, settings));
  return settings;
}

}  // namespace

bool is_handover_agent(std::string_view agent_id) {
  return std::find(kHandoverAgents.begin(), kHandoverAgents.end(), agent_id) != kHandoverAgents.end();
}

std::optional<std::filesystem::path> agent_config_program(const json::Value& catalog_entry,
                                                        const platform::EnvLookup& env) {
  const json::Value* binary = catalog_entry.is_object() ? catalog_entry.find("binary") : nullptr;
  if (!binary || !binary->is_string() || binary->as_string().empty()) return std::nullopt;
  return find_program(binary->as_string(), env);
}

Status check_default_agent(std::string_view data_dir, std::string_view agent_id, const platform::EnvLookup& env) {
  LW_RETURN_IF_ERROR(check_handover_candidate(agent_id));
  LW_ASSIGN_OR_RETURN(AgentSettings settings, read_agent_settings(data_dir));
  return check_enabled_and_installed(settings, agent_id, env);
}

Result<AgentSettings> set_agent_enabled(std::string_view data_dir, std::string_view agent_id, bool enabled) {
  if (!find_catalog_agent(agent_id)) return Error{message::kNotInCatalog, "agent_not_in_catalog"};
  LW_ASSIGN_OR_RETURN(AgentSettings settings, read_agent_settings(data_dir));
  std::erase(settings.disabled, agent_id);
  if (!enabled) {
    settings.disabled.emplace_back(agent_id);
    std::sort(settings.disabled.begin(), settings.disabled.end());
    if (settings.default_agent == agent_id) settings.default_agent.reset();
  }
  return written(data_dir, std::move(settings));
}

Result<AgentSettings> set_default_agent(std::string_view data_dir, const std::optional<std::string>& agent_id,
                                        const platform::EnvLookup& env) {
  // A damaged file answers before any check of the agent, so no change is made on top of it.
  LW_ASSIGN_OR_RETURN(AgentSettings settings, read_agent_settings(data_dir));
  if (agent_id) {
    LW_RETURN_IF_ERROR(check_handover_candidate(*agent_id));
    LW_RETURN_IF_ERROR(check_enabled_and_installed(settings, *agent_id, env));
  }
  settings.default_agent = agent_id;
  return written(data_dir, std::move(settings));
}

Result<AgentSettings> set_agent_permissions(std::string_view data_dir, std::string_view mode) {
  LW_ASSIGN_OR_RETURN(AgentSettings settings, read_agent_settings(data_dir));
  if (mode == "ask") {
    settings.permissions = "ask";
  } else if (mode == "bypass") {
    settings.permissions.reset();
  } else {
    return Error{message::kChooseMode, "invalid_permission_mode"};
  }
  return written(data_dir, std::move(settings));
}

}  // namespace lanternwick
