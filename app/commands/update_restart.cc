// The restart into a held update: the relaunch helper, the restart marker and the waiter that
// restarts a quiet application by itself (the `Updates` members declared in updates.h).
#include "app/commands/updates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/update_files.h"
#include "async/blocking.h"
#include "core/log/event_log.h"
#include "core/programs/installed_copy.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using update_files::can_write_beside;
using update_files::kRestartSpacing;
using update_files::parse_marker;
using update_files::read_small_file;
using update_files::restart_held_until;

std::optional<int64_t> Updates::read_restart_marker() const {
  if (!options_.data_folder) return std::nullopt;
  // Read whole: white space around the number, however much, still reads as the marker.
  auto text = read_small_file(*options_.data_folder / "update-restarted-at", UINT64_MAX);
  if (!text) return std::nullopt;
  return parse_marker(*text);
}

std::vector<std::string> relaunch_helper_arguments(const fs::path& program, int32_t pid, bool background) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "pid=$1; shift; n=0; while kill -0 \"$pid\" 2>/dev/null && [ $n -lt 300 ]; do sleep 0.2; n=$((n+1)); "
      "done; exec \"$@\"",
      "lanternwick-relaunch", std::to_string(pid), program.string()};
  if (background) argv.push_back("--background");
  return argv;
}

fs::path Updates::installed_program() const {
  return options_.copy_folder ? *options_.copy_folder / kAppFolderName : fs::path();
}

Task<Result<json::Value>> Updates::restart_into_update(RestartLaunch launch) {
  if (options_.unavailable) co_return Error{options_.unavailable->reason};
  AsyncMutex::Guard swap = co_await update_lock_.lock();
  std::optional<Held> held;
  {
    MutexLock lock(mutex_);
    held = held_;
  }
  const std::optional<std::string> on_disk =
      options_.copy_folder ? run_blocking([&] { return bundle_version(*options_.copy_folder); }) : std::nullopt;
  if (!held) {
    if (!on_disk || !version_is_newer(options_.current, *on_disk)) co_return Error{kNoUpdateReady};
    log_event("update_restart_source", {{"source", "on_disk"}});
  } else if (held->bytes) {
    const UpdateBundle bundle{held->manifest.version, *held->bytes, held->manifest.signature};
    // An install that throws is answered as a failed one, with nothing more tried.
    bool threw = false;
    auto installed = run_blocking([&]() -> Status {
      try {
        return install_bundle(bundle);
      } catch (...) {
        threw = true;
        return Error{kInstallFailed};
      }
    });
    if (threw) co_return Error{kInstallFailed};
    if (!installed.ok()) {
      const bool writable = options_.copy_folder && run_blocking([&] { return can_write_beside(*options_.copy_folder); });
      if (options_.copy_folder && !writable) {
        log_event("update_restart", {{"outcome", "refused"}});
        co_return Error{kUpdateNeedsAdministrator};
      }
      log_event("update_restart", {{"outcome", "install_failed"}});
      co_return Error{kInstallFailed};
    }
    MutexLock lock(mutex_);
    if (held_) held_->bytes.reset();
  }
  {
    MutexLock lock(mutex_);
    launch_ = launch;
    helper_started_ = false;
  }
  swap.release();
  const bool background = launch == RestartLaunch::background;
  const auto arguments = relaunch_helper_arguments(installed_program(), platform::current_process_id(), background);
  const bool started = options_.start_helper && options_.start_helper(arguments).ok();
  if (started) {
    MutexLock lock(mutex_);
    if (launch_ != RestartLaunch::none) helper_started_ = true;
  }
  log_event("update_relaunch_helper", {{"outcome", started ? "started" : "failed"}});
  log_event("update_restart", {{"launch", background ? "background" : "ordinary"}});
  json::Value status = status_object();
  if (options_.exit_for_update) options_.exit_for_update();
  co_return status;
}

Task<Result<json::Value>> Updates::restart_answering_failure(RestartLaunch launch) {
  try {
    co_return co_await restart_into_update(launch);
  } catch (...) {
  }
  co_return Error{kInstallFailed};
}

void Updates::write_restart_marker(int64_t seconds) const {
  if (!options_.data_folder) return;
  const std::string path = (*options_.data_folder / "update-restarted-at").string();
  (void)run_blocking([&] {
    auto fd = platform::open_file(path, {.access = platform::Access::write, .create = true, .truncate = true, .mode = 0666});
    return fd.ok() && platform::write_all(fd->get(), std::to_string(seconds)).ok();
  });
}

WaiterStep Updates::waiter_look(RestartWaiter& waiter, int64_t now, const QuietFacts& facts) {
  const std::optional<std::string> on_disk =
      options_.copy_folder ? run_blocking([&] { return bundle_version(*options_.copy_folder); }) : std::nullopt;
  bool installed = false;
  bool checking = false;
  bool urgent = false;
  {
    MutexLock lock(mutex_);
    if (launch_ != RestartLaunch::none || !held_) return WaiterStep::end;
    if (held_->bytes && on_disk && version_is_newer(options_.current, *on_disk)) {
      held_->bytes.reset();
      log_event("update_install", {{"outcome", "bundle_newer"}});
    }
    installed = !held_->bytes;
    checking = rechecking_;
    urgent = held_->manifest.urgent;
  }
  std::optional<int64_t> marker = read_restart_marker();
  if (marker && *marker > now) {
    if (!waiter.corrected_marker) {
      write_restart_marker(now);
      waiter.corrected_marker = now;
    }
    marker = waiter.corrected_marker;
  }
  const std::optional<int64_t> held_until = marker && !urgent ? restart_held_until(*marker, now) : std::nullopt;
  const int64_t spacing = held_until ? *held_until - now : 0;

  std::optional<std::string> service_reason;
  if (!facts.service) {
    service_reason = "owner_unavailable";
  } else if (facts.free_slots < kServiceRequestSlots) {
    service_reason = "request_in_flight";
  } else if (now - facts.last_request_at < 120) {
    service_reason = "request_recent";
  } else if (facts.sign_in_waiting) {
    service_reason = "sign_in_waiting";
  }
  if (facts.window_visible && facts.window_focused) last_active_.store(now);
  const bool quiet = !facts.window_visible || (!facts.window_focused && now - last_active_.load() >= 1800);

  std::optional<std::string> reason;
  if (!auto_update_enabled()) reason = "updates_off";
  else if (!installed) reason = "needs_person";
  else if (spacing > 0) reason = "cooldown";
  else if (!quiet) reason = "window_visible";
  else if (checking) reason = "checking";
  else reason = service_reason;

  if (reason && (!waiter.waiting_logged_at || now - *waiter.waiting_logged_at >= 3600)) {
    log_event("update_waiting", {{"reason", *reason}});
    waiter.waiting_logged_at = now;
  }
  int64_t due = waiter.started_at;
  if (marker && !urgent) due = std::max(due, std::min(*marker, now) + kRestartSpacing);
  if (spacing == 0 && reason && now - due >= 1800 && (*reason == "request_recent" || *reason == "request_in_flight")) {
    write_restart_marker(now);
    return WaiterStep::drain;
  }
  const bool ready = !reason;
  const bool both = ready && waiter.ready_before;
  waiter.ready_before = ready;
  if (!both) return WaiterStep::wait;
  write_restart_marker(now);
  log_event("update_restart", {{"outcome", "idle"}});
  return WaiterStep::restart;
}

Task<void> Updates::wait_for_quiet() {
  RestartWaiter waiter;
  waiter.started_at = clock().unix_now_secs();
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor, std::chrono::seconds(300));
    co_await timer.async_wait(asio::use_awaitable);
    QuietFacts facts = options_.quiet_facts ? co_await options_.quiet_facts() : QuietFacts{};
    const WaiterStep step = waiter_look(waiter, clock().unix_now_secs(), facts);
    if (step == WaiterStep::wait) continue;
    if (step == WaiterStep::drain) {
      if (!facts.service) break;
      if (options_.set_draining) options_.set_draining(true);
      const auto began = std::chrono::steady_clock::now();
      while (facts.free_slots < kServiceRequestSlots && std::chrono::steady_clock::now() - began < std::chrono::seconds(90)) {
        asio::steady_timer second(executor, std::chrono::seconds(1));
        co_await second.async_wait(asio::use_awaitable);
        facts = co_await options_.quiet_facts();
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log_event("update_restart", {{"outcome", "drained"},
                                   {"in_flight", static_cast<int64_t>(kServiceRequestSlots - facts.free_slots)},
                                   {"millis", static_cast<int64_t>(waited.count())}});
      auto restarted = co_await restart_into_update(RestartLaunch::background);
      if (!restarted.ok()) {
        if (options_.set_draining) options_.set_draining(false);
        log_event("update_restart", {{"outcome", "refused"}});
      }
      break;
    }
    if (step == WaiterStep::restart) {
      if (!(co_await restart_into_update(RestartLaunch::background)).ok()) {
        log_event("update_restart", {{"outcome", "refused"}});
      }
    }
    break;
  }
  MutexLock lock(mutex_);
  waiter_running_ = false;
}

void Updates::start_waiter(const IoExecutor& executor) {
  {
    MutexLock lock(mutex_);
    if (waiter_running_) return;
    waiter_running_ = true;
  }
  asio::co_spawn(executor, wait_for_quiet(), asio::detached);
}

std::optional<RestartAtEnd> Updates::end_of_run() {
  RestartLaunch launch;
  bool started;
  {
    MutexLock lock(mutex_);
    launch = launch_;
    started = helper_started_;
    launch_ = RestartLaunch::none;
    held_.reset();
  }
  if (launch == RestartLaunch::none) return std::nullopt;
  if (started) {
    log_event("update_restart", {{"outcome", "exiting"}});
    return RestartAtEnd{};
  }
  std::vector<std::string> argv = {installed_program().string()};
  if (launch == RestartLaunch::background) argv.push_back("--background");
  return RestartAtEnd{std::move(argv)};
}

}  // namespace lanternwick
