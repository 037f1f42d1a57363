// The window's Kimi Code commands: the accounts, a sign-in's begin, state, finish and cancel, a
// stored account's sign-in again, a session in a folder, and removal. Every argument is a
// required text passed on as it came; each command runs the operation of its own name.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> kimi_command_rows();

}  // namespace lanternwick
