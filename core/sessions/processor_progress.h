// Whether processes used processor time since this sampler's previous reading of them: their
// cumulative processor time (user and system, from the process table) grew by at least 0.3 s.
// The previous readings are kept in one process-wide table behind a mutex, so the first reading
// of a process in a process gives no answer for it.
// Thread-safety: any thread; the table's mutex is held only to compare and store readings.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/sessions/process_listing.h"

namespace lanternwick {

// Pid to used-processor-time; a pid without a previous reading or missing from `table` is absent.
std::unordered_map<uint32_t, bool> processor_progress(const std::vector<uint32_t>& pids, const ProcessTable& table);
std::unordered_map<uint32_t, bool> processor_progress(const std::vector<uint32_t>& pids);

}  // namespace lanternwick
