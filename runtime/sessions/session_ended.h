// How a session ended, as its launch reports it: the launch record gains its "ended" entry
// ({"at","exit_code","kind"}) and "ended_at" once, and never again; a second report leaves the
// first entry as it was.
// Thread-safety: any thread; blocks on the file system. The read and the write of the record run
// under `launch_records_lock()`, so two reports for one launch cannot both record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace session_ended_message {
inline constexpr char kBadLaunchId[] = "Give a launch id from lanternwick sessions --history as the parent.";
}  // namespace session_ended_message

// Adds the entries when the record exists, can be read and has no "ended" entry (or a null one),
// then drops the cached session pictures. True only when the record was written.
bool record_session_ended(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind,
                          int64_t now, int32_t exit_code);

// The `session_ended` operation: the kind is "not_started" or "idle" when `reason` says exactly
// that, else "exited". {"launch_id","recorded"}; only a launch id that is not 1 to 64 letters,
// digits and hyphens fails.
Result<json::Value> session_ended_answer(const std::filesystem::path& data_folder, const std::string& launch_id,
                                         int32_t exit_code, const std::optional<std::string>& reason, int64_t now);

}  // namespace lanternwick
