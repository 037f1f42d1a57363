// A group capability in force that its folders do not carry yet: a rotation that saved and
// published the new salt but could not rewrite the folders (the Claude Code bindings could not be
// read, or not saved), told to the person beside the rotation's own failure, and the attention
// notices that keep telling it while the bindings cannot be read.
// Thread-safety: no state; both calls read settings files and block on the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/folder_routes.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr char kCapabilityUnwritten[] =
    "This group's new capability is in force, but Lanternwick cannot read its Claude Code bindings "
    "(claude-bindings.json in its data folder), so these folders still carry the old one and Claude Code there is "
    "refused. Mend the file; Lanternwick then rewrites the folders by itself.";

// `failure` with a line of its own after its message: the group's new capability is in force,
// the group's folders (of `routes`) that still carry the old one, how to mend the bindings file,
// and that the monitor's next pass then rewrites them or the printed command line does now.
Error rotation_left_old_capability(const Error& failure, const std::filesystem::path& data_dir,
                                   const std::vector<FolderRoute>& routes, const std::string& pool,
                                   std::string_view token, const PoolSalts& salts);

// While "claude-bindings.json" exists and cannot be read: one "capability_unwritten" item per
// group with folders on a replaced capability, in route order, with those folders.
std::vector<json::Value> unwritten_capability_notices(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                                      std::string_view token, const PoolSalts& salts);

}  // namespace lanternwick
