// The log line of a failure that escaped the task or handler it ran in: the event `event` with
// outcome "panicked" (so the event log counts it as a problem) and the failure's own text.
// Writes to the event log's file: on a loop, call it through the blocking bridge.
// Thread-safety: callable from any thread.
#pragma once

#include <exception>
#include <string_view>

namespace lanternwick {

void log_escaped_failure(std::string_view event, std::exception_ptr failure) noexcept;

}  // namespace lanternwick
