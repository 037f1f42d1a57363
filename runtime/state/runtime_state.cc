#include "runtime/state/runtime_state.h"

#include "base/saturating.h"
#include "core/statistics/statistics_flush.h"

namespace lanternwick {

RuntimeState::RuntimeState(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                           std::unique_ptr<Statistics> statistics,
                           std::shared_ptr<const ProxyHandle> proxy, StartFacts start)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      start_facts_(std::move(start)),
      started_at_(store_ ? store_->clock().unix_now_secs() : system_clock().unix_now_secs()),
      started_steady_(store_ ? store_->clock().steady_now() : system_clock().steady_now()),
      proxy_(std::move(proxy)),
      pending_tallies_(proxy_ ? proxy_->tallies() : std::make_shared<PendingTallies>()),
      statistics_(statistics ? std::move(statistics) : std::make_unique<Statistics>()) {
  MutexLock lock(usage_mutex_);
  usage_gate_ = std::make_shared<UsageGate>();
}

std::shared_ptr<UsageGate> RuntimeState::usage_gate() const {
  MutexLock lock(usage_mutex_);
  return usage_gate_;
}

void RuntimeState::set_usage_gate(std::shared_ptr<UsageGate> gate) {
  MutexLock lock(usage_mutex_);
  usage_gate_ = std::move(gate);
}

std::shared_ptr<HttpClient> RuntimeState::usage_client() {
  MutexLock lock(usage_mutex_);
  if (!usage_client_) {
    // Each check opens its own connection: none is kept for the next one.
    HttpClientOptions options;
    options.pool_per_origin = 0;
    auto made = HttpClient::create(options);
    if (made.ok()) usage_client_ = *made;
  }
  return usage_client_;
}

void RuntimeState::fold_proxy_tallies(std::chrono::steady_clock::time_point until) {
  flush_proxy_tallies(*pending_tallies_, *statistics_, [&](const std::vector<std::string>& folders) {
    auto snapshot = read_store(*store_);
    if (!snapshot.ok()) return std::shared_ptr<const RootIndex>();
    // Every group is discovered afresh at each fold, so a folder that gained a remote since the
    // last one counts under its remote from now on.
    std::shared_ptr<const RootIndex> roots =
        std::make_shared<const RootIndex>(collect_project_roots((*snapshot)->projects, until));
    std::vector<std::string> unknown;
    for (const std::string& f : folders) {
      if (!f.empty() && !roots->folder_aliases.contains(f)) unknown.push_back(f);
    }
    if (unknown.empty()) return roots;
    auto walked = std::make_shared<RootIndex>(*roots);
    walk_project_roots(*walked, unknown, until);
    return std::shared_ptr<const RootIndex>(std::move(walked));
  }, store_ ? store_->clock() : system_clock());
}

LaunchRouteChoice RuntimeState::launch_routes() {
  {
    auto locked = launch_routes_.lock();
    if (!locked.poisoned() && *locked) return **locked;
  }
  // Read without the lock: a file read is no copy.
  LaunchRouteChoice choice = load_launch_routes(data_dir_);
  auto locked = launch_routes_.lock();
  if (!locked.poisoned()) *locked = choice;
  return choice;
}

void RuntimeState::clear_launch_routes() {
  auto locked = launch_routes_.lock();
  if (!locked.poisoned()) locked->reset();
}

std::optional<std::vector<json::Value>> RuntimeState::monitor_decisions() {
  auto locked = decisions_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

bool RuntimeState::set_monitor_decisions(std::vector<json::Value> decisions) {
  auto locked = decisions_.lock();
  if (locked.poisoned()) return false;
  *locked = std::move(decisions);
  return true;
}

std::optional<std::string> RuntimeState::proxy_address() const {
  if (!proxy_ || !proxy_->running()) return std::nullopt;
  return proxy_->address();
}

void RuntimeState::remember_recent_value(const std::optional<std::string>& account_id, int64_t now) {
  if (!account_id) return;
  auto locked = limit_evidence_->own_sign_in.lock();
  if (locked.poisoned()) return;
  *locked = OwnSignInStart{*account_id, saturating_add(now, 60)};
}

void RuntimeState::forget_current_accounts() {
  auto locked = current_accounts_cache_.lock();
  if (locked.poisoned()) return;
  locked->generation += 1;
  locked->answer.reset();
}

std::optional<std::filesystem::path> RuntimeState::backup_folder() {
  auto locked = backup_folder_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

void RuntimeState::set_backup_folder(std::optional<std::filesystem::path> folder) {
  *backup_folder_.lock() = std::move(folder);
}

BackupState RuntimeState::last_backup_write() {
  auto locked = backup_state_.lock();
  if (locked.poisoned()) return {};
  return *locked;
}

std::shared_ptr<BackupKeyStore> RuntimeState::backup_job_handle() {
  auto locked = backup_key_store_.lock();
  if (locked.poisoned()) return nullptr;
  return *locked;
}

void RuntimeState::set_backup_job_handle(std::shared_ptr<BackupKeyStore> holder) {
  *backup_key_store_.lock() = std::move(holder);
}

std::optional<json::Value> RuntimeState::restored_at_start() {
  auto locked = restored_at_start_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

void RuntimeState::set_restored_at_start(json::Value record) { *restored_at_start_.lock() = std::move(record); }

std::shared_ptr<AppDoor> RuntimeState::app_handle() {
  auto locked = app_handle_.lock();
  if (locked.poisoned()) return nullptr;
  return *locked;
}

void RuntimeState::set_app_handle(std::shared_ptr<AppDoor> handle) { *app_handle_.lock() = std::move(handle); }

std::optional<continuity::State> RuntimeState::continuity_cache() const {
  auto locked = continuity_cache_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

void RuntimeState::keep_continuity_state(continuity::State state) {
  auto locked = continuity_cache_.lock();
  if (!locked.poisoned()) *locked = std::move(state);
}

std::optional<ShellHookContext> RuntimeState::shell_hook_context() const {
  auto locked = shell_hook_context_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

void RuntimeState::set_shell_hook_context(ShellHookContext context) {
  *shell_hook_context_.lock() = std::move(context);
}

std::optional<bool> RuntimeState::shell_hook_wanted() const {
  auto locked = shell_hook_wanted_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

void RuntimeState::set_shell_hook_wanted(bool wanted) {
  auto locked = shell_hook_wanted_.lock();
  if (!locked.poisoned()) *locked = wanted;
}

std::optional<WatchdogJob> RuntimeState::watchdog_job() {
  auto locked = watchdog_job_.lock();
  if (locked.poisoned()) return std::nullopt;
  return *locked;
}

void RuntimeState::set_watchdog_job(WatchdogJob job) { *watchdog_job_.lock() = std::move(job); }

}  // namespace lanternwick
