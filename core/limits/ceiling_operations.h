// The spending ceilings as the window, the tool and other local clients read and change them:
// the listing (`ceilings_command`), setting or clearing one scope's ceiling
// (`set_ceiling_command`), answering a reached ceiling's question (`answer_ceiling_command`) and
// the record of the changes an operator's words made (`record_loosening`). Raising, clearing and
// doubling are reserved to the window and the operator's words: from "cli" or "mcp" a request may
// only set a first or a lower ceiling, and only keep a reached one.
// Thread-safety: any thread. The changing routines hold `spend_file_mutex()` from their read to
// the end of their write and block on the file, so asynchronous code calls them through the
// blocking bridge; the listing reads without the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/limits/spend_file.h"
#include "core/records/snapshot.h"

namespace lanternwick {

namespace ceiling_message {
inline constexpr char kAmount[] = "Enter an amount from $0.01 to $1,000.";
inline constexpr char kNoGroup[] = "That group id names no group.";
inline constexpr char kOwnKeyFirst[] = "Give this group its own key under API keys first.";
inline constexpr char kOwnKeyFirstCode[] = "own_key_first";
inline constexpr char kNotWorkflowId[] = "Not a workflow id: it looks like wf_ and 16 hex digits.";
inline constexpr char kWindowOnly[] =
    "Raising or clearing a ceiling is done in the Lanternwick window. From here, set a first ceiling or a lower one.";
inline constexpr char kGroupCeilings[] = "At most 63 group ceilings. Clear one in the Lanternwick window first.";
inline constexpr char kTaskCeilings[] = "At most 192 task ceilings. Clear one in the Lanternwick window first.";
inline constexpr char kDoubleInWindow[] = "Doubling a ceiling is answered in the Lanternwick window.";
inline constexpr char kNoOpenQuestion[] =
    "No open question with that id: it was answered, or its ceiling changed or was removed.";
inline constexpr char kDoublePastMost[] =
    "Doubling would pass $1,000, the most a ceiling may be. Set a ceiling of up to $1,000 instead.";
}  // namespace ceiling_message

inline constexpr uint32_t kMostCeilingCents = 100'000;

// Today's spend of the pay-per-token groups, by pool, in millionths of a US dollar.
using TokensSpendToday = std::map<std::string, uint64_t>;

// The cents of a dollar amount: its shortest decimal form rounded half away from zero at two
// decimals, so that 1000.005 is 100001 and 0.005 is 1. None for a negative, zero, non-finite or
// out-of-range amount (outside 1 to 100000 cents).
std::optional<uint32_t> ceiling_cents(double usd);

// The scope as answers carry it, keys in ascending order: {"kind":"machine"},
// {"kind":"project","pool":…} or {"id":…,"kind":"workflow"}.
json::Value ceiling_scope_value(const ChainScope& scope);

// A ceiling as answers show it ("scope", "cents", "usd", "set_at", "doubled_from", "active",
// "inactive_reason", and for a pay-per-token group "tokens", "spent_today_usd", "reached"). Like
// every answer object here, its members stand in ascending byte order of their keys.
json::Value ceiling_entry(const Snapshot& store, const Ceiling& ceiling, const TokensSpendToday* spend_today);

// The listing: "ceilings", the open "questions" (earliest reached first), "last_handover" and
// "limits". The file is read without the lock and pruned in memory only.
Result<json::Value> ceilings_command(const std::filesystem::path& data_dir, const Snapshot& store, int64_t now,
                                     const TokensSpendToday& spend_today);

// Sets (with `usd`) or clears the ceiling of `scope`; `by` is "window", "cli", "mcp" or
// "operator". Answers the new ceiling, or none after clearing. Logs "ceiling" {"action","scope"}.
Result<std::optional<Ceiling>> set_ceiling_command(const std::filesystem::path& data_dir, const Snapshot& store,
                                                   const ChainScope& scope, std::optional<double> usd,
                                                   std::string_view by, int64_t now);

// The spend-file ceiling as answers carry it: "cents", "doubled_from" when set, "scope" and
// "set_at", in that (ascending) order.
json::Value ceiling_file_value(const Ceiling& ceiling);

// Answers the open question `id` with "keep" or "double"; answers {"answer", "ceiling"}.
Result<json::Value> answer_ceiling_command(const std::filesystem::path& data_dir, const Snapshot& store,
                                           const std::string& id, std::string_view answer, std::string_view by,
                                           int64_t now);

// Appends a loosening record (the newest five are kept), writes the file and logs
// "ceiling_loosened" {"action"}.
Status record_loosening(const std::filesystem::path& data_dir, const std::string& action,
                        const OperatorDecision& decision, int64_t now);

}  // namespace lanternwick
