// The proxy's route tables: what it keeps of the groups' folder routes. The Codex folder groups
// (which group a Codex request from a folder serves) and the accepted route capabilities (each
// group's folder capabilities, those of the folders Codex's route gives it, and the capabilities
// released folders keep on the route of the group they left).
// They are worked out from the store as it is when they are published, with the groups' salts
// ("pool-salts.json"), the route writer's bindings and the released folders file. A release the
// route writer has yet to record (a bound folder whose route is gone or serves another group now)
// counts as recorded at the publication, so a moved folder's old capability is admitted from the
// change on, not only once the routes were written again.
// - `publish_route_tables`: the running service's publication, made after every store change of
//   an operation, by the capability rotation and by the monitor's upkeep. Each publication reads
//   its inputs and replaces the tables under the runtime's route-table lock, so publications take
//   effect in the order of their reads: a later one never puts back the tables of an older store.
// - `publish_codex_folder_groups`: the Codex folder groups alone, the same way (every pass).
// - `fill_route_tables`: the same work without the lock, for the proxy's start, before anything
//   else can publish; it also fills the folder bindings from the folders "claude-bindings.json"
//   records as bound, which the monitor's upkeep replaces after its first write of the routes,
//   and it saves "released-folders.json" (stale records dropped, waiting releases recorded), which
//   the publications only read.
// - `folder_bindings_of`: the proxy's folder bindings from a write of the Claude Code routes, made
//   by the monitor's upkeep and by the capability rotation.
// Thread-safety: blocks on the file system, so asynchronous code calls through the bridge. The
// route-table lock is held only within a call, never across a wait; inside it only the store's
// read and the proxy's cells are taken.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/folder_routes.h"
#include "core/store/account_store.h"
#include "proxy/proxy_cells.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

void fill_route_tables(const ProxyCells& cells, const AccountStore& store, const std::filesystem::path& data_dir,
                       std::string_view token);

// The tables of the proxy that owns `cells` and `token`; the runtime gives the store, the data
// folder and the lock. The second form publishes to the runtime's own proxy, and does nothing
// without one.
void publish_route_tables(RuntimeState& runtime, const ProxyCells& cells, std::string_view token);
void publish_route_tables(RuntimeState& runtime);

void publish_codex_folder_groups(RuntimeState& runtime, const ProxyCells& cells);

// The proxy's folder bindings after a write of the Claude Code routes: each folder the write
// covered (`covered`) under its capability, with the groups each such folder is in by `routes`
// and by the groups' own folders (`project_folders`).
FolderBindings folder_bindings_of(const std::vector<FolderRoute>& routes, const std::set<std::string>& covered,
                                  const std::vector<FolderRoute>& project_folders, std::string_view token,
                                  const PoolSalts& salts);

}  // namespace lanternwick
