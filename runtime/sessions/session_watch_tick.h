// The session watch's tick: the minute's round of the session watch on a thread of its own, which
// runs the duty officer, the limit resume, parking, restart waves, the start queue, the boot resume
// and the watch's findings (runtime/sessions/session_watch) one after the other.
// Thread-safety: one tick at a time, on the thread `start_session_watch_tick` starts.
#pragma once

#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "core/limits/usage_windows.h"
#include "runtime/state/paced_thread.h"

namespace lanternwick {

// One tick, in this order: the duty officer and the limit resume (with the usage windows the
// monitor publishes, none without them), the parking turn (every five minutes while parking is on), one step of the
// running restart wave, the scan; with a complete scan the refused dispatches, the start queue,
// the pool hour with the capacity breach, the live session registry, the restart after a token
// rotation, the boot resume (once a process) and the boot ledger; last the findings with their
// copies, close choice and continue offers, recorded. Every time test of the tick uses `now`, the
// moment its starter gives; `clock` serves only the steps that read their own time.
void run_session_watch_tick(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                            const UsageWindows* windows = nullptr);

// Starts a tick on `thread` at `now` unless one runs or the last turn was less than the gap ago
// (60 s; in a build with the test hooks LANTERNWICK_SESSION_WATCH_SECONDS shortens it). True when
// one was started. The tick runs at `now`.
// REQUIRES: `clock` and `windows` outlive `thread`, which joins the tick before it goes.
bool start_session_watch_tick(PacedThread& thread, const std::filesystem::path& data_folder, const Clock& clock,
                              int64_t now, const UsageWindows* windows = nullptr);

}  // namespace lanternwick
