// How the service classes an operation before it runs it: read or change (the control server's
// gates), the client's deadline, the runner's road (direct, store-changing, launch-like), and
// whether this build carries the operation's arm at all. Every test looks at the variant (and, for
// the few that say so, one field), never at the store.
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <chrono>
#include <string_view>

#include "runtime/operations/operation.h"

namespace lanternwick {

// Reads pass the read gate; `revealed` is classed by its inner operation, `capacity` is a read
// only when it asks for no change. Every other operation, `launched` included, is a change.
bool is_read_operation(const Operation& operation);

// The control client's deadline for the whole exchange after the connect. One `revealed` or
// `on_operators_word`, then one `launched`, are looked through.
std::chrono::seconds control_deadline(const Operation& operation);

// The runner's direct operations: run without the operation lock.
bool is_direct_operation(const Operation& operation);

// Operations that start an agent session: `launch`, `continue`, `dispatch`,
// `continue_to_console`, `launch_agent`, `kimi_launch`, and `session_continue` when hosted.
bool is_launching_operation(const Operation& operation);

// The refusal of a `launched` wrapper around an operation that is not launch-like.
inline constexpr char kOnlyLaunchNamesLauncher[] = "Only a launch can name who launched it.";

// True when this build carries the operation's arm. Any other operation is refused at the
// entries with kNotInThisBuild before anything is locked or read.
bool is_operation_built(const Operation& operation);

inline constexpr char kNotInThisBuild[] =
    "This operation is not available in this build of Lanternwick yet; nothing was changed. Update "
    "Lanternwick to use it.";

}  // namespace lanternwick
