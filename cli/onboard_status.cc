#include "cli/onboard_status.h"

#include "base/utf8.h"
#include "core/external/mcp_connection.h"
#include "core/shell/hook_panel.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

std::optional<json::Value> answered(Result<json::Value> answer) {
  if (!answer.ok()) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

Result<json::Value> onboard_status(const std::filesystem::path& data_dir, const OnboardStatusRequest& request,
                                   bool running, const std::function<Result<json::Value>(Operation)>& ask) {
  OnboardingFacts facts;
  facts.running = running;
  facts.host = request.host;
  LW_ASSIGN_OR_RETURN(json::Value snapshot, ask(Operation(op::Snapshot{})));
  read_snapshot_facts(facts, snapshot);
  if (wants_organization_facts(facts)) {
    const std::optional<json::Value> monitor = answered(ask(Operation(op::MonitorStatus{})));
    op::Sessions sessions;
    sessions.all = true;
    read_organization_facts(facts, monitor, answered(ask(Operation(std::move(sessions)))));
    facts.hook_status = shell_status_json(data_dir.string());
  }
  const std::optional<json::Value> hub = answered(ask(Operation(op::KestrelmoorStatus{})));
  const json::Value* connected = hub && hub->is_object() ? hub->find("connected") : nullptr;
  facts.hub_connected = connected != nullptr && connected->is_bool() && connected->as_bool();
  if (request.folder) {
    op::ResolveProject resolve;
    resolve.path = *request.folder;
    LW_ASSIGN_OR_RETURN(json::Value resolved, ask(Operation(std::move(resolve))));
    facts.folder = std::filesystem::path(*request.folder);
    const json::Value* group = resolved.is_object() ? resolved.find("project") : nullptr;
    if (group != nullptr && group->is_object()) facts.folder_group = *group;
  }
  if (const std::optional<std::filesystem::path> program = platform::running_executable()) {
    facts.program = utf8_lossy(program->string());
  }
  if (const std::optional<std::filesystem::path> home = platform::home_folder()) {
    std::optional<std::filesystem::path> codex_home;
    if (const std::optional<std::string> value = platform::process_env("CODEX_HOME"); value && !value->empty()) {
      codex_home = *value;
    }
    facts.mcp_registrations = {{OnboardingHost::claude, is_mcp_connected(McpAgent::claude, *home, codex_home)},
                               {OnboardingHost::codex, is_mcp_connected(McpAgent::codex, *home, codex_home)}};
  }
  return build_onboarding_steps(facts);
}

}  // namespace lanternwick
