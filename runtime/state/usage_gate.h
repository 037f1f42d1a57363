// The usage gate: what keeps the service from sending usage requests that a provider has just
// refused, and from sending two for one account at once. It holds the account holds (kept across
// restarts in "usage-holds.json": no usage request for an account before a time while it signs
// in with the credential that was refused), the time each account was last held, one check lock
// per account (used by the guarded usage check) and the provider half (`UsageBudget`).
// Thread-safety: any thread. Each group (check locks, recent holds, holds with their generation,
// path, saved generation) has its own lock and an operation holds one at a time; changes are
// copied under the holds lock and written after it. Changes write a file: callers on a loop go
// through the blocking bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "async/async_sync.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "core/log/event_log.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"
#include "runtime/state/usage_budget.h"

namespace lanternwick {

inline constexpr char kUsageHoldsFile[] = "usage-holds.json";
inline constexpr char kUsageProviderHoldsFile[] = "usage-provider-holds.json";

struct Hold {
  int64_t not_before = 0;
  int64_t recorded_at = 0;
  std::string credential;  // `hold_credential_digest` of the refused sign-in
  friend bool operator==(const Hold&, const Hold&) = default;
};

// The answer of the last finished check of an account and the store change count it had read.
struct SharedCheck {
  uint64_t counter = 0;
  Result<Usage> result = Error{""};
};

// One account's check lock. `shared` is read and written only by the holder of `mutex`.
struct CheckLock {
  AsyncMutex mutex;
  std::optional<SharedCheck> shared;
  std::atomic<uint64_t> completed{0};
};

// 32 lower-case hexadecimal characters: SHA-256 of the access token and the expiry (8 bytes, big
// endian, zero without one).
std::string hold_credential_digest(const Credential& credential);

class UsageGate {
 public:
  // `log` null: the process's event log.
  explicit UsageGate(EventLog* log = nullptr) : log_(log), budget_(log) {}

  std::shared_ptr<CheckLock> check_lock(const std::string& account_id);

  bool has_usage_hold(const std::string& account_id);
  bool usage_hold_active_for(const std::string& account_id, const Credential& credential, int64_t now);
  bool usage_hold_active(const std::string& account_id, int64_t now);
  void hold_account_usage(const std::string& account_id, const Credential& credential, int64_t now, int64_t until);
  std::set<std::string> recent_usage_holds(int64_t now);
  std::map<std::string, Hold> holds() const;
  // Forgets the check locks, recent holds and holds of every account not in `ids`; the holds
  // file is written only when a hold went.
  void forget_accounts_except(const std::set<std::string>& ids);

  UsageBudget& budget() { return budget_; }

 private:
  friend std::shared_ptr<UsageGate> load_usage_holds(const std::filesystem::path&, int64_t, EventLog*);
  bool test_hold(const std::string& account_id, const Credential* credential, int64_t now);
  void save(std::map<std::string, Hold> copy, uint64_t generation);
  void emit(std::string_view name, std::initializer_list<EventField> fields);

  EventLog* log_;
  Mutex check_locks_mutex_;
  std::map<std::string, std::shared_ptr<CheckLock>> check_locks_ GUARDED_BY(check_locks_mutex_);
  Mutex recent_mutex_;
  std::map<std::string, int64_t> recent_holds_ GUARDED_BY(recent_mutex_);
  mutable Mutex holds_mutex_;
  std::map<std::string, Hold> holds_ GUARDED_BY(holds_mutex_);
  uint64_t generation_ GUARDED_BY(holds_mutex_) = 0;
  Mutex path_mutex_;
  std::optional<std::filesystem::path> holds_path_ GUARDED_BY(path_mutex_);
  Mutex saved_mutex_;
  uint64_t saved_generation_ GUARDED_BY(saved_mutex_) = 0;
  UsageBudget budget_;
};

// Builds a gate from "usage-holds.json" at `holds_path` and "usage-provider-holds.json" beside it.
std::shared_ptr<UsageGate> load_usage_holds(const std::filesystem::path& holds_path, int64_t now,
                                            EventLog* log = nullptr);

}  // namespace lanternwick
