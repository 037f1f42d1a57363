// The terminal hook installer's memory: "shell-hook.json" in the data folder, one entry per shell
// start-up file a run dealt with and the optional notice waiting for the person, and the shell
// hook lock that every read-change-write of the file holds.
// Thread-safety: no state; any thread may call; every call blocks on the file system. Writers
// hold `lock_shell_hooks` from their read to their write; readers that only show the state do not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternwick {

inline constexpr char kShellHookStateFile[] = "shell-hook.json";

// What the last run found or did in one start-up file. Stored by name.
enum class HookOutcome {
  written,                  // the block is in the file
  removed_by_person,        // the person took it out; automatic runs leave the file alone
  skipped_symlink,          // the file is a symbolic link, never followed
  skipped_owner,            // the file belongs to another user
  skipped_zdotdir_unknown,  // zsh may read its files from an unknown folder: no ".zshrc" is made
  unreadable,               // cannot be read or rewritten, or its marker lines are broken
  policy_blocked,           // PowerShell's execution policy keeps the profile from running
  constrained_language,     // PowerShell runs in Constrained Language Mode
};

std::string_view hook_outcome_name(HookOutcome outcome);
std::optional<HookOutcome> hook_outcome_from_name(std::string_view name);

struct ShellHookEntry {
  std::string shell;  // "zsh", "bash", "fish" or "pwsh"; older entries keep what they had
  std::string path;
  HookOutcome state = HookOutcome::written;
  bool newline_added = false;  // the run put one LF after the person's last line before its block
  bool created = false;        // the file did not exist when the block was first written
  int64_t at = 0;              // Unix seconds when recorded
  friend bool operator==(const ShellHookEntry&, const ShellHookEntry&) = default;
};

struct ShellHookNotice {
  std::string organization;
  std::string group;
  friend bool operator==(const ShellHookNotice&, const ShellHookNotice&) = default;
};

struct ShellHookState {
  std::vector<ShellHookEntry> files;
  std::optional<ShellHookNotice> notice_pending;
  friend bool operator==(const ShellHookState&, const ShellHookState&) = default;
};

// The stored state; the empty state when the file is missing, refused by the private open,
// larger than 1 MiB, not JSON, or not of the expected shape (a repeated key, a wrong type, a
// missing required key or an unknown outcome anywhere rejects the whole file). Unknown keys are
// skipped. Never fails and never changes the file.
ShellHookState read_shell_hook_state(std::string_view data_folder);

// The compact text the state is stored as.
std::string shell_hook_state_text(const ShellHookState& state);

// Stores `state` through a private write unless the stored state is already equal, so an
// unchanged state leaves the file's bytes and time alone. A failure is dropped.
void write_shell_hook_state(std::string_view data_folder, const ShellHookState& state);

// Holds the exclusive advisory lock on the data folder itself (no lock file); dropping it
// releases the lock. Other processes of the same data folder take the same lock.
struct ShellHookLock {
  UniqueFd folder;
};

// Waits for the lock. None when the folder cannot be opened or locked; callers then go on
// without it.
std::optional<ShellHookLock> lock_shell_hooks(std::string_view data_folder);

}  // namespace lanternwick
