// The running service's state beside the account store: the store handle and data folder, the
// operation lock that serializes store-changing operations, the flags the entries and answers
// test, and the slots that live only as long as the process (limit evidence, with the Claude
// Code identity the program last put in place, the backup folder, key holder and job record, the restore at
// start, the application handle, the provider sign-ins under way), the request statistics with the proxy's pending tallies that
// feed them, and the facts the service read at start (`StartFacts`).
// Each slot is one lock around one value; accessors copy in or out and never hold two slot locks
// at once, nor any slot lock across a wait. A poisoned slot is never reported as an error: each
// accessor answers its fixed value instead.
// Thread-safety: shared by reference count; every member may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/agents/openrouter_model_list.h"
#include "core/continuity/continuity_state.h"
#include "core/backups/backup_key.h"
#include "core/credentials/credential_storage.h"
#include "core/limits/limit_evidence.h"
#include "core/limits/usage_windows.h"
#include "core/logins/sign_ins.h"
#include "core/programs/watchdog_job.h"
#include "core/sessions/launch_pruning.h"
#include "core/shell/start_files.h"
#include "core/statistics/pending_tallies.h"
#include "core/statistics/statistics.h"
#include "core/store/account_store.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "async/async_sync.h"
#include "async/http/http_client.h"
#include "core/organizations/launch_route_table.h"
#include "core/organizations/root_index.h"
#include "proxy/proxy_server.h"
#include "runtime/state/app_door.h"
#include "runtime/state/analytics_handle.h"
#include "runtime/state/kimi_usage_book.h"
#include "runtime/state/agent_home_state.h"
#include "runtime/state/hub_cancel.h"
#include "runtime/state/paced_thread.h"
#include "runtime/state/project_watch_state.h"
#include "runtime/state/renewal_context.h"
#include "runtime/state/seen_credentials.h"
#include "runtime/state/balancing_slots.h"
#include "runtime/state/step_lock.h"
#include "runtime/state/usage_gate.h"
#include "runtime/state/walk_gate.h"
#include "runtime/operations/operation.h"
#include "async/task_context.h"
#include "base/result.h"

namespace lanternwick {

class RuntimeState;
// The operation runner, which lives above the monitor, as the steps of a fallback walk reach it.
using NestedOperationRunner = Task<Result<json::Value>> (*)(Operation, std::shared_ptr<RuntimeState>, TaskContext);

// The current_accounts answer kept for a short while; every forgetting advances the generation,
// so an answer computed meanwhile is not kept.
struct CurrentAccountsCache {
  std::optional<json::Value> answer;
  int64_t cached_at = 0;  // Unix seconds at which its computation began
  uint64_t generation = 0;
};

struct BackupState {
  bool has_last = false;
  uint64_t last_revision = 0;
  std::optional<std::string> last_message;
  int64_t last_attempt = 0;
  int64_t last_written_at = 0;  // Unix seconds of the last backup written; 0 when none
  bool running = false;
};

// What the service reads once at start: the sign-in store's choice it started with ("vault.json";
// none when it could not be read) and the application copy that runs (`running_app_bundle`).
struct StartFacts {
  std::optional<StoreKind> vault;
  std::optional<std::string> owner_copy;
};

class RuntimeState : public std::enable_shared_from_this<RuntimeState> {
 public:
  // `statistics` is the record loaded from the data folder; an empty one when none is given.
  // `proxy`: the local proxy the service started, whose tallies become `pending_tallies`; none
  // where no proxy runs (tools, tests). `start`: fixed for the life of the state.
  RuntimeState(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
               std::unique_ptr<Statistics> statistics = nullptr,
               std::shared_ptr<const ProxyHandle> proxy = nullptr, StartFacts start = {});

  const std::shared_ptr<AccountStore>& store() const { return store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const StartFacts& start_facts() const { return start_facts_; }
  // Unix seconds by the store's clock when this state was made: when the service started.
  int64_t started_at() const { return started_at_; }
  // The store's monotonic clock at that moment.
  std::chrono::steady_clock::time_point started_steady() const { return started_steady_; }

  // Held by store-changing operations while the executor runs them.
  AsyncMutex& operation_lock() { return operation_lock_; }
  // One paid start is decided and run at a time: taken before the operation lock, held from the
  // spend decision to the executor's answer (only this lock between a start's two decisions).
  AsyncMutex& paid_start_lock() { return paid_start_lock_; }

  // The service's step lock, taken around its long labelled steps (outside every other lock).
  StepLock& step_lock() { return step_lock_; }
  // The cached balancing settings, the last balancing report and the balancing step's times.
  BalancingSlots& balancing() { return balancing_; }
  // The usage gate: holds, pacing, per-account check locks. In memory until the service start
  // puts in the one loaded from the data folder (before any check runs).
  std::shared_ptr<UsageGate> usage_gate() const;
  void set_usage_gate(std::shared_ptr<UsageGate> gate);
  const std::shared_ptr<SeenCredentials>& seen_credentials() const { return seen_credentials_; }
  const std::shared_ptr<ProfileAttempts>& profile_attempts() const { return renewal_->profile_attempts; }
  // OpenRouter's tool-capable models as last fetched, behind their own lock.
  const std::shared_ptr<OpenRouterModelCache>& openrouter_models() const { return openrouter_models_; }
  // The sign-in renewal's tables (its refused tokens live in `seen_credentials`).
  const std::shared_ptr<RenewalContext>& renewal() const { return renewal_; }
  // Replaces the decisions of the monitor's rotation; false when the list's lock is poisoned.
  bool set_monitor_decisions(std::vector<json::Value> decisions);
  // The atomic flags of the claude-swap switcher that the renewal pass keeps.
  std::atomic<bool>& claude_swap_flag() { return claude_swap_flag_; }
  // Failed rotation candidates (until when they are left out) and the last logged outcome per
  // policy.
  Poisonable<std::map<std::string, int64_t>>& rotation_failures() { return rotation_failures_; }
  Poisonable<std::map<std::string, std::string>>& rotation_outcomes() { return rotation_outcomes_; }
  // The client usage checks go out with (made on first use; none when it cannot be made). It
  // keeps no connection between requests.
  std::shared_ptr<HttpClient> usage_client();
  // The analytics handle the service start made, or none (not configured, or the slot's lock
  // was poisoned).
  std::shared_ptr<AnalyticsHandle> analytics_handle() {
    auto slot = analytics_.lock();
    if (slot.poisoned()) return nullptr;
    return *slot;
  }
  void set_analytics_handle(std::shared_ptr<AnalyticsHandle> handle) { *analytics_.lock() = std::move(handle); }
  // Set by the monitor loop while it runs.
  void set_monitor_running(bool running) { monitor_running_.store(running); }

  // Cleared by the boot on a data folder other than the default one and first thing by the stop.
  std::atomic<bool>& hub_sync_enabled() { return *hub_sync_enabled_; }
  // The same switch as a share of its own, for a task that must not keep this state alive.
  std::shared_ptr<std::atomic<bool>> shared_hub_sync_enabled() const { return hub_sync_enabled_; }

  // The start of the coverage update's last run (Unix seconds; 0 before the first).
  std::atomic<int64_t>& coverage_run_stamp() { return coverage_run_stamp_; }
  // The start of the machine feed's last run (Unix seconds; 0 before the first), kept for the
  // service's life so that a monitor state reset after a failed pass does not run it again early.
  std::atomic<int64_t>& machine_feed_ran_at() { return machine_feed_ran_at_; }
  // When the hourly pruning of launch leftovers last started, kept for the service's life for the
  // same reason. Only the monitor's pass uses it, and passes never overlap.
  PruneState& launch_pruning() { return launch_pruning_; }

  // Keeps the changes of the online account service's connection apart (its refresh token, its
  // record and the organizations' service ids): held by a sync, a disconnect and the monitor's
  // check across their network calls and writes. Waiters are served in the order they asked.
  AsyncMutex& hub_lock() { return *hub_lock_; }
  std::shared_ptr<AsyncMutex> shared_hub_lock() const { return hub_lock_; }

  // The cancel signal's sending end of the Kestrelmoor Hub sign-in that waits for the browser;
  // held only for a check-and-store, an emptying or a take, never across a wait.
  Poisonable<std::optional<HubCancelSender>>& hub_sign_in_slot() { return hub_sign_in_slot_; }

  // Whether the service may use the person's own credential stores (its boot option).
  bool native_access() const { return native_access_.load(); }
  void set_native_access(bool native) { native_access_.store(native); }

  // Held by `route_migrate` and `route_pin` while they change the launch routes.
  AsyncMutex& launch_route_lock() { return launch_route_lock_; }
  // Held by a rotation of a group's capability from its new salt to its rewritten folders.
  AsyncMutex& capability_lock() { return capability_lock_; }
  // Held by each publication of the proxy's route tables from its read of the store to its last
  // table (`runtime/handlers/route_tables`), so publications never interleave.
  Mutex& route_table_lock() { return route_table_lock_; }
  // The launch route table as last read from the data folder; read again (blocking, so through
  // the bridge) after it was cleared.
  LaunchRouteChoice launch_routes();
  // Forgets the kept table: the route operations and the capability rotation call it after a change.
  void clear_launch_routes();

  // The data folder's own-sign-in switch as the service read it at start.
  bool own_sign_in_off() const { return own_sign_in_off_.load(); }
  void set_own_sign_in_off(bool off) { own_sign_in_off_.store(off); }

  // True once the monitor loop runs in this service.
  bool monitor_running() const { return monitor_running_.load(); }
  // The monitor's recent decisions, copied; none when the list's lock is poisoned.
  std::optional<std::vector<json::Value>> monitor_decisions();

  // Where the proxy records every request it forwards or refuses; the proxy keeps this pointer.
  const std::shared_ptr<PendingTallies>& pending_tallies() const { return pending_tallies_; }
  Statistics& statistics() { return *statistics_; }
  // Folds what the proxy counted into the statistics at the store clock's time once the index is
  // built, so that they are current for a reader or a save; each folder is counted under its repository's key. When there is anything
  // to fold, the root index of the store's groups is built, reading git files, unless the groups'
  // pools and folders are those of the index kept from an earlier fold; a batch's folder that the
  // index does not know is walked for this fold only. Call it on a blocking thread (the bridge).
  // Past `until` the index is left unfinished, and not kept, and the folders it does not know stay
  // as they are (the answers resolve them again). When the store cannot be read, the batch keeps
  // the folders the proxy recorded.
  void fold_proxy_tallies(std::chrono::steady_clock::time_point until = kNoDeadline);

  // The local proxy's address ("127.0.0.1:<port>") while it runs.
  std::optional<std::string> proxy_address() const;
  const std::shared_ptr<const ProxyHandle>& proxy() const { return proxy_; }

  // The limit evidence: limits in force, session bindings and the transcript scan. Empty until
  // the service start installs what "limit-evidence.json" holds.
  LimitEvidence& limit_evidence() { return *limit_evidence_; }
  // Which Claude accounts can take work and from when they are free, as the monitor last worked
  // it out.
  UsageWindows& usage_windows() { return *usage_windows_; }

  // Tells the limit evidence's reading of Claude Code's transcripts which identity the program
  // itself put in place: it counts as Claude Code's sign-in from 60 seconds after now. An absent
  // identity leaves the evidence as it was.
  void remember_recent_value(const std::optional<std::string>& account_id, int64_t now);

  Poisonable<CurrentAccountsCache>& current_accounts_cache() { return current_accounts_cache_; }
  // The Kimi Code accounts' usage the monitor keeps (runtime/state/kimi_usage_book).
  Poisonable<KimiUsageBook>& kimi_usage() { return kimi_usage_; }
  // Drops the kept current_accounts answer; one computed meanwhile is not kept either.
  void forget_current_accounts();

  std::optional<std::filesystem::path> backup_folder();
  void set_backup_folder(std::optional<std::filesystem::path> folder);
  BackupState last_backup_write();
  // Runs `f` on the backup record under its lock (never across a wait); none when the lock is
  // poisoned.
  template <class F>
  auto with_backup_state(F&& f) -> std::optional<decltype(f(std::declval<BackupState&>()))> {
    auto locked = backup_state_.lock();
    if (locked.poisoned()) return std::nullopt;
    return f(*locked);
  }
  // The holder of the backup key the service chose at start; none without backups.
  std::shared_ptr<BackupKeyStore> backup_job_handle();
  void set_backup_job_handle(std::shared_ptr<BackupKeyStore> holder);
  // What the start restored from a backup into an empty store: "file", "created_at", "restored".
  std::optional<json::Value> restored_at_start();
  void set_restored_at_start(json::Value record);

  // The provider sign-ins this service started and follows.
  SignInTables& sign_ins() { return *sign_ins_; }
  // The watchdog job that the application's start installed, refreshed or removed; the
  // `watchdog` operation applies the setting with a copy. None in a copy that is not installed.
  std::optional<WatchdogJob> watchdog_job();
  void set_watchdog_job(WatchdogJob job);

  // The desktop application's door; absent in a service that runs without the window.
  std::shared_ptr<AppDoor> app_handle();
  void set_app_handle(std::shared_ptr<AppDoor> handle);

  // The shell hook context the start filled in an installed copy; none in any other copy (which
  // changes no terminal settings) and when the slot is poisoned.
  std::optional<ShellHookContext> shell_hook_context() const;
  // The monitor's working continuity state between passes: none until a continuity step keeps
  // one, and none while its lock is broken (then a keep leaves it alone).
  std::optional<continuity::State> continuity_cache() const;
  void keep_continuity_state(continuity::State state);
  void set_shell_hook_context(ShellHookContext context);
  // The last wanted value handed to the hook's installer; none when the slot is poisoned.
  std::optional<bool> shell_hook_wanted() const;
  void set_shell_hook_wanted(bool wanted);

  // The thread of the session watch's tick: one at a time, joined by the service's stop.
  PacedThread& session_watch_thread() { return session_watch_thread_; }
  // What the monitor's agent-home upkeep keeps between passes.
  AgentHomeState& agent_homes() { return *agent_homes_; }
  // The gate of the fallback walks.
  WalkGate& walk_gate() { return walk_gate_; }
  // The operation runner, as the service start installs it; none before (tools, and tests that
  // install their own).
  NestedOperationRunner nested_runner() const { return nested_runner_.load(); }
  void set_nested_runner(NestedOperationRunner runner) { nested_runner_.store(runner); }

  // The project change counter, first sightings, folder scan and vanished-folder watch.
  ProjectWatchState& project_watch() { return *project_watch_; }
  uint64_t project_changes() const { return project_watch_->project_changes.load(); }

 private:
  std::shared_ptr<AccountStore> store_;
  std::filesystem::path data_dir_;
  const StartFacts start_facts_;
  const int64_t started_at_;
  const std::chrono::steady_clock::time_point started_steady_;
  std::shared_ptr<const ProxyHandle> proxy_;
  AsyncMutex paid_start_lock_;
  AsyncMutex operation_lock_;
  const std::shared_ptr<AsyncMutex> hub_lock_ = std::make_shared<AsyncMutex>();
  AsyncMutex launch_route_lock_;
  AsyncMutex capability_lock_;
  Mutex route_table_lock_;
  Poisonable<std::optional<LaunchRouteChoice>> launch_routes_;
  StepLock step_lock_;
  BalancingSlots balancing_;
  mutable Mutex usage_mutex_;
  std::shared_ptr<UsageGate> usage_gate_ GUARDED_BY(usage_mutex_);
  std::shared_ptr<HttpClient> usage_client_ GUARDED_BY(usage_mutex_);
  std::shared_ptr<SeenCredentials> seen_credentials_ = std::make_shared<SeenCredentials>();
  std::shared_ptr<OpenRouterModelCache> openrouter_models_ = std::make_shared<OpenRouterModelCache>();
  std::shared_ptr<RenewalContext> renewal_ = std::make_shared<RenewalContext>(seen_credentials_);
  std::atomic<bool> claude_swap_flag_{false};
  Poisonable<std::map<std::string, int64_t>> rotation_failures_;
  Poisonable<std::shared_ptr<AnalyticsHandle>> analytics_;
  Poisonable<std::map<std::string, std::string>> rotation_outcomes_;
  const std::shared_ptr<std::atomic<bool>> hub_sync_enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int64_t> coverage_run_stamp_{0};
  std::atomic<int64_t> machine_feed_ran_at_{0};
  PruneState launch_pruning_;
  Poisonable<std::optional<HubCancelSender>> hub_sign_in_slot_;
  std::atomic<bool> monitor_running_{false};
  std::atomic<bool> own_sign_in_off_{false};
  std::atomic<bool> native_access_{true};
  Poisonable<std::vector<json::Value>> decisions_;
  std::unique_ptr<LimitEvidence> limit_evidence_ = std::make_unique<LimitEvidence>();
  std::unique_ptr<UsageWindows> usage_windows_ = std::make_unique<UsageWindows>();
  Poisonable<CurrentAccountsCache> current_accounts_cache_;
  Poisonable<KimiUsageBook> kimi_usage_;
  Poisonable<std::optional<std::filesystem::path>> backup_folder_;
  Poisonable<BackupState> backup_state_;
  Poisonable<std::shared_ptr<BackupKeyStore>> backup_key_store_;
  Poisonable<std::optional<json::Value>> restored_at_start_;
  Poisonable<std::shared_ptr<AppDoor>> app_handle_;
  mutable Poisonable<std::optional<ShellHookContext>> shell_hook_context_;
  mutable Poisonable<std::optional<continuity::State>> continuity_cache_;
  mutable Poisonable<bool> shell_hook_wanted_;
  std::unique_ptr<SignInTables> sign_ins_ = std::make_unique<SignInTables>();
  Poisonable<std::optional<WatchdogJob>> watchdog_job_;
  std::unique_ptr<AgentHomeState> agent_homes_ = std::make_unique<AgentHomeState>();
  std::unique_ptr<ProjectWatchState> project_watch_ = std::make_unique<ProjectWatchState>();
  WalkGate walk_gate_;
  std::atomic<NestedOperationRunner> nested_runner_{nullptr};
  std::shared_ptr<PendingTallies> pending_tallies_;  // the proxy's own when a proxy runs
  std::unique_ptr<Statistics> statistics_;
  // Last: joined first when the state goes, while everything its job may touch still stands.
  PacedThread session_watch_thread_;
};

}  // namespace lanternwick
