// The window's folder and repository-source commands: the suggested project folders and their
// answers, the person's GitHub owners, repositories and clones, a group's project sources, folder
// rules, saving a group, connecting an agent to a group and launching one in a folder, and the
// models OpenRouter offers. Each builds its one `Operation` and answers its answer unchanged.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> folder_command_rows();

}  // namespace lanternwick
