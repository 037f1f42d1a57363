// Stops reported where no account service runs, kept for the service to register later: the
// folder "stop-spool" of the data folder holds one compact JSON file per session,
// "<session>.json" = {"session","directory","billing","at"} (a reader also takes the four values
// as an array, ignores unknown keys and reads at most 8 KiB). At most 256 entries; a session kept
// again replaces its file. Listing drops what is unreadable, a day old or a temporary file a
// minute old, and gives the rest oldest first.
// Thread-safety: no lock; each file is written whole by rename, so the command-line tool may
// keep a stop while the service lists the folder. Blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

namespace spool_message {
inline constexpr char kNoAccount[] = "No saved account matches the stopped session.";
inline constexpr char kNotKept[] = "The stop could not be kept for later.";
}  // namespace spool_message

inline constexpr char kStopSpoolFolder[] = "stop-spool";

struct SpooledStop {
  std::filesystem::path file;
  std::string session;
  std::string directory;
  bool billing = false;
  int64_t at = 0;
};

// A session the spool takes: 1 to 64 ASCII letters, digits or '-'.
bool valid_spool_session(std::string_view id);

Status spool_stop(const std::filesystem::path& data_folder, const std::string& session, const std::string& directory,
                  bool billing, int64_t now);

std::vector<SpooledStop> list_stop_spool(const std::filesystem::path& data_folder, int64_t now);

}  // namespace lanternwick
