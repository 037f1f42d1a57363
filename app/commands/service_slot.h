// The service slot: the one account service of the application process, started on first use by
// `ensure_account_service` and taken out once by the exit. It also carries what the start needs:
// where the data folder is, whether this is a smoke-test run (sign-in secrets then live in memory
// only, and the service keeps out of the person's own sign-ins, agent homes and folders) and how
// the application was started. Once the service is up (a smoke test excepted),
// this process's window-run entry goes, the window is handed to the service, and an installed
// copy on the default data folder applies its terminal hook and looks after its watchdog job.
// Thread-safety: any task may call `ensure_account_service`, `running_service` and
// `take_running_service` at once; the slot's asynchronous lock lets one of them at a time touch
// the service (a start in progress is waited for, never doubled). Never called off the runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "core/programs/watchdog_job.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"
#include "runtime/service/service.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

enum class StartMode { ordinary, background };

class ServiceSlot {
 public:
  // Boots the service on a data folder; a failure carries the boot's own message and code.
  using Starter = std::function<Task<Result<ServiceHandle>>(std::filesystem::path)>;

  struct Options {
    // The folder a smoke-test run (or a test) fixes; none asks for the default data folder anew
    // at each start.
    std::optional<std::filesystem::path> data_folder;
    bool smoke = false;
    StartMode mode = StartMode::ordinary;
    // Replaces the boot (tests); none boots with the data folder's sign-in store, or with secrets
    // in memory in a smoke-test run.
    Starter starter;
    // What the service reaches of the window (its update state and login item); none without.
    std::shared_ptr<AppDoor> door;
    // What an installed copy's start asks of the system for the terminal hook and the watchdog
    // job: the running program, the environment and the runner of system commands (tests give
    // their own).
    std::optional<std::filesystem::path> executable = platform::running_executable();
    platform::EnvLookup env = platform::process_env;
    CommandRunner runner = run_system_command;
  };

  explicit ServiceSlot(Options options);

  // The fixed folder when there is one, else the default data folder or its message.
  Result<std::filesystem::path> resolve_data_folder() const;
  bool smoke() const { return options_.smoke; }

  // The running service, started first when the slot holds none. A failed start leaves the slot
  // empty and answers the person's in-use or could-not-start message (the folder's own message
  // when no data folder can be formed). After `take_running_service` nothing starts again.
  Task<Result<std::shared_ptr<RuntimeState>>> ensure_account_service();

  // The running service when there is one; starts nothing.
  Task<std::shared_ptr<RuntimeState>> running_service();

  // Takes the service out for the stop; none when none runs.
  Task<std::optional<ServiceHandle>> take_running_service();

 private:
  Options options_;
  AsyncMutex lock_;
  // Both are touched only while `lock_` is held.
  std::optional<ServiceHandle> service_;
  bool taken_ = false;
};

}  // namespace lanternwick
