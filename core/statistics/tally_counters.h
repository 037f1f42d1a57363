// The counters of a request tally by their names in "statistics.json" and in the statistics
// answer, in the order both write them.
// Thread-safety: constant data.
#pragma once

#include <cstdint>

#include "core/statistics/tally.h"

namespace lanternwick {

struct TallyCounter {
  const char* name;
  uint64_t Tally::*field;
  bool always;  // written even when zero, and required when read
};

inline constexpr TallyCounter kTallyCounters[] = {
    {"requests", &Tally::requests, true},
    {"ok", &Tally::ok, true},
    {"limited", &Tally::limited, true},
    {"failed", &Tally::failed, true},
    {"input_tokens", &Tally::input_tokens, true},
    {"output_tokens", &Tally::output_tokens, true},
    {"cache_read_tokens", &Tally::cache_read_tokens, true},
    {"cache_write_tokens", &Tally::cache_write_tokens, true},
    {"cost_micros", &Tally::cost_micros, false},
    {"cost_estimated", &Tally::cost_estimated, false},
    {"mismatched", &Tally::mismatched, false},
};

}  // namespace lanternwick
