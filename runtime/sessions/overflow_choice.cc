#include "runtime/sessions/overflow_choice.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "base/saturating.h"
#include "core/log/event_log.h"
#include "core/programs/remote_repository.h"
#include "core/programs/repository_folders.h"
#include "core/remote/remote_usage.h"
#include "core/rules/organizations.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/remote_refusals.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// Usage figures of another machine older than this leave it unmeasured.
constexpr int64_t kFiguresFreshSecs = 180;

bool flag_is(const json::Value& object, std::string_view key, bool flag) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_bool() && v->as_bool() == flag;
}

bool request_held(const fs::path& data_dir, const std::string& machine, const std::string& request,
                  const std::string& folder, int64_t now) {
  const std::vector<RequestHold> holds = remote_request_holds(data_dir);
  return std::any_of(holds.begin(), holds.end(), [&](const RequestHold& h) {
    return h.machine == machine && h.request == request && h.folder == folder && h.until > now;
  });
}

json::Value refusal(std::string_view why) {
  return json::Value::object({{"folder", json::Value::null()},
                              {"machine", json::Value::null()},
                              {"why", json::Value::string(std::string(why))}});
}

// Room by the machine's own capacity answer: no limit, or fewer sessions than it.
bool has_room(const json::Value& capacity) {
  if (!capacity.is_object()) return false;
  const json::Value* cap = capacity.find("cap");
  if (cap == nullptr) return false;
  if (cap->is_null()) return true;
  const json::Value* used = capacity.find("used");
  uint64_t c = 0, u = 0;
  return used != nullptr && cap->get_u64(c) && used->get_u64(u) && u < c;
}

// The overflow machines in the order to ask: those measured lately, most free slots first (no
// limit before any number), a full one left out; then the others in list order.
std::vector<std::string> order_candidates(const fs::path& data_dir, const std::vector<std::string>& machines,
                                          int64_t now) {
  const RemoteUsage usage = read_remote_usage(data_dir);
  if (usage.empty()) return machines;
  struct Measured {
    std::string machine;
    std::optional<int64_t> free;  // none: no limit
  };
  std::vector<Measured> measured;
  std::vector<std::string> unmeasured;
  for (const std::string& machine : machines) {
    auto it = usage.find(machine);
    const MachineRead* read = it != usage.end() ? &it->second : nullptr;
    const int64_t age = read != nullptr && read->as_of ? saturating_sub(now, *read->as_of) : -1;
    if (read == nullptr || !read->as_of || age < 0 || age > kFiguresFreshSecs || !read->pool) {
      unmeasured.push_back(machine);
      continue;
    }
    if (!read->pool->cap) {
      measured.push_back({machine, std::nullopt});
    } else if (read->pool->used < *read->pool->cap) {
      measured.push_back({machine, *read->pool->cap - static_cast<int64_t>(read->pool->used)});
    }
  }
  std::stable_sort(measured.begin(), measured.end(), [](const Measured& a, const Measured& b) {
    if (!a.free || !b.free) return !a.free && b.free;
    return *a.free > *b.free;
  });
  std::vector<std::string> order;
  for (const Measured& m : measured) order.push_back(m.machine);
  order.insert(order.end(), unmeasured.begin(), unmeasured.end());
  return order;
}

}  // namespace

double agent_headroom(const json::Value& account_list, std::string_view agent) {
  const json::Value::Items* accounts = nullptr;
  if (account_list.is_array()) {
    accounts = &account_list.items();
  } else if (const json::Value* inner = account_list.is_object() ? account_list.find("accounts") : nullptr;
             inner != nullptr && inner->is_array()) {
    accounts = &inner->items();
  }
  if (accounts == nullptr) return 0;
  double headroom = 0;
  for (const json::Value& account : *accounts) {
    if (!account.is_object()) continue;
    const json::Value* provider = account.find("provider");
    if (provider == nullptr || !provider->is_string() || provider->as_string() != agent) continue;
    if (!flag_is(account, "enabled", true) || flag_is(account, "elsewhere", true)) continue;
    const json::Value* usage = account.find("usage");
    const json::Value* used = usage != nullptr && usage->is_object() ? usage->find("used_percent") : nullptr;
    double percent = 0;
    if (used == nullptr || !used->get_double(percent)) continue;
    headroom += std::max(0.0, 100 - percent);
  }
  return headroom;
}

RemoteHeadroom remote_headroom(const std::string& machine, const RemoteTool& tool, std::string_view agent,
                               const SshRunner& runner) {
  const std::optional<json::Value> list = remote_json_command(runner, tool, machine, {"--json", "accounts", "list"});
  if (!list) return {};
  return {true, agent_headroom(*list, agent)};
}

std::vector<std::string> collect_admitting_machines(const std::vector<std::string>& machines, const SshRunner& runner) {
  std::vector<std::string> admitting;
  for (const std::string& machine : machines) {
    if (ask_machine_admits(machine, locate_machine_tool(std::nullopt, std::nullopt), runner) == MachineAnswer::admits) {
      admitting.push_back(machine);
    }
  }
  return admitting;
}

std::vector<MachineHeadroom> survey_dispatch_candidates(const fs::path& data_dir,
                                                        const std::vector<std::string>& candidates,
                                                        const std::string& request, const std::string& folder,
                                                        const std::optional<std::string>& program,
                                                        const std::optional<std::string>& remote_data_dir,
                                                        std::string_view agent, const Clock& clock,
                                                        const SshRunner& runner) {
  const std::map<std::string, RefusalEntry> refusals = remote_refusals_file(data_dir);
  std::vector<MachineHeadroom> survey;
  for (const std::string& machine : candidates) {
    // Each question may take minutes: a hold is judged when its machine's turn comes.
    const int64_t now = clock.unix_now_secs();
    auto refused = refusals.find(machine);
    // Compared without subtracting the recorded time, which a file may set anywhere.
    const bool held = refused != refusals.end() && refused->second.count >= kRemoteHoldCount &&
                      refused->second.last > now - kRemoteHoldSecs;
    if (held || request_held(data_dir, machine, request, folder, now)) {
      survey.push_back({machine, false, 0});
      continue;
    }
    const RemoteHeadroom there =
        remote_headroom(machine, locate_machine_tool(program, remote_data_dir), agent, runner);
    survey.push_back({machine, there.answered, there.headroom});
  }
  return survey;
}

std::optional<std::string> pick_roomiest_machine(const std::vector<MachineHeadroom>& survey, double own) {
  // The total order of doubles: +0 above -0, so no two distinct numbers tie.
  const MachineHeadroom* best = nullptr;
  for (const MachineHeadroom& entry : survey) {
    if (!entry.answered || std::strong_order(entry.headroom, own) <= 0) continue;
    if (best == nullptr || std::strong_order(entry.headroom, best->headroom) >= 0) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return best->machine;
}

json::Value choose_overflow_machine(const fs::path& data_dir, const Snapshot& snapshot,
                                    const std::string& working_directory, std::string_view provider, const Clock& clock,
                                    const SshRunner& runner) {
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  const std::vector<std::string> machines = load_overflow_machines(data_dir);
  if (machines.empty()) return refusal("no_overflow_machine");
  const ProtectedRegistry registry = load_protected_registry(protected_registry_path(), clock);
  if (match_protected_registry(registry, working_directory)) return refusal("protected_member");
  for (const Project& project : snapshot.projects) {
    const bool holds = std::any_of(project.folders.begin(), project.folders.end(),
                                   [&](const std::string& f) { return path_within(working_directory, f); });
    if (!holds) continue;
    for (const std::string& organization : project.organizations) {
      if (is_isolated_organization(snapshot, organization)) return refusal("isolated_organization");
    }
  }
  const std::optional<std::string> origin = repository_origin_of(working_directory);
  if (!origin) return refusal("no_origin");
  const std::vector<std::string> candidates = order_candidates(data_dir, machines, now);
  // Every machine's tool at its standard place with its own data folder, checked once.
  const RemoteTool tool = locate_machine_tool(std::nullopt, std::nullopt);
  for (const std::string& machine : check_remote_paths(tool) ? std::vector<std::string>() : candidates) {
    if (check_machine_name(machine)) continue;
    const std::optional<json::Value> projects = remote_json_command(runner, tool, machine, {"--json", "project", "list"});
    if (!projects) continue;
    const std::optional<std::string> folder = remote_repository_folder(*projects, *origin);
    if (!folder) continue;
    const std::optional<json::Value> accounts =
        remote_json_command(runner, tool, machine, {"--json", "accounts", "list"});
    if (!accounts) continue;
    const std::optional<json::Value> capacity = remote_json_command(runner, tool, machine, {"--json", "capacity"});
    if (!remote_machine_summary(*projects, *accounts, *origin, provider)) continue;
    if (capacity && !has_room(*capacity)) continue;
    log_event("start_overflow", {{"outcome", "elsewhere"}});
    return json::Value::object({{"folder", json::Value::string(*folder)},
                                {"machine", json::Value::string(machine)},
                                {"why", json::Value::null()}});
  }
  log_event("start_overflow", {{"outcome", "no_machine_with_room"}});
  return refusal("no_machine_with_room");
}

}  // namespace lanternwick
