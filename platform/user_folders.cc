#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace lanternwick::platform {
namespace {

namespace fs = std::filesystem;

#ifdef __APPLE__
constexpr const char* kDataParent = "Library/Application Support";
constexpr const char* kLogParent = "Library/Logs";
constexpr const char* kBackupParent = "Library/Application Support";
constexpr const char* kCacheParent = "Library/Caches";
constexpr const char* kWindowDataParent = "Library/WebKit";
constexpr const char* kWindowDataName = "ai.kestrelmoor.orvane-lanternwick";
#else
constexpr const char* kDataParent = ".local/share";
constexpr const char* kLogParent = ".local/state";
constexpr const char* kBackupParent = ".local/share";
constexpr const char* kCacheParent = ".cache";
constexpr const char* kWindowDataParent = ".local/share";
constexpr const char* kWindowDataName = "Orvane Lanternwick Window";
#endif

constexpr const char* kBundleId = "ai.kestrelmoor.orvane-lanternwick";
constexpr const char* kLogFolderName = "Orvane Lanternwick";
constexpr const char* kBackupFolderName = "Orvane Lanternwick Backups";

// A folder named by `variable` when it is set; otherwise the home folder joined with `parent`
// and `name`. A value that is empty or relative names no folder, and never falls back.
std::optional<fs::path> overridable_folder(const EnvLookup& env, const char* variable, const char* parent,
                                           const char* name) {
  if (std::optional<std::string> value = env(variable)) {
    if (value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
  }
  std::optional<fs::path> home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / parent / name;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<std::string> user_database_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<fs::path> home_folder(const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (home && !home->empty()) return fs::path(*home);
  return user_database_home();
}

std::optional<fs::path> default_data_folder(const EnvLookup& env) {
  std::optional<fs::path> home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / kDataParent / kBundleId;
}

std::optional<fs::path> log_folder(const EnvLookup& env) {
  return overridable_folder(env, "LANTERNWICK_LOG_DIR", kLogParent, kLogFolderName);
}

std::optional<fs::path> backup_folder(const EnvLookup& env) {
  return overridable_folder(env, "LANTERNWICK_BACKUP_DIR", kBackupParent, kBackupFolderName);
}

std::optional<fs::path> cache_folder(const EnvLookup& env) {
  std::optional<fs::path> home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / kCacheParent / kBundleId;
}

std::optional<fs::path> window_data_folder(const EnvLookup& env) {
  std::optional<fs::path> home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / kWindowDataParent / kWindowDataName;
}

const char* platform_word() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace lanternwick::platform
