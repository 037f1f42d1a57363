// Homeless launches: launches whose record has a null "home_path" (a resumed or continued session
// without a home folder of its own). The index "launches/homeless" holds one empty private file
// per such launch id, and ".complete" once it was built from the launch records of the last 90
// days, so the session rows tell homeless launches apart without reading every record.
// Thread-safety: any thread may call; every call blocks on the file system. `record_homeless_launch`
// holds `launch_records_lock()` across the index and the record write; the readers take no lock
// (two builds of an unbuilt index mark the same empty files, which is harmless).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

// Writes the record of a launch without a home ("launch_id", "launched_by" and a null
// "home_path" set) and marks it in the index, which is built first when it never was. Fails with
// the index's error (and writes no record) or the record write's error.
Status record_homeless_launch(const std::filesystem::path& data_folder, std::string_view launch_id,
                              json::Value record, const LaunchedBy& launched_by, const Clock& clock);

// The indexed launch ids; builds the index from the launch records of the last 90 days when it
// was never built. Never fails: an index that cannot be built gives what the records said.
std::vector<std::string> homeless_launch_ids(const std::filesystem::path& data_folder, const Clock& clock);

// Adds `launch_id` to the index.
Status mark_launch_homeless(const std::filesystem::path& data_folder, std::string_view launch_id);

// The names in `folder` that are valid launch ids, in listing order (so never ".complete").
std::vector<std::string> list_launch_ids(const std::filesystem::path& folder);

}  // namespace lanternwick
