// The route operations: `route_scan` (pins under a folder beside the launch route table),
// `route_migrate` (folders onto the launch route, their pinned blocks taken out), `route_pin`
// (folders back out of the table), `project_bindings`, the capability rotation of a group with
// the rewrite of its folders' routes, `codex_route` (Codex in project folders through the proxy)
// and `launch_keys` (which paid key a folder's launch of an agent would use, and why not the
// others). The rotation publishes the proxy's route tables (`route_tables`) once the routes are
// rewritten.
// Thread-safety: no state; every call blocks on the file system and runs on the bridge. The
// callers hold the runtime's launch-route lock around `route_migrate` and `route_pin`, and its
// capability lock around the rotation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace route_message {
inline constexpr char kNotAbsolute[] = "Give the folder as an absolute path.";
inline constexpr char kFolderNotFound[] = "Folder not found.";
inline constexpr char kNameForMigrate[] = "Name a folder, --under a folder, or --all.";
inline constexpr char kNameForPin[] = "Name a folder, or --all.";
inline constexpr char kSaltUnsaved[] = "Could not save the new capability.";
inline constexpr char kRotationNote[] =
    "The old capability is refused now. A Claude Code session already running in one of these folders keeps the "
    "old one until it restarts.";
}  // namespace route_message

// Each folder absolute, existing and canonical as UTF-8, in order; the first bad one decides.
Result<std::vector<std::string>> check_route_folders(const std::vector<std::string>& folders);

json::Value route_scan_answer(const std::filesystem::path& data_dir, const op::RouteScan& request);
// A migration in two halves: the checks and the targets (the folders named, the groups' folders
// the widened choice covers, the pins found `under` a folder), then, under the launch-route lock
// when a service runs, the recorded choice and the rewritten folders.
struct RouteMigratePlan {
  std::vector<std::string> named;  // the requested folders, canonical
  LaunchRouteChoice working;       // the stored choice widened by the request, in memory only
  std::vector<std::string> targets;
};
Result<RouteMigratePlan> plan_route_migrate(const AccountStore& store, const std::filesystem::path& data_dir,
                                            const op::RouteMigrate& request, int64_t now);
Result<json::Value> apply_route_migrate(const std::filesystem::path& data_dir, RuntimeState* runtime,
                                        const op::RouteMigrate& request, const RouteMigratePlan& plan, int64_t now);
// A pin's checks (its folders), then, under the lock, the folders taken out of the choice.
Result<std::vector<std::string>> check_route_pin(const op::RoutePin& request);
Result<json::Value> apply_route_pin(const std::filesystem::path& data_dir, RuntimeState* runtime,
                                    const std::vector<std::string>& named, bool all);
Result<json::Value> project_bindings_answer(const std::filesystem::path& data_dir);

// Without the running service the rotation is refused; an unknown group is "Project not found.".
Status check_rotation(const AccountStore& store, const RuntimeState* runtime, const std::string& pool);
// The rotation itself, under the capability lock: a new salt, the proxy told, the routes rewritten.
Result<json::Value> rotate_pool_capability_answer(const AccountStore& store, RuntimeState& runtime,
                                                  const std::string& pool, int64_t now);

Result<json::Value> codex_route_answer(const AccountStore& store, const std::filesystem::path& data_dir,
                                       const RuntimeState* runtime, const ExternalSignInServices& external,
                                       std::optional<bool> enabled);

Result<json::Value> launch_keys_answer(const AccountStore& store, const std::filesystem::path& data_dir,
                                       const std::string& agent, const std::optional<std::string>& folder);

}  // namespace lanternwick
