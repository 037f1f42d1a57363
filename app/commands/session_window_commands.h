// The window's commands on running sessions and the computer's capacity: the sessions list
// (always the default one) and the session tree, ending a session, attaching a terminal to one,
// a terminal in a folder, the restart wave (plan, apply, status, cancel; never with a caller
// process), stopping a dispatched run, the duty officer's and boot resume's switches, and the
// session capacity. `session_end`,
// `session_attach` and `session_terminal` pass the page's target machine on (none is this
// computer); `dispatch_stop` always stops on this computer; `capacity` marks every change as the
// person's and never touches a group's settings. Each answers its operation's answer unchanged.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> session_window_command_rows();

}  // namespace lanternwick
