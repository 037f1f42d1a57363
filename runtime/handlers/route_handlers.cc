#include "runtime/handlers/route_handlers.h"

#include <algorithm>
#include <set>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/anthropic_keys.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/catalog_launch.h"
#include "core/external/codex_route.h"
#include "core/external/sign_in_documents.h"
#include "core/files/data_folder.h"
#include "core/limits/spend_file.h"
#include "core/log/event_log.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/group_changes.h"
#include "core/programs/repository_folders.h"
#include "core/credentials/digest_names.h"
#include "platform/files.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/route_tables.h"
#include "runtime/handlers/unwritten_capability.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> route_pairs(const std::vector<FolderRoute>& routes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const FolderRoute& r : routes) pairs.emplace_back(r.path, r.pool);
  return pairs;
}

json::Value strings_json(const std::vector<std::string>& texts) {
  json::Value::Items items;
  for (const std::string& t : texts) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

// The folders a rotation left on the old capability, each with why: its settings could not be
// read or written, they hold the person's own values, or they belong to another user.
json::Value unrewritten_folder_values(const ClaudeRouteReport& report) {
  json::Value::Items items;
  const auto add = [&](const std::vector<std::string>& folders, std::string_view reason) {
    for (const std::string& folder : folders) {
      items.push_back(json::Value::object({{"folder", json::Value::string(folder)},
                                           {"reason", json::Value::string(std::string(reason))}}));
    }
  };
  add(report.failed, "unreadable");
  add(report.refused, "persons_values");
  add(report.foreign_owner, "another_user");
  return json::Value::array(std::move(items));
}

}  // namespace

Result<std::vector<std::string>> check_route_folders(const std::vector<std::string>& folders) {
  std::vector<std::string> checked;
  for (const std::string& folder : folders) {
    if (folder.empty() || folder[0] != '/') return Error{route_message::kNotAbsolute};
    std::optional<std::string> canonical = platform::real_path(folder);
    if (!canonical || !is_valid_utf8(*canonical)) return Error{route_message::kFolderNotFound};
    checked.push_back(std::move(*canonical));
  }
  return checked;
}

json::Value route_scan_answer(const fs::path& data_dir, const op::RouteScan& request) {
  json::Value answer = scan_route_pins(request.root, request.depth);
  json::Value::Members& members = answer.members();
  json::Member choice{"choice", launch_route_choice_json(load_launch_routes(data_dir))};
  members.insert(members.begin() + 1, std::move(choice));  // after "capped", keys stay sorted
  return answer;
}

Result<RouteMigratePlan> plan_route_migrate(const AccountStore& store, const fs::path& data_dir,
                                            const op::RouteMigrate& request, int64_t now) {
  RouteMigratePlan plan;
  LW_ASSIGN_OR_RETURN(plan.named, check_route_folders(request.folders));
  if (plan.named.empty() && !request.all && !request.under) return Error{route_message::kNameForMigrate};
  std::vector<std::string> pinned;
  if (request.under) pinned = migratable_pin_folders(scan_route_pins(*request.under, 4));
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));

  plan.working = load_launch_routes(data_dir);
  if (request.all) plan.working.all = true;
  for (const std::string& f : plan.named) plan.working.folders.push_back(MovedFolder{f, now});
  std::vector<fs::path> targets;
  for (const std::string& f : folders_under_choice(route_pairs(scan_folder_route(snapshot)), plan.working)) {
    targets.emplace_back(f);
  }
  for (const std::string& f : plan.named) targets.emplace_back(f);
  for (const std::string& f : pinned) targets.emplace_back(f);
  // Ordered component by component, so a folder's subfolders follow it ("/a/b" before "/a-b") and
  // two spellings of one folder end up side by side, where the first one written is kept.
  // Each folder's components are worked out once, not at every comparison.
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  keyed.reserve(targets.size());
  for (fs::path& t : targets) keyed.emplace_back(path_components(t.string()), std::move(t));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) targets[i] = std::move(keyed[i].second);
  dedup_paths(targets);
  for (const fs::path& t : targets) plan.targets.push_back(t.string());
  return plan;
}

Result<json::Value> apply_route_migrate(const fs::path& data_dir, RuntimeState* runtime,
                                        const op::RouteMigrate& request, const RouteMigratePlan& plan, int64_t now) {
  LaunchRouteChoice covering = plan.working;
  if (!request.dry_run) {
    LW_ASSIGN_OR_RETURN(covering, add_launch_route_folders(data_dir, plan.named, request.all, now));
    // Cleared as soon as the choice is recorded, so a rewrite that fails after it never leaves the
    // service reading the choice it had before.
    if (runtime) runtime->clear_launch_routes();
  }
  LW_ASSIGN_OR_RETURN(auto outcomes, release_folder_routes(data_dir, covering, plan.targets, request.dry_run));

  uint64_t removed = 0;
  json::Value::Items rows;
  json::Value::Items remaining;
  for (const auto& [folder, outcome] : outcomes) {
    if (outcome.state == "removed") ++removed;
    rows.push_back(json::Value::object({{"folder", json::Value::string(folder)},
                                        {"keys", strings_json(outcome.keys)},
                                        {"state", json::Value::string(outcome.state)}}));
    if (!request.dry_run) {
      for (json::Value& pin : claude_route_pins(folder)) remaining.push_back(std::move(pin));
    }
  }
  // Every migration that changed something is logged, whether the service or the tool ran it.
  if (!request.dry_run) {
    log_event("launch_route_migrate",
              {{"folders", rows.size()}, {"removed", removed}, {"remaining", remaining.size()}});
  }
  json::Value::Members answer{{"choice", launch_route_choice_json(load_launch_routes(data_dir))},
                               {"dry_run", json::Value::boolean(request.dry_run)},
                               {"folders", json::Value::array(std::move(rows))}};
  // A dry run changed nothing, so nothing remains to be said about what is left.
  if (!request.dry_run) answer.push_back({"remaining", json::Value::array(std::move(remaining))});
  answer.push_back({"removed", json::Value::unsigned_integer(removed)});
  return json::Value::object(std::move(answer));
}

Result<std::vector<std::string>> check_route_pin(const op::RoutePin& request) {
  LW_ASSIGN_OR_RETURN(std::vector<std::string> named, check_route_folders(request.folders));
  if (named.empty() && !request.all) return Error{route_message::kNameForPin};
  return named;
}

Result<json::Value> apply_route_pin(const fs::path& data_dir, RuntimeState* runtime,
                                    const std::vector<std::string>& named, bool all) {
  LW_ASSIGN_OR_RETURN(LaunchRouteChoice choice, remove_launch_route_folders(data_dir, named, all));
  if (runtime) runtime->clear_launch_routes();
  return json::Value::object({{"choice", launch_route_choice_json(choice)}});
}

Result<json::Value> project_bindings_answer(const fs::path& data_dir) {
  LW_ASSIGN_OR_RETURN(std::vector<ClaudeBinding> bindings, load_claude_bindings(data_dir));
  json::Value::Items rows;
  for (const ClaudeBinding& b : bindings) {
    rows.push_back(json::Value::object({{"base_url", json::Value::string(b.base_url)},
                                        {"folder", json::Value::string(b.folder)},
                                        {"pool", json::Value::string(b.pool)}}));
  }
  return json::Value::object({{"bindings", json::Value::array(std::move(rows))}});
}

Status check_rotation(const AccountStore& store, const RuntimeState* runtime, const std::string& pool) {
  if (runtime == nullptr || !runtime->proxy()) return Error{kNeedsRunningService};
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  for (const Project& p : snapshot.projects) {
    if (p.pool == pool) return {};
  }
  return Error{group_message::kNotFound};
}

Result<json::Value> rotate_pool_capability_answer(const AccountStore& store, RuntimeState& runtime,
                                                  const std::string& pool, int64_t now) {
  const ProxyHandle& proxy = *runtime.proxy();
  const fs::path& data_dir = runtime.data_dir();
  LW_ASSIGN_OR_RETURN(PoolSalts salts, read_pool_salts_to_change(data_dir));
  Result<std::string> salt = new_pool_salt();
  if (!salt.ok()) return Error{route_message::kSaltUnsaved};
  salts[pool] = *salt;
  // The file keeps the old salts on a failed write; its message says what stood in the way.
  LW_RETURN_IF_ERROR(write_pool_salts(data_dir, salts));
  proxy.cells().pool_salts->store(salts);

  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const ClaudeRouteProxy route_proxy{proxy.address(), proxy.token(), salts, folder_placeholder_token(runtime)};
  const std::vector<FolderRoute> routes = scan_folder_route(snapshot);
  Result<ClaudeRouteReport> written = write_folder_claude_route(data_dir, routes, route_proxy, now);
  // The proxy's tables come from the new salts either way: when the folders keep the old
  // capability, the proxy stops admitting it all the same.
  publish_route_tables(runtime);
  if (!written.ok()) {
    return rotation_left_old_capability(written.error(), data_dir, routes, pool, proxy.token(), salts);
  }
  const ClaudeRouteReport& report = *written;
  proxy.cells().folder_bindings->store(
      folder_bindings_of(routes, report.routed, project_folder_report(snapshot), proxy.token(), salts));
  runtime.clear_launch_routes();

  log_event("capability_rotated", {{"folders", report.written}});
  json::Value not_rewritten = unrewritten_folder_values(report);
  const uint64_t skipped = not_rewritten.items().size();
  return json::Value::object({
      {"folders_rewritten", json::Value::unsigned_integer(report.written)},
      {"not_rewritten", std::move(not_rewritten)},
      {"note", json::Value::string(route_message::kRotationNote)},
      {"pool", json::Value::string(pool)},
      {"rotated", json::Value::boolean(true)},
      {"skipped", json::Value::unsigned_integer(skipped)},
  });
}

Result<json::Value> codex_route_answer(const AccountStore& store, const fs::path& data_dir, const RuntimeState* runtime,
                                       const ExternalSignInServices& external, std::optional<bool> enabled) {
  const std::optional<std::string> path = external.codex_config_path ? external.codex_config_path() : std::nullopt;
  if (enabled) {
    if (runtime == nullptr || !runtime->proxy()) return Error{kNeedsRunningService};
    if (!path) return Error{codex_route_message::kUnreadable};
    const ProxyHandle& proxy = *runtime->proxy();
    if (*enabled) {
      const PoolSalts salts = proxy.cells().pool_salts->copy();
      LW_RETURN_IF_ERROR(apply_codex_route(*path, proxy.address(), auto_pool_digest_name(proxy.token(), salts)));
      LW_RETURN_IF_ERROR(write_codex_route_marker(data_dir.string(), true));
      log_event("codex_route", {{"switch", "on"}});
    } else {
      LW_RETURN_IF_ERROR(write_codex_route_marker(data_dir.string(), false));
      LW_RETURN_IF_ERROR(remove_codex_route(*path));
      log_event("codex_route", {{"switch", "off"}});
    }
  }
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  std::set<std::string> routed;
  for (const FolderRoute& r : codex_folder_routes(snapshot)) routed.insert(r.pool);
  std::vector<std::string> projects;
  for (const Project& p : snapshot.projects) {
    if (routed.contains(p.pool)) projects.push_back(p.name);
  }
  const CodexConfigState state = read_codex_config_state(path);
  return json::Value::object({
      {"applied", json::Value::boolean(state.applied)},
      {"config", text_or_null(path)},
      {"conflict", state.conflict ? json::Value::string(codex_route_message::kForeignProvider) : json::Value::null()},
      {"on", json::Value::boolean(codex_route_on(data_dir.string()))},
      {"projects", strings_json(projects)},
  });
}

namespace {

const Project* group_of(const Snapshot& snapshot, const std::string& pool) {
  for (const Project& p : snapshot.projects) {
    if (p.pool == pool) return &p;
  }
  return nullptr;
}

json::Value key_entry(json::Value::Members members) { return sorted_json(json::Value::object(std::move(members))); }

}  // namespace

Result<json::Value> launch_keys_answer(const AccountStore& store, const fs::path& data_dir, const std::string& agent,
                                       const std::optional<std::string>& folder) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const bool openrouter = catalog_agent_env(agent).ok();
  const bool hermes = agent == "hermes";
  bool anthropic_section = false;
  if (auto entry = find_catalog_agent(agent); entry && entry->is_object()) anthropic_section = entry->find("anthropic") != nullptr;
  const bool group_keys = hermes || anthropic_section;

  json::Value::Items keys;
  if (openrouter) {
    const std::optional<AgentKey> serving = find_agent_key_for_folder(snapshot, "openrouter", folder);
    std::vector<const AgentKey*> listed;
    for (const AgentKey& k : snapshot.agent_keys) {
      if (k.service == "openrouter") listed.push_back(&k);
    }
    auto is_serving = [&](const AgentKey* k) { return serving && *k == *serving; };
    auto rank = [&](const AgentKey* k) {
      if (is_serving(k)) return 0;
      if (!k->pool) return 1;
      return group_of(snapshot, *k->pool) ? 3 : 2;
    };
    std::stable_sort(listed.begin(), listed.end(), [&](const AgentKey* a, const AgentKey* b) {
      const int ra = rank(a), rb = rank(b);
      if (ra != rb) return ra < rb;
      if (ra == 3) return group_of(snapshot, *a->pool)->name < group_of(snapshot, *b->pool)->name;
      return false;
    });
    for (const AgentKey* k : listed) {
      const bool usable = is_serving(k);
      std::string name = "This computer";
      if (k->pool) name = group_of(snapshot, *k->pool) ? group_of(snapshot, *k->pool)->name : *k->pool;
      json::Value why = json::Value::null();
      if (!usable) {
        why = json::Value::string(!k->pool ? "This folder's group has an OpenRouter key of its own."
                                            : "Used in the folders of " + name + ".");
      }
      keys.push_back(key_entry({{"kind", json::Value::string("openrouter")},
                                {"scope", json::Value::string(k->pool ? "group" : "machine")},
                                {"pool", text_or_null(k->pool)},
                                {"name", json::Value::string(name)},
                                {"model", text_or_null(k->model)},
                                {"usable", json::Value::boolean(usable)},
                                {"default", json::Value::boolean(usable)},
                                {"why_not", why},
                                {"metered", json::Value::boolean(true)}}));
    }
  }
  if (hermes) {
    LW_ASSIGN_OR_RETURN(std::vector<AnthropicKey> saved, read_anthropic_keys(data_dir.string()));
    for (const AnthropicKey& k : saved) {
      keys.push_back(key_entry({{"kind", json::Value::string("anthropic")},
                                {"name", json::Value::string(k.name)},
                                {"model", text_or_null(k.model)},
                                {"usable", json::Value::boolean(true)},
                                {"default", json::Value::boolean(false)},
                                {"why_not", json::Value::null()},
                                {"metered", json::Value::boolean(false)}}));
    }
  }
  if (group_keys) {
    const Project* tokens = nullptr;
    for (const Project& p : snapshot.projects) {
      if (p.tokens) {
        tokens = &p;
        break;
      }
    }
    if (tokens) {
      std::optional<std::string> selected;
      if (auto it = snapshot.routes.find("claude:" + tokens->pool); it != snapshot.routes.end()) selected = it->second;
      const bool ceiling = group_has_ceiling(data_dir, tokens->pool);
      bool inside = !folder;
      for (const std::string& f : tokens->folders) inside = inside || path_lies_under(*folder, f);
      for (const Account& a : snapshot.accounts) {
        if (a.pool != tokens->pool || a.provider != Provider::claude || a.kind != AccountKind::api_key) continue;
        const char* why = nullptr;
        if (!a.enabled) {
          why = "This key is disabled. Enable it to launch on it.";
        } else if (tokens->off) {
          why = "This group is switched off in Lanternwick, so it serves no request. Turn it on in Lanternwick, or "
                "work in a folder of another group.";
        } else if (!ceiling) {
          why = "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and "
                "the ceiling is what stops them.";
        } else if (!inside) {
          why = "This folder is not in the pay-per-token group. Add it to the group first, then launch on its key.";
        } else if (!selected || *selected != a.id) {
          why = "The group's selected key serves its launches. Select this key in the group to launch on it.";
        }
        keys.push_back(key_entry({{"kind", json::Value::string("group")},
                                  {"pool", json::Value::string(tokens->pool)},
                                  {"group", json::Value::string(tokens->name)},
                                  {"account_id", json::Value::string(a.id)},
                                  {"name", json::Value::string(a.label)},
                                  {"model", json::Value::null()},
                                  {"selected", json::Value::boolean(selected && *selected == a.id)},
                                  {"usable", json::Value::boolean(why == nullptr)},
                                  {"default", json::Value::boolean(false)},
                                  {"why_not", why ? json::Value::string(why) : json::Value::null()},
                                  {"metered", json::Value::boolean(true)}}));
      }
    }
  }
  bool none_usable = true;
  for (const json::Value& k : keys) none_usable = none_usable && !k.find("usable")->as_bool();
  return json::Value::object({
      {"agent", json::Value::string(agent)},
      {"anthropic", json::Value::boolean(hermes)},
      {"folder", text_or_null(folder)},
      {"group_keys", json::Value::boolean(group_keys)},
      {"keys", json::Value::array(std::move(keys))},
      {"none_usable", json::Value::boolean(none_usable)},
      {"openrouter", json::Value::boolean(openrouter)},
  });
}

}  // namespace lanternwick
