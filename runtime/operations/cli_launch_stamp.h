// Who started a session that arrives over the control channel: the command-line tool or another
// local client, never the window. A session start without a launcher record gets one that says
// cli, a record that claims the window is turned into cli, and a revealed envelope is stamped
// inside; every other operation passes unchanged.
// Thread-safety: pure.
#pragma once

#include "runtime/operations/operation.h"

namespace lanternwick {

Operation stamp_cli_launch(Operation operation);

}  // namespace lanternwick
