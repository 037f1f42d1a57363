// The account store: the one owner of "accounts.json" in a data folder and of the `Snapshot` held
// in memory. Opening takes an exclusive, non-blocking flock of "instance.lock" that lasts as long
// as the handle, so exactly one handle (in any process, this one included) owns a data folder.
//
// Readers take the published `Snapshot` (immutable, shared) without waiting for writers. Every
// change runs one cycle: `lock_store_writes`, copy the committed `Snapshot`, edit the copy and
// push its events, `commit_snapshot` (commit checks, save, publish) or `validate_snapshot`
// (checks and publish; the file is written later by `rewrite_store`), release the guard.
//
// Thread-safety: every function may be called from any thread; the handle is shared by reference
// count. Lock order, outermost first: the credential lock, the write lock, the published-snapshot
// lock (inside publish only); the mutexes of the credential handle, the in-CLI set and the side
// tables come last and are never held across a storage call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/credentials/credential_storage.h"
#include "core/log/event_log.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/store/store_side_tables.h"

namespace lanternwick {

inline constexpr std::string_view kStoreUnavailable = "Account store unavailable";
inline constexpr std::string_view kAnotherOwner = "Another Lanternwick instance owns this account storage";
// The word of the error above: the store's lock could not be taken, most often because another
// process holds it (callers wait or refuse).
inline constexpr std::string_view kAnotherOwnerCode = "another_owner";
inline constexpr std::string_view kStoreBusy = "Account store busy";
// The word of the error above: the write lock did not come within the time a caller allowed.
inline constexpr std::string_view kStoreBusyCode = "store_busy";

using DurationObserver = std::function<void(std::chrono::nanoseconds)>;

// The store's shared handle of the credential storage.
struct CredentialHandle {
  std::shared_ptr<CredentialStorage> storage;
  // Raised by one after every write or delete of an item, whether it succeeded or not.
  std::shared_ptr<std::atomic<uint64_t>> write_generation = std::make_shared<std::atomic<uint64_t>>(0);
  // Item name to the number of writes or deletes of it in progress.
  Guarded<std::map<std::string, int>> pending_writes;

  void set_read_observer(DurationObserver observer);
  void observe_read(std::chrono::nanoseconds elapsed) const;

 private:
  mutable Mutex observer_mutex_;
  DurationObserver read_observer_ GUARDED_BY(observer_mutex_);
  bool read_observer_set_ GUARDED_BY(observer_mutex_) = false;
};

enum class UsageMode : uint8_t { smart = 0, timer = 1, on_demand = 2 };

class AccountStore;

// Holds the store's write lock; gives the committed `Snapshot`. Released when it goes away. A
// guard destroyed while an exception unwinds marks the write lock broken for good.
class StoreWriteGuard {
 public:
  StoreWriteGuard(StoreWriteGuard&& other) noexcept;
  StoreWriteGuard& operator=(StoreWriteGuard&&) = delete;
  ~StoreWriteGuard();

  const Snapshot& committed() const;
  AccountStore& store() const { return *store_; }

 private:
  friend Result<StoreWriteGuard> lock_store_writes(AccountStore&);
  friend Status rewrite_store(AccountStore&, std::chrono::nanoseconds);
  StoreWriteGuard(AccountStore* store, std::unique_lock<TimedMutex> lock);
  AccountStore* store_;
  std::unique_lock<TimedMutex> lock_;
  int uncaught_at_start_;
};

// Holds the credential lock (guards no data; serializes read-modify-write of stored secrets).
class CredentialWriteGuard {
 public:
  CredentialWriteGuard(CredentialWriteGuard&& other) noexcept;
  CredentialWriteGuard& operator=(CredentialWriteGuard&&) = delete;
  ~CredentialWriteGuard();

 private:
  friend Result<CredentialWriteGuard> lock_credential_writes(AccountStore&);
  CredentialWriteGuard(AccountStore* store, std::unique_lock<Mutex> lock);
  AccountStore* store_;
  std::unique_lock<Mutex> lock_;
  int uncaught_at_start_;
};

class AccountStore {
 public:
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;
  // Writes unsaved changes (failure dropped) while the lock file is still held, then releases it.
  ~AccountStore();

  const std::filesystem::path& data_folder() const { return data_folder_; }
  Clock& clock() const { return *clock_; }
  CredentialHandle& credentials() { return *credentials_; }
  const CredentialHandle& credentials() const { return *credentials_; }
  std::shared_ptr<CredentialHandle> credential_handle() const { return credentials_; }
  StoreSideTables& side() { return side_; }
  const StoreSideTables& side() const { return side_; }
  // The accounts the agents' own tools on this computer are signed in to; absent until filled.
  Guarded<std::optional<std::set<std::string>>>& in_cli() { return in_cli_; }
  const Guarded<std::optional<std::set<std::string>>>& in_cli() const { return in_cli_; }

  uint64_t change_counter() const { return change_counter_.load(); }
  void raise_change_counter() { change_counter_.fetch_add(1); }
  uint64_t commit_count() const { return commit_count_.load(); }
  // Raised by one after every publish of a new `Snapshot` (a commit or a validated change), once
  // the new one is what `read_store` gives: a reader that keeps a `Snapshot` reads it again only
  // when this moved, without taking the published-snapshot lock otherwise.
  uint64_t published_generation() const { return published_generation_.load(std::memory_order_acquire); }
  uint64_t unsaved_since() const { return unsaved_since_.load(); }
  uint64_t usage_unsaved_since() const { return usage_unsaved_since_.load(); }
  // Sets usage-unsaved-since to the current second (at least 1) unless it is already set.
  void mark_usage_unsaved();
  uint64_t take_slowest_save_ms() { return slowest_save_ms_.exchange(0); }
  uint64_t take_slowest_credential_read_ms() { return slowest_credential_read_ms_.exchange(0); }
  void note_credential_read(std::chrono::nanoseconds elapsed);
  UsageMode usage_mode() const { return static_cast<UsageMode>(usage_mode_.load()); }
  void set_usage_mode(UsageMode mode) { usage_mode_.store(static_cast<uint8_t>(mode)); }

 private:
  friend Result<std::shared_ptr<AccountStore>> open_account_store(const std::filesystem::path&,
                                                                  std::shared_ptr<CredentialStorage>, Clock&);
  friend Result<std::shared_ptr<const Snapshot>> read_store(const AccountStore&);
  friend Result<StoreWriteGuard> lock_store_writes(AccountStore&);
  friend Result<CredentialWriteGuard> lock_credential_writes(AccountStore&);
  friend Status commit_snapshot(StoreWriteGuard&, Snapshot);
  friend Status validate_snapshot(StoreWriteGuard&, Snapshot);
  friend Status rewrite_store(AccountStore&);
  friend Status rewrite_store(AccountStore&, std::chrono::nanoseconds);
  friend void set_lock_observer(AccountStore&, DurationObserver);
  friend class StoreWriteGuard;
  friend class CredentialWriteGuard;

  AccountStore(std::filesystem::path data_folder, int lock_fd, Snapshot snapshot,
               std::shared_ptr<CredentialStorage> storage, Clock& clock);
  // The committed `Snapshot`. `guard` holds the write lock: the analysis cannot follow a lock
  // held by a guard that moved out of `lock_store_writes`, so the guard is the proof asked for.
  Snapshot& committed(const StoreWriteGuard& guard) NO_THREAD_SAFETY_ANALYSIS { return committed_; }
  void publish(const StoreWriteGuard& guard) EXCLUDES(current_mutex_);
  void mark_unsaved();

  std::filesystem::path data_folder_;
  int lock_fd_;
  Clock* clock_;
  std::shared_ptr<CredentialHandle> credentials_;

  // Guards no data of its own: serializes read-modify-write of stored secrets.
  Mutex credential_lock_ ACQUIRED_BEFORE(writer_);
  std::atomic<bool> credential_lock_broken_{false};

  TimedMutex writer_ ACQUIRED_BEFORE(current_mutex_);
  Snapshot committed_ GUARDED_BY(writer_);
  std::atomic<bool> writer_broken_{false};

  mutable SharedMutex current_mutex_;
  std::shared_ptr<const Snapshot> current_ GUARDED_BY(current_mutex_);

  // `lock_observer_` is written once, under `observer_mutex_`, before `lock_observer_set_` is
  // released; it is read without the mutex after that flag is acquired.
  Mutex observer_mutex_;
  DurationObserver lock_observer_;
  std::atomic<bool> lock_observer_set_{false};

  Guarded<std::optional<std::set<std::string>>> in_cli_;
  StoreSideTables side_;

  std::atomic<uint64_t> slowest_save_ms_{0};
  std::atomic<uint64_t> change_counter_{0};
  std::atomic<uint64_t> commit_count_{0};
  std::atomic<uint64_t> published_generation_{0};
  std::atomic<uint64_t> slowest_credential_read_ms_{0};
  std::atomic<uint64_t> unsaved_since_{0};
  std::atomic<uint64_t> usage_unsaved_since_{0};
  std::atomic<uint8_t> usage_mode_{0};
};

// Opens the store of `data_folder` with `storage` as its credential storage.
Result<std::shared_ptr<AccountStore>> open_account_store(const std::filesystem::path& data_folder,
                                                         std::shared_ptr<CredentialStorage> storage,
                                                         Clock& clock = system_clock());

// The published `Snapshot`, shared. Publishing copies before it takes the published-snapshot
// lock and only swaps a pointer under it, so that lock is never left by an exception.
Result<std::shared_ptr<const Snapshot>> read_store(const AccountStore& store);
// A private copy of the published `Snapshot`.
Result<Snapshot> snapshot_copy(const AccountStore& store);
// The first agent key of `service` whose pool equals `pool` (both absent counts as equal).
Result<std::optional<AgentKey>> find_agent_key(const AccountStore& store, std::string_view service,
                                               const std::optional<std::string>& pool);

Result<StoreWriteGuard> lock_store_writes(AccountStore& store);
Snapshot clone_snapshot(const Snapshot& snapshot);

// Runs every commit check of `changed` against the committed `Snapshot`, saves it and publishes
// it. On failure nothing is saved or published and the message is the check's or the save's.
Status commit_snapshot(StoreWriteGuard& guard, Snapshot changed);
// The deferred form: the checks that do not compare isolated organizations, then publish without
// writing; the store is marked unsaved since now (the first mark stays).
Status validate_snapshot(StoreWriteGuard& guard, Snapshot changed);
// The deferred save: writes the committed `Snapshot` when the store holds unsaved changes.
Status rewrite_store(AccountStore& store);
// The same, waiting at most `within` for the write lock (a stop that must end in time). When the
// lock does not come, nothing is saved and the result is "Account store busy"; the unsaved mark
// stays for a later save.
Status rewrite_store(AccountStore& store, std::chrono::nanoseconds within);

// The first call sets the function told the time each acquisition of the write lock waited.
void set_lock_observer(AccountStore& store, DurationObserver observer);

// Takes the credential lock; "Account store unavailable" once a holder unwound while holding it.
Result<CredentialWriteGuard> lock_credential_writes(AccountStore& store);

// Times one step of the service; logs "transaction_held" when it ran longer than 4 ms, with the
// total, one field per marked phase and a final "rest".
class TransactionTimer {
 public:
  explicit TransactionTimer(std::string step, const Clock& clock = system_clock());
  // Logs to `log` instead of the process's event log.
  TransactionTimer(std::string step, const Clock& clock, EventLog& log);
  TransactionTimer(const TransactionTimer&) = delete;
  TransactionTimer& operator=(const TransactionTimer&) = delete;
  ~TransactionTimer();
  void mark(std::string phase);

 private:
  std::string step_;
  const Clock* clock_;
  EventLog* log_;
  std::vector<std::pair<std::string, int64_t>> phases_;
  std::chrono::steady_clock::time_point start_, last_;
};

// Whole milliseconds of a duration, 0 when it is negative.
uint64_t whole_millis(std::chrono::nanoseconds elapsed);

}  // namespace lanternwick
