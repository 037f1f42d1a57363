// The installation record "installation.json" of the data folder: this copy of the application's
// stable random identity and the shared analytics choice. Made once, by whichever process finds
// it missing first (a private temporary file hard-linked into place, so concurrent first calls
// in several processes end with one id), and only read after that.
// Thread-safety: any thread; blocks on files, so async callers go through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace installation_message {
inline constexpr char kUnreadable[] = "Installation file unreadable.";
inline constexpr char kFolderUnavailable[] = "Installation folder unavailable.";
}  // namespace installation_message

inline constexpr char kInstallationFile[] = "installation.json";
// A larger file reads as unreadable.
inline constexpr uint64_t kInstallationReadLimit = 64 * 1024;

struct Installation {
  uint32_t version = 1;
  std::string id;
  bool analytics = true;
  int64_t created_at = 0;
  json::Value::Members others;  // members of other names, carried as read
};

struct LoadedInstallation {
  Installation installation;
  bool created = false;  // this call made the file
};

// A JSON object with "version" (unsigned 32-bit) and "id" (a UUID in a standard form), and
// optionally "analytics" (boolean) and "created_at" (signed integer, not null); a repeated
// member, a wrong type or anything else is kUnreadable.
Result<Installation> parse_installation(std::string_view bytes);

// Reads the record, making it (version 1, a fresh version-4 id, analytics true, created now)
// when the file is missing.
Result<LoadedInstallation> load_installation(const std::filesystem::path& data_folder, const Clock& clock,
                                             RandomSource& random = system_random());

// The record without making the file: none when it is missing, an error when unreadable.
Result<std::optional<Installation>> read_installation(const std::filesystem::path& data_folder);

// The record's id without making the file: none when it is missing, an error when unreadable.
Result<std::optional<std::string>> read_installation_id(const std::filesystem::path& data_folder);

}  // namespace lanternwick
