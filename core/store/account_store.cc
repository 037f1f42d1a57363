#include "core/store/account_store.h"

#include <exception>

#include "core/rules/commit_checks.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "core/rules/organization_repairs.h"
#include "core/rules/organizations.h"
#include "core/records/store_file.h"
#include "core/store/store_saving.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#ifdef LANTERNWICK_TEST_HOOKS
#include <cstdlib>
#include <thread>

#include "platform/user_folders.h"
#endif

namespace lanternwick {
namespace {

Error error(std::string_view text) { return Error{std::string(text)}; }

uint64_t unsaved_mark(const Clock& clock) {
  int64_t now = clock.unix_now_secs();
  return now < 2 ? 1 : static_cast<uint64_t>(now);
}

void raise_to(std::atomic<uint64_t>& slot, uint64_t value) {
  uint64_t seen = slot.load();
  while (value > seen && !slot.compare_exchange_weak(seen, value)) {
  }
}

// A lock that cannot be taken, for whatever reason, means another owner: the client that runs
// operations itself retries on exactly that answer.
Status take_instance_lock(int fd) {
  if (platform::try_lock_exclusive(fd) == platform::LockOutcome::taken) return {};
  return Error{std::string(kAnotherOwner), std::string(kAnotherOwnerCode)};
}

Result<std::optional<Snapshot>> read_accounts_file(const std::filesystem::path& folder) {
  platform::OsResult<UniqueFd> fd =
      platform::open_file((folder / "accounts.json").string(), {.follow_links = false, .non_blocking = true});
  if (!fd.ok()) {
    if (fd.error().not_found()) return std::optional<Snapshot>();
    return private_storage_error();
  }
  LW_RETURN_IF_ERROR(check_private_file(fd->get()));
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(fd->get());
  if (!st.ok()) return private_storage_error();
  if (st->size > kStoreFileMaxBytes) return error(kStoreTooLargeMessage);
  platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), kStoreFileMaxBytes + 1);
  if (!bytes.ok()) return private_storage_error();
  if (bytes->size() > kStoreFileMaxBytes) return error(kStoreTooLargeMessage);
  LW_ASSIGN_OR_RETURN(StoreFile file, read_store_file(*bytes));
  return std::optional<Snapshot>(std::move(file.snapshot));
}

}  // namespace

uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void CredentialHandle::set_read_observer(DurationObserver observer) {
  MutexLock lock(observer_mutex_);
  if (read_observer_set_) return;
  read_observer_ = std::move(observer);
  read_observer_set_ = true;
}

void CredentialHandle::observe_read(std::chrono::nanoseconds elapsed) const {
  DurationObserver observer;
  {
    MutexLock lock(observer_mutex_);
    if (!read_observer_set_) return;
    observer = read_observer_;
  }
  if (observer) observer(elapsed);
}

StoreWriteGuard::StoreWriteGuard(AccountStore* store, std::unique_lock<TimedMutex> lock)
    : store_(store), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

StoreWriteGuard::StoreWriteGuard(StoreWriteGuard&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), uncaught_at_start_(other.uncaught_at_start_) {}

StoreWriteGuard::~StoreWriteGuard() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > uncaught_at_start_) store_->writer_broken_.store(true);
}

const Snapshot& StoreWriteGuard::committed() const { return store_->committed(*this); }

CredentialWriteGuard::CredentialWriteGuard(AccountStore* store, std::unique_lock<Mutex> lock)
    : store_(store), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

CredentialWriteGuard::CredentialWriteGuard(CredentialWriteGuard&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), uncaught_at_start_(other.uncaught_at_start_) {}

CredentialWriteGuard::~CredentialWriteGuard() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > uncaught_at_start_) store_->credential_lock_broken_.store(true);
}

AccountStore::AccountStore(std::filesystem::path data_folder, int lock_fd, Snapshot snapshot,
                           std::shared_ptr<CredentialStorage> storage, Clock& clock)
    : data_folder_(std::move(data_folder)),
      lock_fd_(lock_fd),
      clock_(&clock),
      credentials_(std::make_shared<CredentialHandle>()),
      committed_(std::move(snapshot)),
      current_(std::make_shared<const Snapshot>(committed_)) {
  credentials_->storage = std::move(storage);
}

AccountStore::~AccountStore() {
  (void)rewrite_store(*this);
  UniqueFd(lock_fd_).reset();  // the instance lock ends with its descriptor
}

void AccountStore::publish(const StoreWriteGuard& guard) {
  auto fresh = std::make_shared<const Snapshot>(committed(guard));
  {
    WriterLock lock(current_mutex_);
    current_ = std::move(fresh);
  }
  published_generation_.fetch_add(1, std::memory_order_release);
}

void AccountStore::mark_unsaved() {
  uint64_t expected = 0;
  unsaved_since_.compare_exchange_strong(expected, unsaved_mark(*clock_));
}

void AccountStore::mark_usage_unsaved() {
  uint64_t expected = 0;
  usage_unsaved_since_.compare_exchange_strong(expected, unsaved_mark(*clock_));
}

void AccountStore::note_credential_read(std::chrono::nanoseconds elapsed) {
  raise_to(slowest_credential_read_ms_, whole_millis(elapsed));
}

Result<std::shared_ptr<AccountStore>> open_account_store(const std::filesystem::path& data_folder,
                                                         std::shared_ptr<CredentialStorage> storage,
                                                         Clock& clock) {
  LW_RETURN_IF_ERROR(check_store_directory(data_folder));
  platform::OsResult<UniqueFd> lock_file =
      platform::open_file((data_folder / "instance.lock").string(), {.access = platform::Access::read_write,
                                                                     .create = true,
                                                                     .follow_links = false,
                                                                     .non_blocking = true,
                                                                     .mode = 0600});
  if (!lock_file.ok()) return private_storage_error();
  UniqueFd lock_closer = std::move(*lock_file);
  LW_RETURN_IF_ERROR(check_private_file(lock_closer.get()));
  LW_RETURN_IF_ERROR(take_instance_lock(lock_closer.get()));

  LW_ASSIGN_OR_RETURN(std::optional<Snapshot> read, read_accounts_file(data_folder));
  Snapshot snapshot = read ? std::move(*read) : Snapshot{};
  if (read) LW_RETURN_IF_ERROR(check_policy_changes(snapshot));

  // One-time repairs: stale sharing entries, and organizations matched by e-mail domain. A
  // pruned `default_lent` alone is kept in memory only; the next commit writes it.
  bool unsaved = false;
  Snapshot repaired = clone_snapshot(snapshot);
  bool pruned = prune_group_sharing(repaired);
  bool matched = false;
  if (!repaired.domain_rule_retired && !repaired.organizations.empty()) {
    for (const auto& repair : collect_organization_repairs(repaired)) {
      note_organization_assignment(repaired, repair.account_id, repair.organization_id, repair.also, clock);
    }
    repaired.domain_rule_retired = true;
    matched = true;
  }
  if (check_policy_changes(repaired).ok()) {
    snapshot = std::move(repaired);
    if (pruned || matched) unsaved = !save_store_file(data_folder, snapshot).ok();
  }

  std::shared_ptr<AccountStore> store(
      new AccountStore(data_folder, lock_closer.release(), std::move(snapshot), std::move(storage), clock));
  if (unsaved) store->mark_unsaved();
  return store;
}

Result<std::shared_ptr<const Snapshot>> read_store(const AccountStore& store) {
  ReaderLock lock(store.current_mutex_);
  return store.current_;
}

Result<Snapshot> snapshot_copy(const AccountStore& store) {
  LW_ASSIGN_OR_RETURN(auto current, read_store(store));
  return clone_snapshot(*current);
}

Result<std::optional<AgentKey>> find_agent_key(const AccountStore& store, std::string_view service,
                                               const std::optional<std::string>& pool) {
  LW_ASSIGN_OR_RETURN(auto current, read_store(store));
  for (const auto& key : current->agent_keys) {
    if (key.service == service && key.pool == pool) return std::optional<AgentKey>(key);
  }
  return std::optional<AgentKey>();
}

Result<StoreWriteGuard> lock_store_writes(AccountStore& store) {
  std::unique_lock lock(store.writer_, std::try_to_lock);
  std::chrono::nanoseconds waited{0};
  if (!lock.owns_lock()) {
    auto start = store.clock_->steady_now();
    lock.lock();
    waited = std::max(std::chrono::nanoseconds{0}, store.clock_->steady_now() - start);
  }
  if (store.writer_broken_.load()) return error(kStoreUnavailable);
  if (store.lock_observer_set_.load(std::memory_order_acquire)) store.lock_observer_(waited);
  return StoreWriteGuard(&store, std::move(lock));
}

Snapshot clone_snapshot(const Snapshot& snapshot) { return snapshot; }

#ifdef LANTERNWICK_TEST_HOOKS
namespace {

// Test builds only: LANTERNWICK_TEST_COMMIT_STALL_MS holds every commit under the write lock for
// that many milliseconds, announced by "test_commit_stalled", so a test can stop a service while
// an operation keeps the lock.
void stall_commit_for_tests() {
  auto text = platform::process_env("LANTERNWICK_TEST_COMMIT_STALL_MS");
  if (!text) return;
  const long ms = std::strtol(text->c_str(), nullptr, 10);
  if (ms <= 0) return;
  log_event("test_commit_stalled", {{"ms", static_cast<int64_t>(ms)}});
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace
#endif

Status commit_snapshot(StoreWriteGuard& guard, Snapshot changed) {
  AccountStore& store = guard.store();
  changed.domain_rule_retired = !changed.organizations.empty();
  Snapshot& committed = store.committed(guard);
  LW_RETURN_IF_ERROR(check_commit(committed, changed, /*compare_isolation=*/true));
#ifdef LANTERNWICK_TEST_HOOKS
  stall_commit_for_tests();
#endif

  auto start = store.clock_->steady_now();
  Status saved = save_store_file(store.data_folder_, changed);
  raise_to(store.slowest_save_ms_, whole_millis(store.clock_->steady_now() - start));
  if (!saved.ok()) return saved;

  committed = std::move(changed);
  store.publish(guard);
  store.commit_count_.fetch_add(1);
  store.unsaved_since_.store(0);
  store.usage_unsaved_since_.store(0);
  return {};
}

Status validate_snapshot(StoreWriteGuard& guard, Snapshot changed) {
  AccountStore& store = guard.store();
  changed.domain_rule_retired = !changed.organizations.empty();
  Snapshot& committed = store.committed(guard);
  LW_RETURN_IF_ERROR(check_commit(committed, changed, /*compare_isolation=*/false));
  committed = std::move(changed);
  store.publish(guard);
  store.mark_unsaved();
  return {};
}

namespace {

Status save_unsaved(StoreWriteGuard& guard) {
  if (guard.store().unsaved_since() == 0) return {};
  return commit_snapshot(guard, clone_snapshot(guard.committed()));
}

}  // namespace

Status rewrite_store(AccountStore& store) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  return save_unsaved(guard);
}

Status rewrite_store(AccountStore& store, std::chrono::nanoseconds within) {
  std::unique_lock lock(store.writer_, std::defer_lock);
  if (!lock.try_lock_for(std::max(within, std::chrono::nanoseconds{0}))) {
    return Error{std::string(kStoreBusy), std::string(kStoreBusyCode)};
  }
  if (store.writer_broken_.load()) return error(kStoreUnavailable);
  StoreWriteGuard guard(&store, std::move(lock));
  return save_unsaved(guard);
}

void set_lock_observer(AccountStore& store, DurationObserver observer) {
  MutexLock lock(store.observer_mutex_);
  if (store.lock_observer_set_.load()) return;
  store.lock_observer_ = std::move(observer);
  store.lock_observer_set_.store(true, std::memory_order_release);
}

Result<CredentialWriteGuard> lock_credential_writes(AccountStore& store) {
  std::unique_lock lock(store.credential_lock_);
  if (store.credential_lock_broken_.load()) return error(kStoreUnavailable);
  return CredentialWriteGuard(&store, std::move(lock));
}

TransactionTimer::TransactionTimer(std::string step, const Clock& clock)
    : TransactionTimer(std::move(step), clock, process_event_log()) {}

TransactionTimer::TransactionTimer(std::string step, const Clock& clock, EventLog& log)
    : step_(std::move(step)), clock_(&clock), log_(&log), start_(clock.steady_now()), last_(start_) {}

void TransactionTimer::mark(std::string phase) {
  auto now = clock_->steady_now();
  phases_.emplace_back(std::move(phase), static_cast<int64_t>(whole_millis(now - last_)));
  last_ = now;
}

TransactionTimer::~TransactionTimer() {
  auto now = clock_->steady_now();
  auto total = static_cast<int64_t>(whole_millis(now - start_));
  if (!phases_.empty()) phases_.emplace_back("rest", static_cast<int64_t>(whole_millis(now - last_)));
  if (total <= 4) return;
  std::vector<EventField> fields;
  fields.emplace_back("step", step_);
  fields.emplace_back("millis", total);
  for (auto& [name, millis] : phases_) fields.emplace_back(name, millis);
  log_->log("transaction_held", fields);
}

}  // namespace lanternwick
