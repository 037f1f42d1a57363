#include "runtime/service/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>

#include "core/store/account_store.h"
#include "core/files/data_folder.h"
#include "core/log/event_log.h"
#include "core/statistics/statistics_file.h"
#include "async/blocking.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "runtime/operations/cli_launch_stamp.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"
#include "runtime/state/open_hours.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/service/backup_boot.h"
#include "runtime/control/owner_run.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/operations/operator_words.h"
#include "core/external/item_size.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/request_context.h"
#include "async/task_context.h"
#include "platform/process_facts.h"
#include "proxy/proxy_server.h"
#include "runtime/service/proxy_start.h"
#include "runtime/service/codex_route_sync.h"
#include "runtime/monitor/account_renewal.h"
#include "runtime/monitor/monitor_loop.h"
#include "platform/user_folders.h"
#include "platform/child_processes.h"
#include "platform/sized_thread.h"
#include "core/programs/login_path.h"
#include "runtime/handlers/login_handlers.h"
#include "core/sessions/process_listing.h"
#include "runtime/sessions/boot_resume.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/service/ssh_serve.h"
#include "runtime/service/boot_housekeeping.h"

namespace lanternwick {
namespace {

Task<Result<json::Value>> run_control_operation(Operation operation, std::shared_ptr<RuntimeState> runtime,
                                                std::shared_ptr<RequestMeasurements> measurements) {
  TaskContext context;
  context.put(std::move(measurements));
  co_return co_await run_window_operation(std::move(operation), std::move(runtime), context);
}

ControlReader operation_reader(std::shared_ptr<RuntimeState> runtime) {
  return [runtime](std::string_view body) -> std::optional<ControlRequest> {
    auto parsed = parse_operation(body);
    if (!parsed.ok()) return std::nullopt;
    // What comes over the control channel was started by the command-line tool or another local
    // client, whatever it claims.
    auto operation = std::make_optional(stamp_cli_launch(std::move(*parsed)));
    ControlRequest request;
    request.name = std::string(operation_name(*operation));
    request.is_read = is_read_operation(*operation);
    request.scope_refusal = operator_words_scope(*operation);
    request.run = [runtime, operation = std::move(*operation)](std::shared_ptr<RequestMeasurements> measurements) {
      return run_control_operation(operation, runtime, std::move(measurements));
    };
    return request;
  };
}

// A command the restricted ssh entry hands on: {"sender_key", "pool", "line", "input"}; the
// sender's proof inside the line is checked here, by the owner, before anything runs.
ControlReader serve_reader(std::shared_ptr<RuntimeState> runtime) {
  return [runtime](std::string_view body) -> std::optional<ControlRequest> {
    std::optional<ServeRequest> served = read_serve_request(body);
    if (!served) return std::nullopt;
    ControlRequest request;
    request.name = "ssh_serve";
    request.run = [runtime, served = std::move(*served)](std::shared_ptr<RequestMeasurements>) {
      return run_served_request(served, runtime->data_dir(), runtime, runtime->store()->clock());
    };
    return request;
  };
}

// Asks the login shell for its PATH once, aside from the boot, and logs how that went. The stop
// waits for it (the shell is killed after 2 s), so nothing of it outlives the service.
std::shared_ptr<SizedThread> start_login_path_capture() {
  auto started = SizedThread::start(kOwnThreadStackSize, [] {
    const auto began = std::chrono::steady_clock::now();
    const std::optional<std::vector<std::string>> folders = capture_login_path();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    log_event("login_path", {{"source", folders ? "shell" : "fallback"},
                             {"dirs", static_cast<int64_t>(folders ? folders->size() : 0)},
                             {"millis", static_cast<int64_t>(millis)}});
  }, "login-path");
  if (!started.ok()) return nullptr;
  return std::make_shared<SizedThread>(std::move(*started));
}

// The start's chores on the blocking pool; `finished` opens when they end, however they end.
Task<void> run_housekeeping(std::shared_ptr<RuntimeState> runtime, std::shared_ptr<AsyncGate> finished) {
  struct OpenAtEnd {
    AsyncGate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{*finished};
  // A named job: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
  auto job = [runtime] { boot_state_housekeeping(*runtime); };
  co_await spawn_blocking(std::move(job));
}

// `lock` once it is free, or none when `deadline` passes first (the wait then leaves its queue).
Task<std::optional<AsyncMutex::Guard>> lock_before(AsyncMutex& lock, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (std::optional<AsyncMutex::Guard> free = lock.try_lock()) co_return free;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  Task<AsyncMutex::Guard> locked = lock.lock();
  Task<void> timed_out = timer.async_wait(boost::asio::use_awaitable);
  std::variant<AsyncMutex::Guard, std::monostate> first = co_await (std::move(locked) || std::move(timed_out));
  if (auto* held = std::get_if<AsyncMutex::Guard>(&first)) co_return std::move(*held);
  co_return std::nullopt;
}

}  // namespace

Task<Result<ServiceHandle>> boot_service(std::filesystem::path data_dir, std::shared_ptr<CredentialStorage> storage,
                                         ServiceOptions options) {
  // A write to a pipe or socket whose reader is gone (a sign-in program that ended) fails with
  // an error instead of ending the service.
  platform::ignore_broken_pipes();
  // The session counting learns the protected sessions from here on; once per process.
  install_protected_sessions_hook(&protected_sessions_hook);
  const bool store_was_missing = run_blocking([&] { return store_file_missing(data_dir); });
  // The sign-in store's choice this process starts with and the application copy that runs.
  StartFacts start;
  run_blocking([&] {
    if (auto vault = read_vault_choice(data_dir); vault.ok()) start.vault = *vault;
    start.owner_copy = running_app_bundle();
  });
  log_event("vault_kind", {{"kind", start.vault == StoreKind::file ? "file" : "native"}});

  // Named values: a temporary argument of a coroutine call inside co_await is destroyed twice by
  // GCC 12.
  ProxyCells cells;
  ProxyStartOptions proxy_options;
  proxy_options.clock = options.clock;
  auto started = co_await start_proxy_and_migrate(data_dir, std::move(storage), cells, proxy_options, start);
  if (!started.ok()) co_return started.error();
  std::shared_ptr<RuntimeState> runtime = std::move(*started);
  const std::shared_ptr<const ProxyHandle> proxy = runtime->proxy();
  runtime->set_native_access(options.native_access);

  const IoExecutor executor = co_await boost::asio::this_coro::executor;
  ControlReader reader = options.reader_override ? *options.reader_override : operation_reader(runtime);
  ControlServerOptions control_options = options.control;
  if (!control_options.serve_reader) control_options.serve_reader = serve_reader(runtime);
  auto control = run_blocking([&] {
    return start_control_server(executor, data_dir.string(), std::move(reader), control_options);
  });
  if (!control.ok()) {
    co_await stop_proxy_server(*proxy, kProxyRestartStop);
    co_return control.error();
  }
  // The default data folder as named: a link to it is another folder for the boot.
  const bool default_folder = data_dir.is_absolute() && names_default_data_dir(data_dir.string());
  // The account service's check is for the default data folder: a service that may reach the
  // person's own sign-ins on any other folder has it switched off. Backups belong to an ordinary
  // run of the default folder.
  if (!default_folder && options.native_access) runtime->hub_sync_enabled().store(false);
  if (default_folder && options.persistent) run_blocking([&] { start_backups(*runtime, store_was_missing); });
  // The sign-ins a restart interrupted, taken back into the pending table this start made empty.
  const size_t adopted = run_blocking([&] { return adopt_sign_ins(sign_in_context(*runtime)); });
  if (adopted > 0) log_event("login_adopted", {{"count", adopted}});
  // A PATH captured at an earlier start of this process holds for good: no thread to find it again.
  std::shared_ptr<SizedThread> login_path =
      options.persistent && !login_path_captured() ? start_login_path_capture() : nullptr;
  // The start's chores run beside the service; the stop waits for them within its budget.
  std::shared_ptr<AsyncGate> housekeeping_finished;
  if (options.persistent) {
    housekeeping_finished = std::make_shared<AsyncGate>(false);
    boost::asio::co_spawn(executor, run_housekeeping(runtime, housekeeping_finished), boost::asio::detached);
  }
  // How the previous run of the default data folder ended, then this run's own record.
  if (default_folder && options.persistent) run_blocking([&] { begin_owner_run(data_dir); });
  run_blocking([&] { trim_keychain_too_large(data_dir, kLanternwickVersion); });

  // The monitor starts once the control server answers: its first pass runs at once. The steps of
  // its fallback walks run their operations through the runner.
  runtime->set_nested_runner(&run_operation);
  auto monitor_watch = std::make_shared<WatchValue<bool>>(false);
  WatchSender<bool> monitor_stop(monitor_watch);
  auto monitor_finished = std::make_shared<AsyncGate>(false);
  MonitorOptions monitor_options;
  monitor_options.native_access = options.native_access;
#ifdef LANTERNWICK_TEST_HOOKS
  monitor_options.interval = monitor_interval(platform::process_env(kMonitorIntervalVariable));
#endif
  const std::weak_ptr<RuntimeState> monitored = runtime;
  CancellableTask monitor =
      CancellableTask::spawn(executor, monitor_loop(monitor_watch, monitored, monitor_finished, monitor_options));

  log_event("owner_started", {{"pid", static_cast<int64_t>(platform::current_process_id())},
                              {"proxy_port", static_cast<int64_t>(proxy->port())},
                              {"version", kLanternwickVersion}});
  co_return ServiceHandle{std::move(runtime),        *control,
                         (*control)->descriptor_path(), std::move(monitor_stop),
                         std::move(monitor_finished),  std::move(monitor),
                         std::move(login_path),        std::move(housekeeping_finished)};
}

namespace {

// The failed start in the log: the boot's own message, and the system's words when the data
// folder takes no write (a full disk among them).
void log_failed_start(const std::filesystem::path& data_dir, const Error& failure) {
  std::vector<EventField> fields{{"reason", failure.message}};
  if (auto cause = probe_folder_write(data_dir)) fields.emplace_back("error", cause->error);
  log_event("owner_start_failed", fields);
}

}  // namespace

Task<Result<ServiceHandle>> start_account_service(std::filesystem::path data_dir, ServiceOptions options) {
  // The running service is the one process that may let the native store ask for an unlock.
  auto storage = run_blocking([&] { return open_signin_store(data_dir); });
  if (!storage.ok()) {
    run_blocking([&] { log_failed_start(data_dir, storage.error()); });
    co_return Error{service_message::kCouldNotStart};
  }
  auto handle = co_await boot_service(data_dir, std::move(*storage), std::move(options));
  if (handle.ok()) co_return handle;
  run_blocking([&] { log_failed_start(data_dir, handle.error()); });
  if (handle.code() == kAnotherOwnerCode) co_return Error{service_message::kInUse};
  co_return Error{service_message::kCouldNotStart};
}

Task<bool> stop_account_service(ServiceHandle handle, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + budget;
  bool drained = true;
  handle.runtime->hub_sync_enabled().store(false);

  // The monitor first: no pass starts after this, and the one running ends at its next stop check;
  // a pass still running when the time is up is cancelled.
  handle.monitor_stop.send(true);
  if (handle.monitor_finished) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (!co_await handle.monitor_finished->wait_open(left)) {
      handle.monitor.cancel();
      drained = false;
    }
  }

  // From here on no client finds a descriptor; requests in flight get what is left of the budget,
  // and what still runs after it is abandoned (each commit of the store stays whole).
  run_blocking([&] {
    std::error_code ignored;
    std::filesystem::remove(handle.control_path, ignored);
  });
  if (handle.control) {
    if (!co_await handle.control->stop(deadline)) drained = false;
  }

  // The spend gate is held to the end of the saving: no paid start passes its spend check while
  // the stop flushes. A gate that stays held past the budget leaves the renewals to the process end.
  std::optional<AsyncMutex::Guard> spend_gate = co_await lock_before(handle.runtime->paid_start_lock(), deadline);
  if (!spend_gate) drained = false;

  // Sign-in renewals in flight finish within the budget, and renewed sign-ins not yet stored for
  // every account holding their spent token are stored now: after the stop nobody would.
  const std::shared_ptr<RenewalContext>& renewal = handle.runtime->renewal();
  if (spend_gate) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (renewal->refreshes_in_flight() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        drained = false;
        break;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    run_blocking([&] {
      store_waiting_renewals(renewal_services(*handle.runtime));
    });
  }

  if (const auto& proxy = handle.runtime->proxy()) {
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    if (!co_await stop_proxy_server(*proxy, left)) drained = false;
  }
  // With the proxy gone, Codex must not be left pointing at it.
  run_blocking([&] { codex_route_outcome(*handle.runtime, false, process_event_log()); });

  // What the proxy counted up to here is saved whatever the time since the last save. An
  // operation abandoned above may still hold the store's write lock; the last save waits for it
  // only with what is left of the budget, and is skipped (not drained) when the lock stays out of
  // reach. A save that fails otherwise is ignored.
  run_blocking([&] {
    const int64_t now = handle.runtime->store()->clock().unix_now_secs();
    handle.runtime->fold_proxy_tallies(deadline);
    flush_statistics(handle.runtime->statistics(), handle.runtime->data_dir(), now, /*force=*/true);
    save_open_hours(process_event_log(), handle.runtime->data_dir());
    const auto remaining = std::max(deadline - std::chrono::steady_clock::now(),
                                    std::chrono::steady_clock::duration::zero());
    auto saved = rewrite_store(*handle.runtime->store(), remaining);
    if (!saved.ok() && saved.error().code == kStoreBusyCode) drained = false;
  });
  spend_gate.reset();

  if (handle.housekeeping_finished) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (!co_await handle.housekeeping_finished->wait_open(left)) drained = false;
  }
  if (handle.login_path && handle.login_path->joinable()) run_blocking([&] { handle.login_path->join(); });
  // A session watch tick still running finishes its writes before the stop is marked clean.
  run_blocking([&] { handle.runtime->session_watch_thread().join(); });
  // With no tick left to rewrite it, the ledger of this boot's sessions says when the service stopped.
  run_blocking([&] {
    const int64_t now = std::max<int64_t>(handle.runtime->store()->clock().unix_now_secs(), 0);
    mark_boot_live_stopped(handle.runtime->data_dir(), machine_boot_time(), now);
  });

  run_blocking([] { mark_owner_run_clean(); });
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log_event("owner_stopped", {{"outcome", drained ? "drained" : "abandoned"}, {"millis", static_cast<int64_t>(millis.count())}});
  co_return drained;
}

}  // namespace lanternwick
