// The save of usage readings beside the monitor passes. A reading taken from an answer's
// headers is published at once and written with the store's next save, at the latest a minute
// later; a pass saves it at its end, but a pass can run for minutes (a provider whose usage
// endpoint hangs holds each of its checks for up to 25 s). So this watch looks every 5 seconds,
// whatever the pass is doing, and saves the store once `usage_save_due` says so: no reading
// waits more than about 65 seconds to reach the disk.
// Runs as a task beside the pass on the monitor's loop; it upgrades its weak handle of the runtime
// state only for one look, and ends only when it is cancelled (the monitor loop ends it with the
// passes). The save goes through the blocking bridge.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "async/async_runtime.h"
#include "base/clock.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr std::chrono::seconds kUsageSaveLook{5};

// Waits the given time between two looks; it must end when its task is cancelled.
using UsageSaveWait = std::function<Task<void>(std::chrono::seconds)>;

// Looks every `kUsageSaveLook` (by `wait`; none: a timer on the task's loop) at the store of
// `runtime`, at `clock`'s time, and saves it when a usage reading is due. A look that finds the
// runtime state gone does nothing; a failed save leaves the mark for the next look.
Task<void> watch_usage_saves(std::weak_ptr<RuntimeState> runtime, const Clock& clock, UsageSaveWait wait = {});

}  // namespace lanternwick
