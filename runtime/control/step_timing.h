// Step timings of the operation being served: code deep inside an operation notes how long a
// named step took, and the control channel reports the steps with the operation's answer. The
// timings go to the `RequestMeasurements` of the task context installed on the calling thread;
// outside an operation there is none and nothing is recorded.
// Thread-safety: any thread; steps of one operation running on several threads may record at
// the same time (the measurements' step list has its own lock).
#pragma once

#include <chrono>
#include <string_view>

namespace lanternwick {

// Adds the whole milliseconds since `started` (0 when it lies ahead) to the step `name` of the
// operation being served, appending the step when it is new.
void record_step_ms(std::string_view name, std::chrono::steady_clock::time_point started);

}  // namespace lanternwick
