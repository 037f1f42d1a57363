#include "cli/onboard_status.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/utf8.h"
#include "cli/text_answers.h"
#include "cli/text_members.h"
#include "core/external/mcp_connection.h"
#include "core/external/mcp_proof.h"
#include "core/files/data_folder.h"
#include "core/shell/hook_panel.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

std::optional<json::Value> answered(Result<json::Value> answer) {
  if (!answer.ok()) return std::nullopt;
  return std::move(*answer);
}

// The members of "next" that hold command lines: always shown whole.
bool holds_commands(std::string_view key) {
  return key == "command" || key == "alternatives" || key == "turn_on" || key == "turn_off";
}

// A command line as the steps built it, shown whole and not judged by its shape: the steps build
// their commands from the tool's path, names, folders and ids, and none of them carries a key (a
// sign-in runs through `login begin`).
std::string command_text(const json::Value& command) {
  if (command.is_string() && !command.as_string().empty()) return one_line(command.as_string());
  return member_text("command", command);
}

void add_next(std::string& text, const json::Value& next) {
  if (!next.is_object()) return;
  for (const auto& member : next.members()) {
    if (!holds_commands(member.key)) {
      text += "  " + member.key + ": " + member_text(member.key, member.value) + "\n";
    } else if (member.value.is_array()) {
      text += "  " + member.key + ":\n";
      for (const json::Value& line : member.value.items()) text += "    " + command_text(line) + "\n";
    } else {
      text += "  " + member.key + ": " + command_text(member.value) + "\n";
    }
  }
}

// The server the agent has under the name "lanternwick" counts only when it runs on this data
// folder: its "--data-dir", or the default folder when it names none (as Claude Code's plug-in).
McpRegistration mcp_registration(McpAgent agent, const std::filesystem::path& home,
                                 const std::optional<std::filesystem::path>& codex_home,
                                 const std::filesystem::path& data_dir) {
  McpRegistration registration{agent == McpAgent::claude ? OnboardingHost::claude : OnboardingHost::codex,
                               is_mcp_connected(agent, home, codex_home)};
  if (!registration.registered) return registration;
  const std::optional<McpServerEntry> entry = registered_mcp_server(agent, home, codex_home);
  const std::string folder = data_dir.string();
  const bool here = entry && entry->data_dir ? same_data_folder(*entry->data_dir, folder) : is_default_data_dir(folder);
  if (!here) {
    registration.registered = false;
    registration.other_data_folder = entry.has_value();
  }
  return registration;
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
  facts.proof = read_mcp_proof(data_dir);
  if (const std::optional<std::filesystem::path> program = platform::running_executable()) {
    facts.program = utf8_lossy(program->string());
  }
  if (!is_default_data_dir(data_dir.string())) facts.data_dir = utf8_lossy(data_dir.string());
  if (const std::optional<std::filesystem::path> home = platform::home_folder()) {
    const std::optional<std::filesystem::path> codex_home = codex_home_variable(platform::process_env);
    facts.mcp_registrations = {mcp_registration(McpAgent::claude, *home, codex_home, data_dir),
                               mcp_registration(McpAgent::codex, *home, codex_home, data_dir)};
  }
  return build_onboarding_steps(facts);
}

std::string onboarding_text(const json::Value& answer) {
  std::string text = "complete: " + member_text_at(answer, "complete") + "\n";
  for (const char* key : {"host", "folder"}) {
    const json::Value* value = answer.is_object() ? answer.find(key) : nullptr;
    if (value != nullptr && !value->is_null()) text += std::string(key) + ": " + member_text(key, *value) + "\n";
  }
  const json::Value* degraded = answer.is_object() ? answer.find("degraded") : nullptr;
  if (degraded != nullptr && degraded->is_array() && !degraded->items().empty()) {
    text += "not read: " + member_text("degraded", *degraded) + "\n";
  }
  const json::Value* steps = answer.is_object() ? answer.find("steps") : nullptr;
  if (steps == nullptr || !steps->is_array()) return text;
  for (const json::Value& step : steps->items()) {
    const json::Value* organization = step.is_object() ? step.find("organization") : nullptr;
    const std::string of = organization != nullptr ? " (" + member_text_at(*organization, "name") + ")" : "";
    text += "\n[" + member_text_at(step, "state") + "] " + member_text_at(step, "id") + of + ": " +
            member_text_at(step, "summary") + "\n";
    if (const json::Value* next = step.find("next")) add_next(text, *next);
    for (const auto& member : step.members()) {
      static constexpr std::string_view kTold[] = {"id", "state", "summary", "next", "organization"};
      if (std::find(std::begin(kTold), std::end(kTold), member.key) != std::end(kTold)) continue;
      text += "  " + member.key + ": " + member_text(member.key, member.value) + "\n";
    }
  }
  return text;
}

}  // namespace lanternwick
