// The runs the recording stand-ins of tests/support/programs leave in a folder, one
// "<pid>.json" each.
// Thread-safety: no state; any thread may call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick::testing {

struct StandInRun {
  int pid = 0;
  json::Value run;
};

// The runs recorded so far, in the order they were written. Process ids wrap, so they say
// nothing of the order.
std::vector<StandInRun> stand_in_runs(const std::filesystem::path& folder);

// Waits for the `count`-th run (from 1) and gives it.
StandInRun wait_for_stand_in_run(const std::filesystem::path& folder, std::size_t count);

}  // namespace lanternwick::testing
