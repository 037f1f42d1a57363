// The window's agent commands: the OpenRouter key agents use and Hermes's model, the agents'
// overview and settings, the fallback chains, the spending ceilings and the key lists of the
// API-key view. Each reads its arguments, builds its one `Operation` with the values the window
// fixes (the "openrouter" service, the "window" surface) and answers the operation's answer
// unchanged. `set_ceiling` refuses an amount that is neither null nor a number itself.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

inline constexpr char kCeilingAmount[] = "Enter an amount from $0.01 to $1,000.";

std::span<const CommandRow> agent_command_rows();

}  // namespace lanternwick
