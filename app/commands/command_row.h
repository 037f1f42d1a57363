// One row of the window's command table: a command's name, how it is answered (see
// command_table.h) and the function that answers it. Each command module lists its rows with these;
// the table joins them. Thread-safety: rows are constant data.
#pragma once

#include <string_view>

#include "app/commands/command_args.h"
#include "app/commands/command_call.h"
#include "async/async_runtime.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

enum class CommandKind { synchronous, in_place, operation, task };

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  // synchronous: answers `call` before it returns.
  void (*handler)(CommandCall& call, const AppContext& app) = nullptr;
  // in place: the answer.
  CommandAnswer (*in_place)(const AppContext& app) = nullptr;
  // operation: the one operation built from the arguments, or the argument error.
  Result<Operation> (*build)(const CommandArgs& args) = nullptr;
  // operation, in a smoke-test run: answered with this value and no service when set.
  json::Value (*smoke_answer)() = nullptr;
  // task: the answer, from the page's arguments.
  Task<CommandAnswer> (*task)(json::Value args, AppContext app) = nullptr;
};

}  // namespace lanternwick
