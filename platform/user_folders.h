// The person's folders: the home folder and, derived from it, the default data folder, the log
// folder, the backup folder, the cache folder and the window's own data folder. On Linux every folder derives from HOME alone
// (never from XDG variables, which a service manager may not pass on), so every process of the
// person finds the same store; on macOS they are the Library folders. Nothing is looked up on disk
// and nothing is created here.
// Thread-safety: callable from any thread, as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lanternwick::platform {

// Looks up one environment variable: none when it is not set. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
std::optional<std::string> process_env(const char* name);

// HOME when it is set and non-empty, else the home folder of the process's real user in the
// user database; none when neither gives one.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env = process_env);
// The home folder of the process's real user in the user database.
std::optional<std::filesystem::path> user_database_home();

// The name of the process's effective user in the user database; none when it has none.
std::optional<std::string> user_database_name();

// The default data folder: ~/.local/share/ai.kestrelmoor.orvane-lanternwick on Linux.
std::optional<std::filesystem::path> default_data_folder(const EnvLookup& env = process_env);

// The event log's folder: LANTERNWICK_LOG_DIR when it is set to a non-empty absolute path, none
// when it is set to anything else (the log is then off), and when it is unset
// ~/.local/state/Orvane Lanternwick on Linux.
std::optional<std::filesystem::path> log_folder(const EnvLookup& env = process_env);

// The backup folder: LANTERNWICK_BACKUP_DIR under the same rule as the log folder, else
// ~/.local/share/Orvane Lanternwick Backups on Linux.
std::optional<std::filesystem::path> backup_folder(const EnvLookup& env = process_env);

// The folder of files the program makes again whenever they are missing (the tray item's icon):
// ~/.cache/ai.kestrelmoor.orvane-lanternwick on Linux.
std::optional<std::filesystem::path> cache_folder(const EnvLookup& env = process_env);

// Where the window keeps its page's own data (its local storage) from one start to the next:
// ~/.local/share/Orvane Lanternwick Window on Linux.
std::optional<std::filesystem::path> window_data_folder(const EnvLookup& env = process_env);

// The word for this operating system that the status answer gives: "macos" or "linux".
const char* platform_word();

}  // namespace lanternwick::platform
