#include "app/commands/command_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <vector>

#include "app/commands/account_commands.h"
#include "app/commands/agent_commands.h"
#include "app/commands/analytics_commands.h"
#include "app/commands/backup_commands.h"
#include "app/commands/event_commands.h"
#include "app/commands/folder_commands.h"
#include "app/commands/handover_commands.h"
#include "app/commands/hub_commands.h"
#include "app/commands/key_vault_commands.h"
#include "app/commands/kimi_commands.h"
#include "app/commands/onboarding_commands.h"
#include "app/commands/organization_commands.h"
#include "app/commands/project_commands.h"
#include "app/commands/session_window_commands.h"
#include "app/commands/sign_in_commands.h"
#include "app/commands/service_slot.h"
#include "app/commands/shell_hook_commands.h"
#include "app/commands/window_commands.h"
#include "async/async_runtime.h"
#include "runtime/executor/operation_runner.h"

namespace lanternwick {
namespace {

constexpr size_t kShortestName = 4;
constexpr size_t kLongestName = 29;

// The road of an operation command, as a task of its own: arguments, service, operation, answer.
// Nothing here retries or reshapes an answer; a call the page stopped waiting for still runs.
Task<void> run_operation_command(const CommandRow* row, CommandCall call, AppContext app) {
  CommandArgs args(call.name, call.args);
  Result<Operation> operation = row->build(args);
  if (!operation.ok()) {
    call.answer.answer(operation.error());
    co_return;
  }
  if (row->smoke_answer && app.smoke()) {
    call.answer.answer(row->smoke_answer());
    co_return;
  }
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) {
    call.answer.answer(service.error());
    co_return;
  }
  Operation taken = std::move(*operation);
  std::shared_ptr<RuntimeState> runtime = std::move(*service);
  auto answer = co_await run_window_operation(std::move(taken), std::move(runtime));
  call.answer.answer(std::move(answer));
}

Task<void> run_task_command(const CommandRow* row, CommandCall call, AppContext app) {
  CommandAnswer answer = co_await row->task(std::move(call.args), std::move(app));
  call.answer.answer(std::move(answer));
}

const std::map<std::string_view, const CommandRow*>& rows_by_name() {
  static const auto* rows = [] {
    auto* map = new std::map<std::string_view, const CommandRow*>();
    for (const CommandRow& row : command_table()) map->emplace(row.name, &row);
    return map;
  }();
  return *rows;
}

}  // namespace

std::span<const CommandRow> command_table() {
  static const std::vector<CommandRow> table = [] {
    std::vector<CommandRow> all;
    for (auto part : {window_command_rows(), account_command_rows(), key_vault_command_rows(), hub_command_rows(),
                      shell_hook_command_rows(), agent_command_rows(), project_command_rows(),
                      organization_command_rows(), kimi_command_rows(), session_window_command_rows(),
                      sign_in_command_rows(), folder_command_rows(), backup_command_rows(), handover_command_rows(),
                      event_command_rows(), analytics_command_rows(), onboarding_command_rows()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return table;
}

const CommandRow* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const auto& rows = rows_by_name();
  auto found = rows.find(name);
  return found == rows.end() ? nullptr : found->second;
}

bool invoke_handler(CommandCall call, const AppContext& app) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return false;
  switch (row->kind) {
    case CommandKind::synchronous:
      row->handler(call, app);
      break;
    case CommandKind::in_place:
      call.answer.answer(row->in_place(app));
      break;
    case CommandKind::operation:
      boost::asio::co_spawn(app.runtime->executor(), run_operation_command(row, std::move(call), app),
                            boost::asio::detached);
      break;
    case CommandKind::task:
      boost::asio::co_spawn(app.runtime->executor(), run_task_command(row, std::move(call), app), boost::asio::detached);
      break;
  }
  return true;
}

std::string command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace lanternwick
