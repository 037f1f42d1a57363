// The window's command table and `invoke_handler`, the one function through which the shell hands
// every page call to the application. A name is looked up exactly (case-sensitive, whole name,
// 4 to 29 bytes); a known call then belongs to its handler, which answers it exactly once:
// - synchronous: answered on the dispatching thread before `invoke_handler` returns;
// - in place: `invoke_handler` runs the row's function and answers with its result;
// - operation: started as a task of its own on the runtime: it reads its arguments, gets the
//   account service from the slot, runs its one `Operation` through `run_window_operation` and
//   answers with the operation's answer unchanged. `invoke_handler` does not wait for it.
// - task: started as a task of its own on the runtime that answers with what the row's task
//   gives; for a command that runs more than one operation or waits on the blocking pool.
// Each command module lists its rows; the table is fixed when the program is built.
// Thread-safety: `invoke_handler` runs on the shell's main thread; the tasks run on the runtime.
#pragma once

#include <span>
#include <string_view>

#include "app/commands/command_call.h"
#include "app/commands/command_row.h"

namespace lanternwick {

// Every row, in the order the modules list them.
std::span<const CommandRow> command_table();

// The row of `name`, or null when it is not a command.
const CommandRow* find_command(std::string_view name);

// True when the name is a command (the call now belongs to its handler); false, with the call
// released unanswered, when it is not: the shell answers that with its own not-found error.
bool invoke_handler(CommandCall call, const AppContext& app);

// The shell's answer to a name that is not a command.
std::string command_not_found(std::string_view name);

}  // namespace lanternwick
