#include "core/agents/dispatch_agent.h"

#include <algorithm>

#include "core/agents/agent_settings.h"
#include "core/programs/program_lookup.h"

namespace lanternwick {
namespace {

DispatchChoice chosen(std::string agent) { return DispatchChoice{std::move(agent), {}}; }

DispatchChoice refused(std::optional<std::string> agent, std::string reason) {
  return DispatchChoice{std::move(agent), std::move(reason)};
}

}  // namespace

DispatchChoice choose_dispatch_agent(std::string_view data_dir, const platform::EnvLookup& env) {
  Result<AgentSettings> settings = read_agent_settings(data_dir);
  if (!settings.ok()) return refused(std::nullopt, "no_agent");
  auto disabled = [&](std::string_view agent) {
    return std::find(settings->disabled.begin(), settings->disabled.end(), agent) != settings->disabled.end();
  };
  if (const std::optional<std::string>& stored = settings->default_agent) {
    if (*stored != "claude-code" && *stored != "codex") return refused(stored, "permission_mode");
    if (disabled(*stored)) return refused(stored, "no_agent");
    return chosen(*stored);
  }
  constexpr struct {
    std::string_view agent;
    std::string_view program;
  } kInOrder[] = {{"claude-code", "claude"}, {"codex", "codex"}};
  for (const auto& candidate : kInOrder) {
    if (!disabled(candidate.agent) && find_program(candidate.program, env)) return chosen(std::string(candidate.agent));
  }
  return refused(std::nullopt, "no_agent");
}

}  // namespace lanternwick
