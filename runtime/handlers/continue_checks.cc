#include "runtime/handlers/continue_checks.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/utf8.h"
#include "core/accounts/kimi_accounts.h"
#include "core/agents/agent_settings.h"
#include "core/agents/agent_settings_changes.h"
#include "core/agents/brindlepost_tool.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/agents/workflow_handoff.h"
#include "core/limits/subscriptions_only.h"
#include "runtime/handlers/workflow_account.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

Result<fs::path> canonical_folder(std::string_view working_directory) {
  std::error_code ec;
  fs::path folder = fs::canonical(fs::path(std::string(working_directory)), ec);
  if (ec || working_directory.empty() || !fs::is_directory(folder, ec)) return Error{continue_message::kChooseFolder};
  return folder;
}

const Account* stored_account(const Snapshot& snapshot, const std::string& id) {
  auto found = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                            [&](const Account& a) { return a.id == id; });
  return found == snapshot.accounts.end() ? nullptr : &*found;
}

}  // namespace

Result<std::optional<std::string>> continue_target_agent(const AccountStore& store, const std::string& target) {
  if (target == "opencode" || target == "hermes") return std::optional<std::string>(target);
  if (find_kimi_account(store, target).ok()) return std::optional<std::string>("kimi-code");
  LW_ASSIGN_OR_RETURN(const std::shared_ptr<const Snapshot> snapshot, read_store(store));
  if (const Account* account = stored_account(*snapshot, target)) {
    return std::optional<std::string>(account->provider == Provider::claude ? "claude-code" : "codex");
  }
  return std::optional<std::string>();
}

Result<fs::path> continue_with_agent(const AccountStore& store, const fs::path& data_dir, std::string_view workflow_id,
                                     const std::string& target, std::string_view working_directory) {
  LW_ASSIGN_OR_RETURN(const std::optional<std::string> agent, continue_target_agent(store, target));
  if (agent) {
    LW_ASSIGN_OR_RETURN(const AgentSettings settings, read_agent_settings(data_dir.string()));
    if (std::find(settings.disabled.begin(), settings.disabled.end(), *agent) != settings.disabled.end()) {
      return Error{agent_settings_message::kDisabled};
    }
  }
  if (!is_continuation_workflow_id(workflow_id)) return Error{workflow_message::kNotWorkflowId};
  return canonical_folder(working_directory);
}

Status continue_route_check(const AccountStore& store, const std::string& target, std::string_view folder) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  bool spends = target == "opencode" || target == "hermes";
  if (const Account* account = stored_account(snapshot, target)) spends = account->kind == AccountKind::api_key;
  if (!spends) return Status();
  if (std::optional<std::string> refusal = subscriptions_only_refusal(snapshot, folder, "continue")) {
    return Error{*refusal};
  }
  return Status();
}

Result<std::string> choose_continue_target(const fs::path& data_dir, RuntimeState& runtime,
                                           std::string_view workflow_id, std::string_view working_directory,
                                           int64_t now) {
  LW_ASSIGN_OR_RETURN(const AgentSettings settings, read_agent_settings(data_dir.string()));
  if (!settings.default_agent) return Error{continue_message::kNoDefaultAgent};
  const std::string& agent = *settings.default_agent;
  if (agent == "hermes" || agent == "opencode") return agent;
  LW_RETURN_IF_ERROR(check_default_agent(data_dir.string(), agent));
  if (!is_continuation_workflow_id(workflow_id)) return Error{workflow_message::kNotWorkflowId};
  LW_ASSIGN_OR_RETURN(const fs::path folder, canonical_folder(working_directory));
  LW_ASSIGN_OR_RETURN(const std::string program, locate_brindlepost_binary());
  LW_ASSIGN_OR_RETURN(const json::Value record, show_workflow(program, workflow_id, std::chrono::seconds(60)));
  return choose_workflow_account(runtime, agent, workflow_executor(record), utf8_lossy(folder.native()), now);
}

}  // namespace lanternwick
