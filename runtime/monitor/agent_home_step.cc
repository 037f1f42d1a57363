#include "runtime/monitor/agent_home_step.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "async/blocking.h"
#include "core/credentials/digest_names.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/shell_map_file.h"
#include "core/log/event_log.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/released_folders.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/claude_agent_home.h"
#include "runtime/handlers/route_tables.h"
#include "runtime/handlers/shell_hook_handlers.h"
#include "runtime/monitor/usage_check_step.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

void feed_agent_folder(Fingerprint& f, const std::optional<fs::path>& folder) {
  if (!folder) return;
  const std::string settings = (*folder / "settings.json").string();
  f.time(file_time(settings, false));
  f.time(file_time(settings, true));
  for (const char* name : kClaudeHomeItems) f.time(file_time((*folder / name).string(), false));
  f.time(file_time((*folder / "AGENTS.md").string(), false));
}

// Everything the upkeep's work depends on beyond what the folder routes' fingerprint covers.
uint64_t upkeep_fingerprint(const Snapshot& snapshot, uint64_t routes, const PoolSalts& salts,
                            const ShellHomeSources& sources, bool shell_token, const fs::path& data_dir) {
  Fingerprint f;
  f.count(routes);
  f.count(salts.size());
  for (const auto& [pool, salt] : salts) {  // a map: sorted bytewise
    f.text(pool);
    f.text(salt);
  }
  Fingerprint inner;
  auto known = [&](const Project& p) -> const std::string* {
    for (const std::string& id : p.organizations) {
      for (const Organization& o : snapshot.organizations) {
        if (o.id == id) return &o.id;
      }
    }
    return nullptr;
  };
  const bool any_organization =
      std::any_of(snapshot.projects.begin(), snapshot.projects.end(), [&](const Project& p) { return known(p); });
  inner.flag(any_organization);
  for (const Project& p : snapshot.projects) {
    inner.text(p.pool);
    const std::string* organization = known(p);
    inner.flag(organization != nullptr);
    if (organization) inner.text(*organization);
  }
  if (any_organization) {
    feed_agent_folder(inner, sources.claude_folder);
    feed_agent_folder(inner, sources.codex_folder);
  }
  f.count(inner.finish());
  f.flag(shell_token);
  const std::string route_file = (data_dir / "launch-route.json").string();
  f.time(file_time(route_file, true));
  platform::OsResult<platform::FileStatus> st = platform::file_status(route_file);
  f.count(st.ok() ? st->size : 0);
  return f.finish();
}

// `bindings` with the groups of each of its folders taken again from the store's routes and
// group folders.
FolderBindings regrouped(FolderBindings bindings, const std::vector<FolderRoute>& routes,
                         const std::vector<FolderRoute>& project_folders) {
  bindings.groups_of.clear();
  for (const std::string& folder : bindings.folders) bindings.groups_of[folder];
  for (const std::vector<FolderRoute>* list : {&routes, &project_folders}) {
    for (const FolderRoute& r : *list) {
      if (auto it = bindings.groups_of.find(r.path); it != bindings.groups_of.end()) it->second.insert(r.pool);
    }
  }
  return bindings;
}

bool routed_lists_changed(AgentHomeState& state, const ClaudeRouteReport& report) {
  BindingLists next{sorted_unique_texts(report.refused), sorted_unique_texts(report.failed), sorted_unique_texts(report.foreign_owner)};
  bool changed = true;
  {
    auto locked = state.binding_lists.lock();
    if (!locked.poisoned()) {
      if (!*locked) {
        changed = !next.user_values.empty() || !next.skipped.empty() || !next.another_user.empty();
      } else {
        changed = **locked != next;
      }
      *locked = std::move(next);
    }
  }
  return changed || report.written + report.removed != 0;
}

}  // namespace

Task<void> keep_agent_homes(RuntimeState& runtime, const AgentHomeProxy& proxy, const ShellHomeSources& sources,
                            EventLog* log) {
  auto event = [log](std::string_view name, std::initializer_list<EventField> fields) {
    if (log) {
      log->log(name, std::span<const EventField>(fields.begin(), fields.size()));
    } else {
      log_event(name, fields);
    }
  };
  AgentHomeState& state = runtime.agent_homes();
  const fs::path& data_dir = runtime.data_dir();
  Result<Snapshot> first = snapshot_copy(*runtime.store());
  if (!first.ok()) co_return;
  run_blocking([&] { publish_codex_folder_groups(runtime, proxy.cells); });

  const bool shell_token = run_blocking([&] { return folder_placeholder_token(runtime); });
  std::optional<uint64_t> fingerprint;
  {
    auto cache = state.git_cache.lock();
    if (cache.poisoned()) co_return;
    const uint64_t routes = folder_route_fingerprint(*first, proxy.address, *cache);
    fingerprint = upkeep_fingerprint(*first, routes, read_pool_salts(data_dir), sources, shell_token, data_dir);
  }
  {
    auto last = state.last_fingerprint.lock();
    if (!last.poisoned() && *last == fingerprint) co_return;
  }

  // A rotation of a group's capability waits until the folders are written with the salts read
  // below, and the upkeep for a rotation under way: otherwise the folders and the proxy's binding
  // table could keep the old salt after the rotation answered.
  std::optional<AsyncMutex::Guard> rotations = co_await runtime.capability_lock().lock();
  auto upkeep = co_await state.upkeep_lock.lock();
  Result<Snapshot> second = snapshot_copy(*runtime.store());
  if (!second.ok()) co_return;
  const Snapshot& snapshot = *second;

  const uint64_t scrubbed = run_blocking([&] { return scrub_home_api_keys(data_dir, snapshot.accounts); });
  if (scrubbed > 0) event("key_homes_scrubbed", {{"count", scrubbed}});

  const PoolSalts salts = read_pool_salts(data_dir);
  const std::vector<FolderRoute> routes = run_blocking([&] { return scan_folder_route(snapshot); });
  const int64_t now = runtime.store()->clock().unix_now_secs();
  Result<ClaudeRouteReport> report = run_blocking([&] {
    return write_folder_claude_route(data_dir, routes, ClaudeRouteProxy{proxy.address, proxy.token, salts, shell_token},
                                     now);
  });
  // The route tables come from the store as it is now, not from this upkeep's copy: a change an
  // operation published meanwhile stays in force.
  run_blocking([&] { publish_route_tables(runtime, proxy.cells, proxy.token); });
  if (!report.ok()) {
    // The bound folders stay as they were, but the groups each one is in follow the store.
    const std::vector<FolderRoute> project_folders = run_blocking([&] { return project_folder_report(snapshot); });
    proxy.cells.folder_bindings->store(regrouped(proxy.cells.folder_bindings->copy(), routes, project_folders));
    event("claude_binding", {{"result", "unreadable"}});
    co_return;
  }
  const std::vector<FolderRoute> project_folders = run_blocking([&] { return project_folder_report(snapshot); });
  proxy.cells.folder_bindings->store(folder_bindings_of(routes, report->routed, project_folders, proxy.token, salts));
  runtime.clear_launch_routes();
  rotations.reset();

  const bool binding_changed = routed_lists_changed(state, *report);

  const ActivationOutcome homes = run_blocking([&] {
    return activate_shell_homes(data_dir, snapshot, report->routed, proxy.address,
                                auto_pool_digest_name(proxy.token, salts), sources);
  });
  if (homes.homes_written > 0 || homes.failed > 0 || homes.map_written || homes.map_refused) {
    const char* map = homes.map_refused ? "refused" : homes.map_written ? "written" : "unchanged";
    event("shell_homes", {{"rows", homes.rows},
                              {"homes_written", homes.homes_written},
                              {"failed", homes.failed},
                              {"map", map}});
  }

  const bool wanted = run_blocking([&] { return map_wants_hooks(data_dir); });
  if (std::optional<bool> current = runtime.shell_hook_wanted(); current && *current != wanted) {
    apply_shell_hooks(runtime, wanted);
  }

  if (binding_changed) {
    event("claude_binding", {{"bound", report->written},
                                 {"removed", report->removed},
                                 {"skipped", report->failed.size()},
                                 {"user_values", report->refused.size()},
                                 {"another_user", report->foreign_owner.size()}});
  }
  {
    auto last = state.last_fingerprint.lock();
    if (!last.poisoned()) *last = fingerprint;
  }
}

Task<bool> agent_homes_step(PassContext& pass) {
  RuntimeState& runtime = pass.runtime;
  const std::shared_ptr<const ProxyHandle>& handle = runtime.proxy();
  if (!handle) co_return true;
  AgentHomeProxy proxy{handle->address(), handle->token(), handle->cells()};
  const ExternalSignInServices external = runtime_external_sign_ins(&runtime, runtime.data_dir());
  ShellHomeSources sources = run_blocking([&] {
    ShellHomeSources s;
    if (auto folder = external.tool_home_folder(Provider::claude)) s.claude_folder = fs::path(*folder);
    if (auto folder = external.tool_home_folder(Provider::codex)) s.codex_folder = fs::path(*folder);
    if (auto tool = locate_cli_binary()) s.mcp_command = McpCommand{tool->string(), {"mcp"}};
    return s;
  });
  co_await keep_agent_homes(runtime, proxy, sources, pass.services ? pass.services->fetch.log : nullptr);
  co_return true;
}

}  // namespace lanternwick
