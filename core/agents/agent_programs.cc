#include "core/agents/agent_programs.h"

#include "core/agents/agent_catalog.h"
#include "core/programs/program_lookup.h"

namespace lanternwick {

bool check_agent_binary(const json::Value& catalog, std::string_view agent) {
  const std::optional<json::Value> entry = find_catalog_agent(catalog, agent);
  if (!entry) return false;
  const json::Value* binary = entry->find("binary");
  if (!binary || !binary->is_string() || binary->as_string().empty()) return false;
  return find_program(binary->as_string()).has_value();
}

}  // namespace lanternwick
