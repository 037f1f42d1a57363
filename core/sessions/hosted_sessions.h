// The records hosted sessions keep in the data folder's "sessions" folder while their host runs:
// "<launch id>.json" with the host's "pid" and its "viewers", and "<launch id>.output" left behind
// by an ended session. The service only reads them: one record by launch id, the live hosts, and
// a listing of the folder's names kept for one pass.
// Thread-safety: no lock and no shared state; a `SessionsListing` belongs to one caller and one
// pass. Every call blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// What a live host's record tells: its "viewers" as the host wrote it, null when it wrote none.
struct SessionRecordView {
  json::Value viewers;
};

// The record of `launch_id` when its host process lives; none for an invalid id or a missing,
// linked, foreign, oversized (over 4 KiB) or malformed record, or a dead or out-of-range pid.
std::optional<SessionRecordView> read_session_record(const std::filesystem::path& data_folder,
                                                     std::string_view launch_id);

struct HostedSession {
  std::string launch_id;
  int32_t pid = 0;
};

// The live hosts, in listing order (none when the folder cannot be listed to its end); a record
// written before the computer started is skipped before its pid is probed.
std::vector<HostedSession> list_hosted_sessions(const std::filesystem::path& data_folder);

// The names in one folder, listed on first use and kept for the pass.
class FolderListing {
 public:
  explicit FolderListing(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // True when the folder holds `name`, or when the folder cannot be listed (then every name
  // counts as held and callers look at the file itself).
  bool holds(const std::string& name);

 private:
  std::filesystem::path folder_;
  bool listed_ = false;
  std::optional<std::set<std::string>> names_;
};

// The names in the data folder's sessions folder.
class SessionsListing : public FolderListing {
 public:
  explicit SessionsListing(const std::filesystem::path& data_folder);
};

}  // namespace lanternwick
