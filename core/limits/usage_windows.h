// The usage windows: for every Claude account signed in through OAuth that may take work here,
// whether it can take work now, whether no weekly sub-limit holds it, and from when it is
// expected to be free, with the accounts that serve each group. Worked out from the stored usage
// readings (their five-hour and seven-day windows), the limits in force and the ended sign-in
// list; it decides nothing and changes no record. The limit-resume and monitor passes read the
// published state, and accept it only while it is at most 180 s old (and not over 60 s ahead).
//
//   if (windows.claim_turn(now)) windows.publish(usage_windows_of(snapshot, limits, ended, now));
//   std::optional<UsageWindowsState> state = windows.read(now);
//
// Thread-safety: `usage_windows_of` is pure. `UsageWindows` may be shared by any threads: its turn
// is one atomic time changed by compare-and-swap, its state one value behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

struct AccountWindow {
  std::optional<int64_t> free_at;  // when its limits are expected to end; none when none holds it
  std::string pool;
  bool clear = false;   // usable, and no limit of a "seven_day_" kind in force
  bool usable = false;  // can take work now
  friend bool operator==(const AccountWindow&, const AccountWindow&) = default;
};

struct UsageWindowsState {
  std::optional<std::string> current_claude_account;
  std::map<std::string, AccountWindow> accounts;
  std::map<std::string, std::vector<std::string>> groups;  // group id -> candidate accounts serving it
  int64_t computed_at = 0;
};

// The state at `now` from a snapshot, the limits in force (the objects of the limit evidence's
// snapshot: "account_id", "until", "limit_type") and the ended sign-ins.
UsageWindowsState usage_windows_of(const Snapshot& snapshot, const std::vector<json::Value>& limits,
                                   const std::set<std::string>& ended, int64_t now);

class UsageWindows {
 public:
  // Whether a computation may run at `now`: at most one every 60 seconds (a clock that went back
  // runs again). A turn taken is used up even when the computation fails.
  bool claim_turn(int64_t now);
  void publish(UsageWindowsState state);
  // The published state while it is at most 180 s old and at most 60 s ahead of `now`.
  std::optional<UsageWindowsState> read(int64_t now) const;

 private:
  std::atomic<int64_t> last_run_{0};
  Guarded<std::optional<UsageWindowsState>> state_;
};

}  // namespace lanternwick
