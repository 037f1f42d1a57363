// The data folder that holds every state file of the account service: the default folder of the
// person running the application, the test whether a folder is that default one, the rule that a
// data folder given by hand is absolute, the data folder's "own-sign-in" switch, and a look at why
// the folder takes no write.
// Thread-safety: any thread may call; the environment is read at each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kDataDirUnavailable[] =
    "App-data directory unavailable. Use --data-dir with an absolute private directory.";

inline constexpr char kOwnSignInOffRefusal[] =
    "Lanternwick does not read or change your own Claude Code or Codex sign-in on this computer (own "
    "sign-in is off). Turn it on with lanternwick own-sign-in on to use it here.";

// Why `folder` takes no write, found by writing, syncing and removing a small file in it
// (".write-probe"): the system's words for the first step that failed, and whether that was a
// full disk; none when every step went through. For the cause of a failed start.
struct FolderWriteFailure {
  std::string error;
  bool disk_full = false;
};
std::optional<FolderWriteFailure> probe_folder_write(const std::filesystem::path& folder);

// The default data folder (on Linux ~/.local/share/ai.kestrelmoor.orvane-lanternwick), or
// kDataDirUnavailable when no home folder can be found. Nothing is looked up on disk.
Result<std::filesystem::path> default_data_dir(const platform::EnvLookup& env = platform::process_env);

// A data folder named by hand (the tool's --data-dir) must be an absolute path:
// "Account storage path must be absolute" otherwise.
Status check_data_dir_path(std::string_view folder);

// True when the folder's "own-sign-in" file, read as a private file of at most 64 bytes and
// trimmed of white space, is exactly "off". A missing, unsafe or oversized file leaves it on.
// Reading repairs a mode other than 0600.
bool own_sign_in_off(std::string_view data_dir);

// True when the folder's "codex-route" marker, read as a private file of at most 64 bytes and
// trimmed of white space at both ends, is exactly "on". A missing, unsafe, oversized or other marker is off.
bool codex_route_on(std::string_view data_dir);

// Writes the marker: "on\n" or "off\n", as a private file.
Status write_codex_route_marker(std::string_view data_dir, bool on);

// True when the two folders are one: equal component by component, or, when both resolve on
// disk, equal after resolving links. Never fails: an unknown answer is no.
bool same_data_folder(std::string_view a, std::string_view b);

// True when `folder` is the default data folder, by `same_data_folder`.
bool is_default_data_dir(std::string_view folder, const platform::EnvLookup& env = platform::process_env);

// True when `folder` names the default data folder itself: the two paths are equal part by part,
// links not followed, so a link to the default folder is another folder.
bool names_default_data_dir(std::string_view folder, const platform::EnvLookup& env = platform::process_env);

// The tool's first words in a command line the program hands a person or an agent: `program`
// quoted where a shell needs it, then "--data-dir DIR" when `data_dir` is given (a folder other
// than the default), so that the line reaches the same data folder when run.
std::string tool_command_words(std::string_view program, const std::optional<std::string>& data_dir);

// `tool_command_words` for the data folder `data_dir`: "--data-dir" only when it is given and is not
// the default folder.
std::string tool_words_for_folder(std::string_view program, const std::filesystem::path& data_dir);

}  // namespace lanternwick
