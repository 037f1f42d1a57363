// The window's organization commands: adding, editing and removing the person's organizations
// and assigning an account to them. Each reads its arguments, builds its one `Operation` and
// answers the operation's answer unchanged; an assignment without `also` or `team` carries the
// empty list and false.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> organization_command_rows();

}  // namespace lanternwick
