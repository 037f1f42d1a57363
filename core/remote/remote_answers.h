// What another machine's tool answered to the remote usage refresh, checked word by word and
// turned into the members of a `MachineRead`. Nothing another machine says reaches the file
// unchecked: words are 1 to 40 of [a-z0-9_-], ids 1 to 160 of [A-Za-z0-9._:-]; anything else is
// dropped. Only a missing or malformed account list fails a reading.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/remote/remote_usage.h"

namespace lanternwick {

inline constexpr char kAccountListUnreadable[] = "The other machine's account list could not be read.";
inline constexpr size_t kRemoteRowLimit = 100;
inline constexpr size_t kRemoteWindowLimit = 16;
inline constexpr size_t kShortGroupLimit = 64;

bool is_remote_word(std::string_view text);
bool is_remote_id(std::string_view text);

// The answer itself when it is an array, the "accounts" array of an object, else the failure.
Result<json::Value::Items> take_account_list(const json::Value& answer);

// For each of `accounts` in `pool` (in store order), the first object of `list` with its label
// and provider; accounts without one are left out. No pool or no list: no reads.
std::vector<AccountRead> build_account_reads(const std::vector<Account>& accounts,
                                             const std::optional<std::string>& pool, const json::Value::Items& list);

// A "short" (since required) or "at_risk" (since 0) array; none when `value` is no array.
std::optional<std::vector<ShortGroup>> read_short_groups(const json::Value& value, bool since_required);
std::vector<SessionRead> read_session_rows(const json::Value& rows, size_t limit);
std::map<std::string, std::string> read_health_checks(const json::Value& checks);

// What one successful read gives; absent parts are empty or none.
struct MachineReading {
  std::vector<AccountRead> accounts;
  std::optional<SessionsRead> sessions;
  std::optional<HealthRead> health;
  std::optional<PoolRead> pool;
  std::optional<std::vector<ShortGroup>> short_groups;
  std::optional<std::vector<ShortGroup>> at_risk_groups;
};

// The answer of "remote-status".
Result<MachineReading> reading_from_status(const json::Value& answer, const std::vector<Account>& accounts,
                                           const std::optional<std::string>& pool);
// The answer of "accounts list"; `rows_answer`, when given, the answer of "sessions --rows".
Result<MachineReading> reading_from_account_list(const json::Value& answer, const json::Value* rows_answer,
                                                 const std::vector<Account>& accounts,
                                                 const std::optional<std::string>& pool);

// A sessions object ("counts", "rows", "degraded"), or none without a "counts" object.
std::optional<SessionsRead> read_sessions_answer(const json::Value& sessions);
// The summary that stands in for the sessions object, made from a "sessions --rows" answer;
// none when its "rows" is no array.
std::optional<json::Value> summarize_session_rows(const json::Value& answer);

}  // namespace lanternwick
