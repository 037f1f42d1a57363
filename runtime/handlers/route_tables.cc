#include "runtime/handlers/route_tables.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/credentials/claude_bindings.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/launch_route_table.h"
#include "core/organizations/released_folders.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

void store_codex_folder_groups(const ProxyCells& cells, const Snapshot& snapshot) {
  std::vector<FolderGroup> groups;
  for (FolderRoute& r : codex_folder_routes(snapshot)) groups.push_back({std::move(r.path), std::move(r.pool)});
  cells.codex_folder_groups->store(std::optional<std::vector<FolderGroup>>(std::move(groups)));
}

// The capabilities of the released folders, the releases the bindings still wait for included;
// none of those when the bindings cannot be read. With `record` the file is saved as well (the
// stale records dropped, the waiting releases recorded); otherwise it is only read.
ReleasedCapabilities released_capabilities(const fs::path& data_dir, const std::vector<FolderRoute>& routes,
                                           std::string_view token, const PoolSalts& salts, int64_t now, bool record) {
  std::vector<std::pair<std::string, std::string>> waiting;
  if (Result<std::vector<ClaudeBinding>> bindings = load_claude_bindings(data_dir); bindings.ok()) {
    waiting = binding_releases(*bindings, routes, load_launch_routes(data_dir));
  }
  if (record) return released_folders(data_dir, waiting, routes, token, salts, now);
  return peek_released_folders(data_dir, waiting, routes, token, salts, now);
}

// The capabilities of each group's Claude routes together with those of the folders Codex's route
// serves (each text once), and the released folders' capabilities as launch capabilities.
void store_capabilities(const ProxyCells& cells, const Snapshot& snapshot, const std::vector<FolderRoute>& routes,
                        std::string_view token, const PoolSalts& salts, const ReleasedCapabilities& released) {
  PoolCapabilities capabilities = folder_capability_table(routes, token, salts);
  for (auto& [pool, texts] : folder_capability_table(codex_folder_routes(snapshot), token, salts)) {
    std::vector<std::string>& kept = capabilities[pool];
    for (std::string& text : texts) {
      if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(std::move(text));
    }
  }
  LaunchCapabilities launch;
  for (const auto& [pool, entries] : released) {
    for (const ReleasedCapability& e : entries) launch[pool].push_back(LaunchCapability{e.capability, e.current_group});
  }
  cells.pool_capabilities->store(std::move(capabilities));
  cells.launch_capabilities->store(std::move(launch));
}

// The route tables from the store as it is now. At the proxy's start also the folder bindings,
// from the folders the route writer last recorded as bound, and the released folders file is
// saved; the running service's publications, made after every store change beside the route
// writer (which saves that file itself), only read it.
void fill_tables(const ProxyCells& cells, const AccountStore& store, const fs::path& data_dir, std::string_view token,
                 bool at_start) {
  Result<std::shared_ptr<const Snapshot>> read = read_store(store);
  if (!read.ok()) return;
  const Snapshot& snapshot = **read;
  const PoolSalts salts = read_pool_salts(data_dir);
  const std::vector<FolderRoute> routes = scan_folder_route(snapshot);
  const int64_t now = std::max<int64_t>(store.clock().unix_now_secs(), 0);
  store_codex_folder_groups(cells, snapshot);
  store_capabilities(cells, snapshot, routes, token, salts,
                     released_capabilities(data_dir, routes, token, salts, now, at_start));
  if (!at_start) return;
  std::set<std::string> bound;
  if (Result<std::vector<ClaudeBinding>> bindings = load_claude_bindings(data_dir); bindings.ok()) {
    for (ClaudeBinding& b : *bindings) bound.insert(std::move(b.folder));
  }
  cells.folder_bindings->store(folder_bindings_of(routes, bound, project_folder_report(snapshot), token, salts));
}

}  // namespace

void fill_route_tables(const ProxyCells& cells, const AccountStore& store, const fs::path& data_dir,
                       std::string_view token) {
  fill_tables(cells, store, data_dir, token, true);
}

void publish_route_tables(RuntimeState& runtime, const ProxyCells& cells, std::string_view token) {
  MutexLock lock(runtime.route_table_lock());
  fill_tables(cells, *runtime.store(), runtime.data_dir(), token, false);
}

void publish_route_tables(RuntimeState& runtime) {
  const std::shared_ptr<const ProxyHandle>& proxy = runtime.proxy();
  if (proxy) publish_route_tables(runtime, proxy->cells(), proxy->token());
}

FolderBindings folder_bindings_of(const std::vector<FolderRoute>& routes, const std::set<std::string>& covered,
                                  const std::vector<FolderRoute>& project_folders, std::string_view token,
                                  const PoolSalts& salts) {
  FolderBindings bindings;
  for (const FolderRoute& r : routes) {
    if (!covered.contains(r.path)) continue;
    bindings.folder_of[folder_capability(token, r.pool, salts, r.path)] = r.path;
    bindings.folders.push_back(r.path);
    bindings.groups_of[r.path].insert(r.pool);
  }
  for (const FolderRoute& r : project_folders) {
    if (auto it = bindings.groups_of.find(r.path); it != bindings.groups_of.end()) it->second.insert(r.pool);
  }
  return bindings;
}

void publish_codex_folder_groups(RuntimeState& runtime, const ProxyCells& cells) {
  MutexLock lock(runtime.route_table_lock());
  Result<std::shared_ptr<const Snapshot>> read = read_store(*runtime.store());
  if (read.ok()) store_codex_folder_groups(cells, **read);
}

}  // namespace lanternwick
