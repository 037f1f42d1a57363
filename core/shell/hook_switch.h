// Switching the terminal hook by the person's choice, and the context an installed copy fills:
// the work both the window's switch and `lanternwick shell off` do, with the event every run
// started here leaves in the log.
// Thread-safety: no state; any thread may call. Every call blocks on the file system; the
// installer's shell hook lock serializes runs of all processes of the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/shell/hook_installer.h"
#include "core/shell/start_files.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kOnlyInstalledApp[] = "Only the installed app changes terminal settings.";
inline constexpr char kHookCannotNamePaths[] =
    "The hook cannot name this executable or the data folder: a path is not absolute or not valid text.";

// The shell hook context of a program running as an installed copy's (its canonical path lies in
// PREFIX/lib/orvane-lanternwick, the application or its tool) on the default data folder: HOME,
// an absolute ZDOTDIR, SHELL's last component, the located tool, the real user id, and neither a
// login bash nor PowerShell. None for any other copy, folder, or without a home folder: such a
// copy changes no terminal settings.
std::optional<ShellHookContext> installed_shell_hook_context(
    const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& executable = platform::running_executable(),
    const platform::EnvLookup& env = platform::process_env);

// The same context for the installed application alone, as its own service's start gives it: its
// tool, run as `lanternwick serve` say, gets none.
std::optional<ShellHookContext> installed_app_shell_hook_context(
    const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& executable = platform::running_executable(),
    const platform::EnvLookup& env = platform::process_env);

// Logs "shell_hook" with the run's "wanted", "written", "removed", "skipped", "changed" and
// "no_hook".
void log_shell_hook_run(const ShellHookRun& run);

struct ShellHookSwitch {
  bool wanted = false;  // what the map wants, read before the run
  ShellHookRun run;
};

// Stores the person's choice `on` and runs the installer with it (the block goes back also into
// files the person took it out of), then logs the run. Fails with the choice file's message when
// the choice cannot be saved; nothing runs then.
Result<ShellHookSwitch> switch_shell_hook(const std::filesystem::path& data_dir, const ShellHookContext& context,
                                          bool on);

}  // namespace lanternwick
