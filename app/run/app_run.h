// The run of the desktop application apart from its toolkit: the start flags, setup (the data
// folder of a smoke test, the service slot and the first start of the account service, its retry,
// the tray item, the login item, the window, the stop signals, the suggestions and notices loop
// outside a smoke test), the stop signal watcher, and the end of the run (the hard-exit timer, the
// graceful stop of the service, "owner_end", the record's origin and the exit status).
// Thread-safety: `app_setup`, `login_item_step` and `finish_run` run on the shell's main thread
// and block it while they wait on the runtime; the watcher and the retry are runtime tasks that
// reach the shell only through `post`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/command_call.h"
#include "app/shell/desktop_shell.h"
#include "base/identifiers.h"
#include "base/result.h"

namespace lanternwick {

struct StartFlags {
  bool smoke = false;       // "--smoke-test"
  bool background = false;  // "--background"
};

// Only the exact arguments count, wherever they stand.
StartFlags read_start_flags(int argc, const char* const* argv);

// A fresh folder "lanternwick-smoke-" and 6 characters of A-Z, a-z, 0-9 in `temporary`, private
// to the person (0700); another name is drawn while one exists, 65,536 times at most.
Result<std::filesystem::path> make_smoke_folder(const std::filesystem::path& temporary,
                                                RandomSource& random = system_random());

struct SetupHooks {
  // Makes the tray item with its first menu; false when it cannot be made.
  std::function<bool(const TrayMenu&)> create_tray;
  // The data folder the login item's choice is kept in (the default data folder by default).
  std::function<Result<std::filesystem::path>()> choice_folder;
};

// Runs once when the loop is ready. REQUIRES: app.shell, app.runtime, app.stop_origin and
// app.language are set; fills app.slot and app.smoke_folder. Fails only when a smoke test's
// folder cannot be made.
Status app_setup(AppContext& app, StartFlags flags, SetupHooks hooks);

// The login item's start step: added unless the person's choice (the "login-item" file) is
// "off", removed when it is; the outcome ("enabled", "disabled", "off" or "failed") is logged as
// "login_item" and given back, none when the copy has no login item or no data folder is known.
std::optional<std::string> login_item_step(DesktopShell& shell, bool russian,
                                           const Result<std::filesystem::path>& data_folder);

// The end of the run, once the shell's loop has returned: gives the exit status of the stop
// origin after the service stopped (within 8 s; the whole end within 10 s by the hard-exit timer),
// and logs "owner_end" with it; a restart into an update gives 0 and logs no end.
// Ends the process with `status` 10 seconds from now, logging "hard_exit" and marking this run's
// record clean first, whatever else still runs; the thread that waits is "lanternwick-hard-exit"
// (cut to the system's 15 bytes), and when it cannot start nothing else happens.
void arm_hard_exit(int status);

// `arm` starts the hard-exit timer (tests pass one that starts nothing).
int finish_run(AppContext& app, void (*arm)(int status) = arm_hard_exit);

}  // namespace lanternwick
