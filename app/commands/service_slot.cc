#include "app/commands/service_slot.h"

#include "async/blocking.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "core/files/shell_map_file.h"
#include "core/files/data_folder.h"
#include "core/shell/hook_switch.h"
#include "core/store/account_store.h"
#include "app/shell/watchdog_start.h"
#include "runtime/handlers/shell_hook_handlers.h"
#include "runtime/handlers/window_run.h"

namespace lanternwick {
namespace {

Task<Result<ServiceHandle>> boot_on(std::filesystem::path folder, bool smoke) {
  std::shared_ptr<CredentialStorage> storage;
  if (smoke) {
    storage = std::make_shared<MemoryCredentialStorage>();
  } else {
    auto opened = run_blocking([&] { return open_signin_store(folder); });
    if (!opened.ok()) co_return Error{service_message::kCouldNotStart};
    storage = std::move(*opened);
  }
  ServiceOptions options;
  options.persistent = !smoke;
  // A smoke test's service reads none of the person's own sign-ins, agent homes or folders.
  options.native_access = !smoke;
  co_return co_await boot_service(std::move(folder), std::move(storage), std::move(options));
}

// An installed application on the default data folder applies the terminal hook as the folder
// map wants it, then installs, refreshes or removes its watchdog job; any other copy does neither.
void look_after_installed_copy(RuntimeState& runtime, const std::filesystem::path& folder,
                               const ServiceSlot::Options& options) {
  if (auto context = installed_app_shell_hook_context(folder, options.executable, options.env)) {
    runtime.set_shell_hook_context(std::move(*context));
    apply_shell_hooks(runtime, run_blocking([&] { return map_wants_hooks(folder); }));
  }
  run_blocking([&] {
    (void)refresh_watchdog_job_at_start(runtime, folder, options.executable, options.env, options.runner);
  });
}

}  // namespace

ServiceSlot::ServiceSlot(Options options) : options_(std::move(options)) {}

Result<std::filesystem::path> ServiceSlot::resolve_data_folder() const {
  if (options_.data_folder) return *options_.data_folder;
  return default_data_dir();
}

Task<Result<std::shared_ptr<RuntimeState>>> ServiceSlot::ensure_account_service() {
  auto guard = co_await lock_.lock();
  if (service_) co_return service_->runtime;
  if (taken_) co_return Error{service_message::kCouldNotStart};
  auto folder = resolve_data_folder();
  if (!folder.ok()) co_return folder.error();
  Result<ServiceHandle> started = Error{service_message::kCouldNotStart};
  if (options_.starter) {
    started = co_await options_.starter(*folder);
  } else {
    started = co_await boot_on(*folder, options_.smoke);
  }
  if (!started.ok()) {
    // The boot's own message stays here: the person is told only which of the two cases it was.
    if (started.code() == kAnotherOwnerCode) co_return Error{service_message::kInUse};
    co_return Error{service_message::kCouldNotStart};
  }
  service_ = std::move(*started);
  const std::shared_ptr<RuntimeState> runtime = service_->runtime;
  // This process has its service now: its window-run entry (and those of dead processes) goes.
  if (!options_.smoke) run_blocking([&] { drop_this_window_run(*folder); });
  if (options_.door) runtime->set_app_handle(options_.door);
  if (!options_.smoke) look_after_installed_copy(*runtime, *folder, options_);
  co_return runtime;
}

Task<std::shared_ptr<RuntimeState>> ServiceSlot::running_service() {
  auto guard = co_await lock_.lock();
  co_return service_ ? service_->runtime : nullptr;
}

Task<std::optional<ServiceHandle>> ServiceSlot::take_running_service() {
  auto guard = co_await lock_.lock();
  taken_ = true;
  std::optional<ServiceHandle> taken = std::move(service_);
  service_.reset();
  co_return taken;
}

}  // namespace lanternwick
