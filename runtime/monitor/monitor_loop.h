// The monitor: the service's one long-lived background task. `monitor_loop` runs one monitor
// pass as soon as it starts and then on a fixed grid (every 30 seconds, counted from its start; a
// tick missed because a pass ran long fires once at once), never two passes at a time, until the
// stop signal changes or closes or the runtime state is gone. A pass that throws is logged as
// "pass_panicked" and the state carried between passes starts afresh; a pass ended by the
// loop's cancellation ends the loop and is no panic.
// `monitor_pass` runs the pass's steps in their fixed order with their gates: a step that
// touches the person's sign-ins, agent homes, folders or the account service runs only with
// `native_access`; the stop is looked at after the limit evidence, the suggestions and the agent
// homes; a store that cannot be read for the pass's copy ends the pass.
// Runs on the runtime's workers; the loop owns its `MonitorState` and nothing else touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "base/clock.h"
#include "runtime/monitor/pass_context.h"
#include "runtime/monitor/usage_check_step.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr std::chrono::seconds kMonitorInterval{30};
// Only a build with the test hooks lets this variable shorten the interval.
inline constexpr char kMonitorIntervalVariable[] = "LANTERNWICK_MONITOR_INTERVAL_SECONDS";

// The names of the pass's steps, in the order they run.
std::span<const std::string_view> monitor_pass_steps();

// The grid: 30 seconds, or the whole seconds 1 to 30 that `variable` names (other values ignored).
std::chrono::seconds monitor_interval(const std::optional<std::string>& variable);

struct MonitorOptions {
  bool native_access = true;
  std::chrono::milliseconds interval = kMonitorInterval;
  const Clock* clock = &system_clock();
  // Told each step of each pass as it starts (tests).
  std::function<void(std::string_view)> on_step;
  // What the usage checks go out with; none: the running service's (`usage_services`).
  std::function<UsageCheckServices(RuntimeState&)> services;
};

// Runs passes until the stop; opens `finished` when it ends, on every path.
Task<void> monitor_loop(std::shared_ptr<MonitorStop> stop, std::weak_ptr<RuntimeState> runtime,
                        std::shared_ptr<AsyncGate> finished, MonitorOptions options);

// One pass at `now` (whole Unix seconds). `on_step` (tests) is told each step as it starts;
// `services` as in `MonitorOptions`.
Task<void> monitor_pass(MonitorState& state, std::shared_ptr<RuntimeState> runtime, bool native_access, uint64_t now,
                        MonitorStop& stop, const std::function<void(std::string_view)>& on_step = {},
                        const std::function<UsageCheckServices(RuntimeState&)>& services = {});

}  // namespace lanternwick
