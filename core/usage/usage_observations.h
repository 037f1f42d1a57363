// Recording usage readings of an account, from a usage check or from the rate-limit headers the
// local proxy reads: whether a reading may replace the stored one, that it was taken with the
// credential still stored, the moment of the next usage check, the merge of partial header
// readings, and whether the change is saved at once (a changed check reading) or only published.
// Thread-safety: any thread; the change runs under the store's write lock, the side tables under
// their own mutexes, taken and released while the write lock is held.
#pragma once

#include <optional>
#include <string>

#include "core/store/account_store.h"
#include "core/records/credential.h"

namespace lanternwick {

Status record_usage_observation(AccountStore& store, const std::string& account_id, const Credential& used,
                                const Usage& reading);
// A reason word for a failure of `record_usage_observation` ("account_gone", "vault", ...).
std::optional<std::string> usage_failure_reason(std::string_view message);
// A near-limit recheck: at 98 percent 20 seconds after X, at 95 percent 50 seconds after.
std::optional<int64_t> near_limit_recheck(const Usage& reading, int64_t x);
int64_t next_usage_check_at(bool fast, const Usage& reading, int64_t x);
std::optional<Usage> merge_usage_windows(const Usage& fresh, const Usage& stored);
bool same_usage(const Usage& a, const Usage& b);

}  // namespace lanternwick
