#include "app/commands/shell_hook_commands.h"

#include "runtime/handlers/shell_hook_handlers.h"

namespace lanternwick {
namespace {

Task<CommandAnswer> shell_hook_status(json::Value, std::shared_ptr<RuntimeState> runtime) {
  co_return run_shell_hook_ipc(*runtime);
}

Task<CommandAnswer> set_shell_hook_command(json::Value args, std::shared_ptr<RuntimeState> runtime) {
  Result<bool> on = CommandArgs("set_shell_hook", args).flag("on");
  if (!on.ok()) co_return on.error();
  co_return set_shell_hook(*runtime, *on);
}

Task<CommandAnswer> shell_hook_notice(json::Value, std::shared_ptr<RuntimeState> runtime) {
  co_return shell_hook_notice_state(*runtime).value_or(json::Value::null());
}

Task<CommandAnswer> acknowledge_notice(json::Value, std::shared_ptr<RuntimeState> runtime) {
  acknowledge_shell_hook_notice(*runtime);
  co_return json::Value::null();
}

const CommandRow kRows[] = {
    {"shell_hook_status", CommandKind::service, nullptr, nullptr, nullptr, nullptr, shell_hook_status},
    {"set_shell_hook", CommandKind::service, nullptr, nullptr, nullptr, nullptr, set_shell_hook_command},
    {"shell_hook_notice", CommandKind::service, nullptr, nullptr, nullptr, nullptr, shell_hook_notice},
    {"acknowledge_shell_hook_notice", CommandKind::service, nullptr, nullptr, nullptr, nullptr, acknowledge_notice},
};

}  // namespace

std::span<const CommandRow> shell_hook_command_rows() { return kRows; }

}  // namespace lanternwick
