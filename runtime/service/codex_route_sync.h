// The service's side of the Codex route: while the data folder's "codex-route" switch is on, the
// start points Codex's "config.toml" at the proxy that just started (its address and the
// capability of the automatic group "_auto") and the graceful stop takes the route out again.
// Each call logs "codex_route" with "outcome": "applied" (start, file changed), "removed" (stop,
// file changed), "unchanged", or "refused" (any failure, which is reported nowhere else). With the
// switch off, or without a known "config.toml" (no home folder, or a service without the
// person's own files), nothing happens and nothing is logged.
// Thread-safety: any thread; blocks on the file system, so the service runs it through the
// blocking bridge.
#pragma once

#include "core/log/event_log.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// `apply`: true at the start (the runtime's proxy must be running), false at the stop.
void codex_route_outcome(const RuntimeState& runtime, bool apply, EventLog& log);

}  // namespace lanternwick
