// What the service keeps of its Kimi Code accounts' usage between monitor passes: when an account
// may next be asked, until when it is out of quota, and the highest share its latest reading
// showed. The chains and fallback walks rank Kimi Code accounts by that peak (lower first).
// Thread-safety: the book is kept behind the runtime state's lock (a `Poisonable`); these are
// plain values and pure functions over it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "async/async_sync.h"
#include "base/json/json_value.h"

namespace lanternwick {

struct KimiUsageBook {
  std::map<std::string, int64_t> next_check_at;  // absent: due now
  std::map<std::string, int64_t> held_until;     // absent: not held
  std::map<std::string, double> peak_used_percent;
};

// A figure no reading gave.
inline constexpr double kNoKimiFigure = 1000;

// Records one reading's windows ({"used_percent", "resets_at"}) at `now`: a window at 100 % or
// more holds the account until its reset (when later than now, else for ten minutes); the peak is
// the reading's largest share.
void record_kimi_reading(KimiUsageBook& book, const std::string& id, const json::Value& windows, int64_t now);

// The account's figure: its peak share, 1000 when none is known or the book is broken.
double kimi_account_figure(Poisonable<KimiUsageBook>& book, const std::string& id);

// Whether the book holds the account out of quota at `now`.
bool kimi_account_held(Poisonable<KimiUsageBook>& book, const std::string& id, int64_t now);

}  // namespace lanternwick
