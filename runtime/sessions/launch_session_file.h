// The pair of a launch record and the ".session.json" in its session home. Homes are reused, so a
// home an old record names may by now belong to a later launch: the home counts as the launch's
// only while its ".session.json" carries the launch's id. Also the permissions a launch runs with,
// kept in both.
// Thread-safety: any thread; both block on files. `set_launch_permissions` holds
// `launch_records_lock()` across both files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

// The record's session home when its ".session.json" (at most 64 KiB) names the record's
// "launch_id"; none otherwise.
std::optional<std::filesystem::path> read_launch_session_json(const std::filesystem::path& data_folder,
                                                              const json::Value& record);

// Sets "permissions" on the launch's record, and on the ".session.json" of `home` when that names
// the launch. An id that is not 1 to 64 letters, digits or hyphens does nothing; failures are
// not reported.
void set_launch_permissions(const std::filesystem::path& data_folder, std::string_view launch_id,
                            std::string_view permissions, const std::filesystem::path& home);

}  // namespace lanternwick
