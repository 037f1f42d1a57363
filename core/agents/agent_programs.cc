#include "core/agents/agent_programs.h"

#include "core/agents/agent_catalog.h"
#include "core/agents/agent_settings_changes.h"

namespace lanternwick {

bool check_agent_binary(const json::Value& catalog, std::string_view agent) {
  const std::optional<json::Value> entry = find_catalog_agent(catalog, agent);
  return entry && agent_config_program(*entry).has_value();
}

}  // namespace lanternwick
