// What one executor walk of the fallback leaves behind, in this order: the event "fallback" with
// its outcome word, the last hand-over in "spend.json", one record of "fallback-walks.jsonl" and a
// "fallback" event in the store's history. None of them stops the walk: a failure is logged
// ("spend_gate" {"record": "unwritten"}, "fallback" {"walk": "unwritten"}) or ignored.
// Thread-safety: any thread; blocks on the spend-file lock, the files and the store's write lock,
// so the asynchronous walk calls it through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

using WalkStep = std::pair<std::string, std::string>;  // agent word, reason word (or route)

struct ExecutorWalkResult {
  // "offered", "launch_failed", "every_step_refused", the first spend refusal word, or
  // "no_usable_executor".
  std::string outcome;
  std::vector<WalkStep> refused;      // refused before any attempt, in walk order
  std::vector<WalkStep> passed_over;  // every step that did not take the work, in walk order
  std::optional<WalkStep> selected;   // agent word and route
};

// The last hand-over keeps the first 8 refused steps.
inline constexpr size_t kSkippedKept = 8;

void record_walk_outcome(const std::filesystem::path& data_dir, AccountStore& store, std::string_view workflow,
                         int64_t now, const ExecutorWalkResult& result);

}  // namespace lanternwick
