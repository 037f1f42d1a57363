// The account service: booting it on a data folder (the store taken and the local proxy started
// with the start-up migrations of runtime/service/proxy_start, then the control server and
// "control.json") and stopping it in order within a budget. The boot fails only
// when the store cannot be taken or the proxy or the control server cannot start; the stop never
// fails and ends by logging "owner_stopped" with whether everything drained in time.
// Thread-safety: `start_account_service` and `stop_account_service` run on the runtime's workers;
// the handle is moved from the one to the other.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/credentials/credential_storage.h"
#include "base/result.h"
#include "async/async_runtime.h"
#include "async/cancellable_task.h"
#include "runtime/control/control_server.h"
#include "runtime/state/runtime_state.h"
#include "platform/sized_thread.h"

namespace lanternwick {

namespace service_message {
inline constexpr char kInUse[] =
    "Lanternwick's account store is in use by another Lanternwick (a second window, 'lanternwick serve' "
    "or a command still running). Close it, then retry.";
inline constexpr char kCouldNotStart[] =
    "Lanternwick could not start its account service. Retry; if it keeps failing, quit and reopen "
    "Lanternwick.";
}  // namespace service_message

struct ServiceOptions {
  // The store's clock, which the service's own readings of the time follow too.
  Clock* clock = &system_clock();
  ControlServerOptions control;
  // Serves control requests with this reader instead of the operation runner (tests).
  std::optional<ControlReader> reader_override;
  // The service may use the person's own sign-ins, agent homes and folders in its monitor.
  bool native_access = true;
  // An ordinary run; a smoke test's is not, and runs neither the start's chores nor the capture of
  // the login shell's PATH.
  bool persistent = true;
};

// What the stop takes over from a running service.
struct ServiceHandle {
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<ControlServer> control;
  std::filesystem::path control_path;
  // The sending end of the monitor's stop signal (dropping it ends the loop too), the gate its
  // loop opens when it has ended, and the loop itself.
  WatchSender<bool> monitor_stop;
  std::shared_ptr<AsyncGate> monitor_finished;
  CancellableTask monitor;
  // The capture of the login shell's PATH started at boot (none once this process holds one);
  // the stop waits for its end.
  std::shared_ptr<SizedThread> login_path;
  // Opened when the start's chores have ended; none where they did not run.
  std::shared_ptr<AsyncGate> housekeeping_finished;
};

// Boots the service; the sign-ins a restart interrupted are taken back ("login_adopted"), and a
// persistent run starts its chores (runtime/service/boot_housekeeping) unawaited and the capture
// of the login shell's PATH. In the default data folder it also records this run in "owner-run.json"
// after classifying how the previous one ended (runtime/control/owner_run). A failure is the boot's own message: the store's (among them "Another
// Lanternwick instance owns this account storage"), or the control server's.
Task<Result<ServiceHandle>> boot_service(std::filesystem::path data_dir, std::shared_ptr<CredentialStorage> storage,
                                         ServiceOptions options = {});

// Opens the credential storage the data folder chose and boots; a failure is told to the person
// as the in-use message or the could-not-start message, never the boot's own text, and logged as
// "owner_start_failed" with the boot's message ("reason") and, when the data folder takes no
// write, the system's words for it ("error", `probe_folder_write`).
Task<Result<ServiceHandle>> start_account_service(std::filesystem::path data_dir, ServiceOptions options = {});

inline constexpr std::chrono::milliseconds kStopBudget{8'000};

// Stops the service: the monitor loop is told to stop and waited for (within the budget), the
// control descriptor goes, the control server stops, the spend gate is taken (a paid start under
// way ends first; held to the last save), then the proxy stops
// (requests in flight get the rest of the budget), the Codex route is taken out of Codex's
// "config.toml" while its switch is on, the proxy's pending tallies are folded into
// the statistics (logging its refusals of other users' connections) and "statistics.json" is saved, the store is saved once more, the
// start's chores are waited for (within the budget), the capture of the login shell's PATH is waited for (its shell is killed after 2 s), and "owner_stopped"
// is logged with "outcome" "drained" or "abandoned" and "millis" after this run's record is marked
// clean. True when everything drained.
Task<bool> stop_account_service(ServiceHandle handle, std::chrono::milliseconds budget = kStopBudget);

}  // namespace lanternwick
