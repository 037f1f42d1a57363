// The `continuity` answer: without a request, what continuity keeps (loans, pool waits, holds,
// the owner task, the last pass and scout, today's tallies), its newest journal records and its
// fixed rules; with a "continuity-request/0" document, the step the ladder would choose for one
// session on the seats the document describes, as a "continuity-step/1" document.
// Also the JSON forms of the state's parts that the report and the pass's report share.
// Thread-safety: no state; the report reads the state file and the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/continuity/continuity_state.h"

namespace lanternwick::continuity {

inline constexpr int64_t kPassSeconds = 60;
inline constexpr int64_t kScoutSeconds = 1800;
inline constexpr int64_t kHorizonSeconds = 1800;
inline constexpr int64_t kQuietBoundSeconds = 900;
inline constexpr int64_t kResumeBoundSeconds = 300;
inline constexpr int64_t kReturnQuietSeconds = 7200;
inline constexpr char kOwnerTaskDefault[] = "No new seats; the plan stretches to the resets.";
inline constexpr size_t kRecentRecords = 50;

// "loans", "waits", "holds", "owner_task" and "today" of the state, each member's keys sorted.
json::Value state_member_json(const State& state, std::string_view key);
json::Value continuity_rules_json();

Result<json::Value> continuity_command(const std::filesystem::path& data_dir, const std::optional<json::Value>& request);

}  // namespace lanternwick::continuity
