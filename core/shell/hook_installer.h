// The one operation that puts the terminal hook into the person's shell start-up files or takes
// it out: it deals with every target file (and, when taking the hook out, every file the state
// remembers), records each file's outcome in "shell-hook.json" and returns the run's counts.
// It asks nothing and reports no message; every difficulty becomes a file's outcome.
// Thread-safety: blocking file work under the shell hook lock for the whole run; callers run it
// on the blocking side.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "core/shell/start_files.h"

namespace lanternwick {

struct ShellHookRun {
  uint64_t written = 0;   // install: files holding the current block after the run
  uint64_t removed = 0;   // removal: files whose block was taken out, or deleted
  uint64_t skipped = 0;   // files recorded with an outcome other than "written" (removal: kept)
  uint64_t changed = 0;   // files the person changed between reading and replacing; left alone
  bool wanted = false;    // this run installed
  bool newly_installed = false;  // written and no file held the hook before
  bool no_hook = false;   // for some target the hook script could not be provided
  friend bool operator==(const ShellHookRun&, const ShellHookRun&) = default;
};

// Installs when the choice file says on, removes when it says off, and otherwise follows
// `default_wanted`. `explicit_on` is true only when the person just switched the hook on: only
// then is a block the person took out put back.
ShellHookRun install_shell_hooks(std::string_view data_folder, const ShellHookContext& context, bool default_wanted,
                                 bool explicit_on, const Clock& clock = system_clock());

}  // namespace lanternwick
