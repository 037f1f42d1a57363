// The person's shell start-up files and the hook block in them: which files a run deals with,
// the three marked lines that read a hook script, and the file primitives the installer is built
// from (reading a start-up file without following links, finding the block, and replacing or
// deleting the file only while it is as it was read).
// Thread-safety: no state; any thread may call. The file calls block; the installer runs them on
// the blocking side under the shell hook lock. A change that lands between the last check and the
// final rename is not detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/hook_scripts.h"
#include "core/shell/hook_state.h"
#include "platform/files.h"

namespace lanternwick {

inline constexpr std::string_view kHookBeginMarker = "# >>> Orvane Lanternwick: shell hook (LW-183) >>>";
inline constexpr std::string_view kHookEndMarker = "# <<< Orvane Lanternwick <<<";
inline constexpr std::string_view kFishHookFileName = "orvane-lanternwick.fish";

enum class PowerShellKind { windows_powershell_5, powershell_7 };

struct PowerShellEdition {
  PowerShellKind kind;
  bool policy_blocked = false;  // its execution policy blocks profile scripts
  bool constrained = false;     // it runs in Constrained Language Mode
};

struct PowerShellProfiles {
  std::string documents;
  std::vector<PowerShellEdition> editions;
};

// What the service knows about the person's shells; filled once at its start.
struct ShellHookContext {
  std::string home;
  std::optional<std::string> zdotdir;  // ZDOTDIR of the service's own environment, when absolute
  std::optional<std::string> shell;    // the login shell's file name: "zsh", "bash", ...
  std::optional<std::string> cli;      // the tool the hook scripts run
  std::optional<PowerShellProfiles> powershell;
  std::optional<uint32_t> uid;         // the owner start-up files must have
  bool bash_login = false;             // the bash hook goes into ".bash_profile" and its family
};

// One start-up file a run deals with.
struct HookTarget {
  std::string path;
  HookShell shell = HookShell::zsh;
  bool own_file = false;         // the file belongs to the hook alone (fish's "conf.d" file)
  bool may_create = false;       // a missing file is created holding the block
  bool zdotdir_unknown = false;  // zsh may read its files elsewhere: no new ".zshrc"
  bool policy_blocked = false;
  bool constrained = false;
};

// The targets in a fixed order: zsh, bash, fish, Windows PowerShell 5.1, PowerShell 7.
std::vector<HookTarget> find_hook_targets(const ShellHookContext& context);

// The begin marker, the line that reads `script_path` when it is readable, and the end marker,
// each ended by LF; none when the path is not UTF-8.
std::optional<std::string> hook_block(HookShell shell, std::string_view script_path);

// A start-up file holding usable text, with the facts the unchanged test compares.
struct StartFile {
  std::string text;  // UTF-8; a UTF-16 file's text keeps its byte order mark as U+FEFF
  uint32_t permissions = 0;
  uint64_t size = 0;
  platform::FileTime modified;
  bool utf16 = false;
};

struct StartFileRead {
  enum class Kind { absent, refused, file };
  Kind kind = Kind::absent;
  HookOutcome refusal = HookOutcome::unreadable;  // when refused
  StartFile file;                                 // when a file
};

// Examines `path` without following a link, then opens it the same way and judges the open file
// again, so a link swapped in after the check is never read: a link is refused "skipped_symlink";
// anything but a regular file, more than 1 MiB, a failed open or read, text that is not UTF-8 (or
// UTF-16LE with its byte order mark, when `allow_utf16`) or holds NUL is "unreadable"; another
// owner than `uid` is "skipped_owner", also when this user may not open the file.
StartFileRead read_start_file(const std::string& path, std::optional<uint32_t> uid, bool allow_utf16);

struct BlockSearch {
  enum class Kind { none, found, broken };
  Kind kind = Kind::none;
  size_t start = 0;  // the first byte of the begin marker's line
  size_t end = 0;    // the byte after the end marker's line and its LF
};

// Marker lines compare whole, a CR or LF at their end ignored. Found: exactly one begin marker
// followed by exactly one end marker; broken: any other arrangement of marker lines.
BlockSearch find_hook_block(std::string_view text);

// done: the file was replaced (or deleted); changed: it differs from what was read, and stays.
enum class StartFileChange { done, changed, failed };

// Replaces `path` with `text` through a flushed temporary file beside it (the old permission
// bits, or 0644 for a new file; UTF-16LE when `before` was read so), but only while the path
// still has the size and modification time of `before` (or is still absent when `before` is
// none); otherwise the person's change stays and the answer is changed.
StartFileChange write_start_file(const std::string& path, std::string_view text, const std::optional<StartFile>& before);

// Deletes `path` under the same unchanged test; a path that can no longer be examined counts as
// changed.
StartFileChange delete_start_file(const std::string& path, const StartFile& before);

}  // namespace lanternwick
