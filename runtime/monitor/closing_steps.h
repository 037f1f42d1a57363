// The pass's own upkeep that writes files, each only when something is due: the automatic backup
// (its own schedule; never forced here), and at the end of the pass, after starting the session
// watch on its own thread and the daily analytics, the store changes whose saving was deferred
// (saved once the oldest is 900 seconds old, or once a usage reading from an answer's headers is 60
// seconds old), the proxy's request tallies folded into the statistics (saved when they changed and
// 900 seconds passed since their last save) and the proxy's ceiling notices taken, so that the next
// hits find room: each reached pay-per-token ceiling gets its question once a day.
// Steps of the monitor pass; file work through the blocking bridge.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/tokens/day_spend.h"
#include "runtime/monitor/pass_context.h"

namespace lanternwick {

inline constexpr int64_t kDeferredSaveAge = 900;
inline constexpr int64_t kUsageSaveAge = 60;

// Whether the pass at `now` saves the store's deferred changes: the oldest unsaved change is
// `kDeferredSaveAge` old, or the oldest unsaved usage reading from an answer is `kUsageSaveAge`
// old or was marked later than `now` (the clock went back).
bool deferred_save_due(const AccountStore& store, int64_t now);

Task<bool> run_backup_job(PassContext& pass);
Task<bool> close_pass(PassContext& pass);

// Opens the question of each group ceiling the proxy found reached, unless a question of that
// group was reached the same UTC day, and logs "tokens_ceiling_reached" {"outcome"} for each:
// "asked", "asked_today", or "unwritten" when "spend.json" cannot be read or written. Each hit
// is judged and recorded at the clock's time when it is handled. Answers the outcomes in order.
// Blocking.
std::vector<std::string> ask_reached_token_ceilings(const std::filesystem::path& data_dir,
                                                    const std::vector<CeilingNotice>& notices, const Clock& clock);

}  // namespace lanternwick
