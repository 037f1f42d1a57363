#include "runtime/sessions/capacity_status.h"

#include <cmath>
#include <map>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/programs/processes.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/start_queue.h"
#include "platform/files.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/machine_sessions.h"

namespace lanternwick {
namespace {

constexpr uint64_t kDiskFileLimit = 4096;
constexpr uint64_t kStoreLimit = 2'097'152;
constexpr uint64_t kBreachLimit = 65'536;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value::floating(d) : json::Value(); }

}  // namespace

json::Value capacity_breach_record(const std::filesystem::path& data_folder) {
  auto bytes = read_private_file((data_folder / "capacity-breach.json").string(), kBreachLimit);
  if (!bytes.ok()) return json::Value();
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return json::Value();
  return std::move(*value);
}

double round_two(double value) { return std::round(value * 100) / 100; }

// The "floor_gb" number of "disk.json" as written. Opened without blocking and within 4096
// bytes: a named pipe or a huge file here must not hold a start that waits on this answer.
std::optional<json::Value> disk_floor_setting(const std::filesystem::path& data_folder) {
  auto bytes = read_regular_file_within((data_folder / "disk.json").string(), kDiskFileLimit, true);
  if (!bytes.ok()) return std::nullopt;
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value* floor = value->find("floor_gb");
  double d = 0;
  if (floor == nullptr || !floor->is_number() || !floor->get_double(d)) return std::nullopt;
  return *floor;
}

std::optional<double> load_disk_floor(const std::filesystem::path& data_folder) {
  auto setting = disk_floor_setting(data_folder);
  double d = 0;
  if (!setting || !setting->get_double(d)) return std::nullopt;
  return d;
}

std::vector<CappedGroup> group_caps_with_folders(const std::filesystem::path& data_folder) {
  const GroupCaps caps = load_group_caps(data_folder);
  if (caps.empty()) return {};
  std::map<std::string, std::vector<std::string>> folders;
  auto bytes = read_private_file((data_folder / "accounts.json").string(), kStoreLimit);
  std::optional<json::Value> store;
  if (bytes.ok()) {
    if (auto value = json::read_strict(*bytes); value.ok()) store = std::move(*value);
  }
  const json::Value* snapshot = store && store->is_object() ? store->find("snapshot") : nullptr;
  const json::Value* projects = snapshot != nullptr && snapshot->is_object() ? snapshot->find("projects") : nullptr;
  if (projects != nullptr && projects->is_array()) {
    for (const json::Value& project : projects->items()) {
      if (!project.is_object()) continue;
      const json::Value* pool = project.find("pool");
      if (pool == nullptr || !pool->is_string()) continue;
      std::vector<std::string> list;
      if (const json::Value* f = project.find("folders"); f != nullptr && f->is_array()) {
        for (const json::Value& item : f->items()) {
          if (item.is_string()) list.push_back(without_trailing_slashes(item.as_string()));
        }
      }
      folders[pool->as_string()] = std::move(list);
    }
  }
  std::vector<CappedGroup> out;
  for (const auto& entry : caps) out.push_back({entry.first, folders[entry.first], entry.second});
  return out;
}

std::optional<GroupsContext> start_group_context(const std::filesystem::path& data_folder,
                                                const std::optional<std::string>& group_folder) {
  if (!group_folder) return std::nullopt;
  GroupsContext context;
  context.groups = group_caps_with_folders(data_folder);
  if (context.groups.empty()) return std::nullopt;
  // As text, the way the store keeps a project's folders, so a folder whose name is not UTF-8
  // still meets its project.
  context.folder = without_trailing_slashes(utf8_lossy(*group_folder));
  return context;
}

json::Value disk_status(const std::filesystem::path& data_folder) {
  const std::optional<json::Value> setting = disk_floor_setting(data_folder);
  const std::optional<DiskSpace> space = disk_space(data_folder.string());
  if (!space) {
    return sorted_json({{"free_gb", json::Value()},
                        {"floor_gb", setting ? *setting : json::Value()},
                        {"low", json::Value::boolean(false)}});
  }
  const double free = round_two(static_cast<double>(space->available) / 1e9);
  double floor = 0;
  json::Value floor_value;
  if (setting && setting->get_double(floor) && floor >= 0) {
    floor_value = *setting;  // the person's number as written
  } else if (setting) {
    floor = 0;
    floor_value = json::Value::unsigned_integer(0);
  } else {
    floor = round_two(std::min(static_cast<double>(space->total) / 1e9 * 0.1, 14.0));
    floor_value = finite_or_null(floor);
  }
  return sorted_json({{"free_gb", finite_or_null(free)},
                      {"floor_gb", std::move(floor_value)},
                      {"low", json::Value::boolean(free < floor && floor > 0)}});
}

uint64_t group_sessions_used(const CapacityView& view, int64_t now, const CappedGroup& group) {
  uint64_t used = 0;
  for (const json::Value& session : view.sessions) {
    const json::Value* folder = session.find("folder");
    if (folder == nullptr || !folder->is_string()) continue;
    if (!folder_within_roots(folder->as_string(), group.folders)) continue;
    if (classify_session(session, view, now) == SessionClass::counted) ++used;
  }
  auto pending = view.pending_by_group.find(group.group);
  if (pending != view.pending_by_group.end()) used += pending->second;
  return used;
}

void queue_report(const std::filesystem::path& data_folder, const SessionLimit& limit, const json::Value& machine_view,
                  const CapacityView& view, int64_t now, json::Value& status) {
  const std::vector<Ticket> tickets = load_start_queue(data_folder);
  put_member(status, "queue", queue_summary(tickets, now));
  const std::optional<std::vector<LaneFloor>> floors = protected_lane_floors();
  if (!floors) return;
  CapacityView with_lanes = view;
  with_lanes.launch_lanes = launch_lanes(data_folder, machine_view);
  const CapacityCounts counts = count_capacity(machine_view, with_lanes, now);
  json::Value::Members lanes;
  for (const auto& entry : counts.lanes) lanes.push_back({entry.first, json::Value::unsigned_integer(entry.second)});
  put_member(status, "lanes", json::Value::object(std::move(lanes)));
  const bool board_waiting = lane_has_other_ticket(tickets, "orvane", std::nullopt);
  const bool admitted = !board_waiting && lane_admits(limit, counts, true, std::nullopt, floors) &&
                        board_reserve_admits(limit, counts, "orvane", floors, false);
  put_member(status, "board_admitted", json::Value::boolean(admitted));
}

Result<json::Value> lane_floors_and_breach(const std::filesystem::path& data_folder, const Clock& clock) {
  const std::vector<CappedGroup> groups = group_caps_with_folders(data_folder);
  LW_ASSIGN_OR_RETURN(SessionLimit limit, load_capacity(data_folder));
  const int64_t now = clock.unix_now_secs();
  const json::Value machine_view = collect_machine_sessions(data_folder, scan_agent_processes(), now, clock);
  const CapacityView view = capacity_view(data_folder, machine_view, now, clock);
  const CapacityCounts counts = count_capacity(machine_view, view, now);
  json::Value status = capacity_summary(limit, counts, machine_view);
  json::Value::Items group_items;
  for (const CappedGroup& group : groups) {
    const uint64_t used = group_sessions_used(view, now, group);
    group_items.push_back(sorted_json({{"group", json::Value::string(group.group)},
                                       {"cap", json::Value::unsigned_integer(group.cap)},
                                       {"used", json::Value::unsigned_integer(used)},
                                       {"free", json::Value::unsigned_integer(group.cap > used ? group.cap - used : 0)},
                                       {"at_capacity", json::Value::boolean(used >= group.cap)}}));
  }
  put_member(status, "groups", json::Value::array(std::move(group_items)));
  const std::optional<Change> change = load_last_change(data_folder);
  put_member(status, "last_change", change ? change_json(*change) : json::Value());
  put_member(status, "enforce", json::Value::boolean(load_enforce_agent_starts(data_folder)));
  queue_report(data_folder, limit, machine_view, view, now, status);
  // After the queue summary, which reads the lane floors: the word is that of this status's read.
  const std::optional<std::string> outcome = last_lane_floors_outcome();
  put_member(status, "lane_floors", outcome ? json::Value::string(*outcome) : json::Value());
  put_member(status, "disk", disk_status(data_folder));
  put_member(status, "breach", capacity_breach_record(data_folder));
  json::Value::Members members = std::move(status.members());
  return sorted_json(std::move(members));
}

}  // namespace lanternwick
