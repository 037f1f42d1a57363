// The capacity status: how full this computer is, as the `capacity` operation answers it. The
// capacity summary of this moment with the use of every limited group, the last lane floors
// outcome, the last change of the limit, the switch for agents' starts, the start queue, the disk
// and the open capacity breach. Also the disk floor setting ("disk.json", at most 4096 bytes,
// opened without blocking) and the limited groups with their folders from the account store file.
// Thread-safety: no state; any thread; blocks on the file system and /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/capacity_counts.h"

namespace lanternwick {

struct CappedGroup {
  std::string group;
  std::vector<std::string> folders;  // trailing slashes removed
  uint32_t cap = 0;
};

struct GroupsContext {
  std::vector<CappedGroup> groups;
  std::optional<std::string> folder;
};

// The floor set in "disk.json" ("floor_gb"), or none.
std::optional<double> load_disk_floor(const std::filesystem::path& data_folder);

// The groups limited in "capacity.json", in id order, each with its project's folders.
std::vector<CappedGroup> group_caps_with_folders(const std::filesystem::path& data_folder);

// None without a group folder or without a limited group.
std::optional<GroupsContext> start_group_context(const std::filesystem::path& data_folder,
                                                const std::optional<std::string>& group_folder);

// {"free_gb","floor_gb","low"} of the disk holding the data folder.
json::Value disk_status(const std::filesystem::path& data_folder);

uint64_t group_sessions_used(const CapacityView& view, int64_t now, const CappedGroup& group);

// Adds "queue" and, with lane floors in force, "lanes" and "board_admitted" to `status`, counted
// from `view`: the status's own gathering of `machine_view`, so that its figures agree (gathering
// again would read the processor sampler a second time at once).
void queue_report(const std::filesystem::path& data_folder, const SessionLimit& limit, const json::Value& machine_view,
                  const CapacityView& view, int64_t now, json::Value& status);

// The capacity status as `clock` reads the time for it.
Result<json::Value> lane_floors_and_breach(const std::filesystem::path& data_folder, const Clock& clock);

// The open breach's marker "capacity-breach.json" (an object within 65,536 bytes), else null.
json::Value capacity_breach_record(const std::filesystem::path& data_folder);

// Rounded to two decimals, halves away from zero.
double round_two(double value);

}  // namespace lanternwick
