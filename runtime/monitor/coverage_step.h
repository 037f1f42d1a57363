// The monitor pass's coverage update: at most once a minute it finds the groups without an
// account with room (gaps) here and on the other machines that use a group, and the critical or
// tracked groups whose accounts with room run out before any comes back (at risk). It rewrites
// "coverage.json" when that picture changed, records a "no_account" capacity signal and logs
// "coverage" for the gaps the file did not hold, and asks for an early balancing step when a new
// gap here concerns a fed group. It reports no error: failures end the run quietly or are logged.
// Thread-safety: blocking; the monitor calls it through the bridge. The run stamp's
// compare-and-swap keeps two callers from running it in the same minute.
#pragma once

#include <cstdint>

#include "runtime/state/runtime_state.h"

namespace lanternwick {

void update_coverage_state(RuntimeState& runtime, int64_t now);

}  // namespace lanternwick
