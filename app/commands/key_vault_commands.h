// The window's command that adds a key from the Brindlepost vault (`brindlepost_key_add`): it
// plans the addition with the account service, runs each planned step as a run of the
// `lanternwick` tool under the vault, which hands the key to that run on standard input, records
// where the key went, and answers {"slot", "kind", "saved", "failed", "next"}. The key never passes
// through the window or this process.
// Thread-safety: the command runs as its own task on the runtime; each step waits on a thread of
// the blocking pool, never on a worker.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

inline constexpr char kCliNotFound[] =
    "The lanternwick command was not found. Install it from Agents, then launch again.";

std::span<const CommandRow> key_vault_command_rows();

}  // namespace lanternwick
