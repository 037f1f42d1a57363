#include "runtime/handlers/launch_handlers.h"

#include "base/utf8.h"
#include "core/log/event_log.h"
#include "core/organizations/launch_account.h"
#include "core/programs/login_path.h"
#include "core/rules/group_table.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/sessions/launch_admission.h"
#include "runtime/sessions/launch_entries.h"

namespace lanternwick {
Result<ProxyBinding> require_proxy_binding(const RuntimeState* runtime) {
  if (runtime == nullptr || !runtime->proxy() || !runtime->proxy()->running()) return Error{kNeedsRunningService};
  return ProxyBinding{runtime->proxy()->address(), runtime->proxy()->token()};
}

Result<ProxyBinding> begin_launch(RuntimeState* runtime, const AccountStore& store, op::Launch& request) {
  LW_ASSIGN_OR_RETURN(ProxyBinding proxy, require_proxy_binding(runtime));
  if (!request.in_place && !request.args.empty()) return Error{launch_message::kAgentArguments};
  if (request.as_holder && request.mode != "isolated") return Error{launch_arm_message::kHolderIsolated};
  manage_delegated_launch(store, request.id, request.mode, request.headless, request.as_holder.has_value());
  LW_RETURN_IF_ERROR(snapshot_copy(store));
  return proxy;
}

Result<json::Value> run_launch(AccountStore& store, const std::filesystem::path& data_dir, const ProxyBinding& proxy,
                               const op::Launch& request, LaunchScope* scope) {
  LaunchTarget target{data_dir,         &store, proxy, request.id, request.mode, request.working_directory,
                      scope,            capture_login_path};
  const LaunchHolderName holder(request.as_holder);
  if (request.as_holder) log_event("launch_as_holder", {});
  if (request.in_place) {
    LW_ASSIGN_OR_RETURN(const TerminalLaunch launched, launch_variant(target, request.args, request.headless));
    return sorted_object({{"agent_tools", json::Value::boolean(launched.tools)},
                          {"script", json::Value::string(utf8_lossy(launched.script->native()))}});
  }
  LW_ASSIGN_OR_RETURN(const bool tools, launch_plain(target));
  return sorted_object({{"agent_tools", json::Value::boolean(tools)},
                        {"message", json::Value::string(launch_arm_message::kTerminalRequested)}});
}

}  // namespace lanternwick
