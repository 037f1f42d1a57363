#include "app/commands/shell_hook_commands.h"

#include <functional>
#include <memory>
#include <utility>

#include "app/commands/service_slot.h"
#include "async/blocking.h"
#include "runtime/handlers/shell_hook_handlers.h"

namespace lanternwick {
namespace {

// Gets the running service, then answers with `step`, which reads and writes the data folder and
// the person's start-up files and so runs through the blocking bridge.
Task<CommandAnswer> with_service(AppContext app, std::function<CommandAnswer(RuntimeState&)> step) {
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  std::shared_ptr<RuntimeState> runtime = std::move(*service);
  co_return run_blocking([&] { return step(*runtime); });
}

Task<CommandAnswer> shell_hook_status(json::Value, AppContext app) {
  return with_service(std::move(app), [](RuntimeState& runtime) -> CommandAnswer { return run_shell_hook_ipc(runtime); });
}

Task<CommandAnswer> set_shell_hook_command(json::Value args, AppContext app) {
  Result<bool> on = CommandArgs("set_shell_hook", args).flag("on");
  if (!on.ok()) co_return on.error();
  std::function<CommandAnswer(RuntimeState&)> step = [on = *on](RuntimeState& runtime) -> CommandAnswer {
    return set_shell_hook(runtime, on);
  };
  co_return co_await with_service(std::move(app), std::move(step));
}

Task<CommandAnswer> shell_hook_notice(json::Value, AppContext app) {
  return with_service(std::move(app), [](RuntimeState& runtime) -> CommandAnswer {
    return shell_hook_notice_state(runtime).value_or(json::Value::null());
  });
}

Task<CommandAnswer> acknowledge_notice(json::Value, AppContext app) {
  return with_service(std::move(app), [](RuntimeState& runtime) -> CommandAnswer {
    // A copy that is not installed shows no notice, so it has none to take away.
    if (runtime.shell_hook_context()) acknowledge_shell_hook_notice(runtime);
    return json::Value::null();
  });
}

const CommandRow kRows[] = {
    {"shell_hook_status", CommandKind::task, nullptr, nullptr, nullptr, nullptr, shell_hook_status},
    {"set_shell_hook", CommandKind::task, nullptr, nullptr, nullptr, nullptr, set_shell_hook_command},
    {"shell_hook_notice", CommandKind::task, nullptr, nullptr, nullptr, nullptr, shell_hook_notice},
    {"acknowledge_shell_hook_notice", CommandKind::task, nullptr, nullptr, nullptr, nullptr, acknowledge_notice},
};

}  // namespace

std::span<const CommandRow> shell_hook_command_rows() { return kRows; }

}  // namespace lanternwick
