// Which accounts' usage the monitor pass reads now, and in which order: enabled OAuth accounts
// never checked, or whose next check has come (spread by a fixed per-account offset in the
// "smart" mode so that many accounts do not fall due in the same second), unless their own or
// their provider's usage requests are held; accounts in active use first, then those checked
// often, earliest first. Nothing is due in the "on_demand" mode.
// Thread-safety: pure over the given snapshot; the hold tests are the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

// The offset (seconds, within plus or minus 15 percent of the interval, at least 18 either way)
// by which the "smart" mode moves an account's next check; 0 for intervals under 120 seconds.
// The same account and schedule always give the same offset.
int64_t check_jitter(const std::string& account_id, int64_t checked_at, int64_t next_check_at);

struct DueTests {
  std::function<bool(const std::string& account_id)> account_held;
  std::function<bool(Provider provider)> provider_held;
  std::function<bool(const std::string& account_id)> in_use;
};

struct UsageDueList {
  std::vector<Account> accounts;  // in check order
  std::set<std::string> priority_ids;
};

UsageDueList usage_due_list(const Snapshot& snapshot, UsageMode mode, int64_t now, const DueTests& tests);

}  // namespace lanternwick
