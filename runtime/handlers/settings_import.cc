#include "runtime/handlers/settings_import.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/inbox.h"
#include "core/agents/agent_settings_changes.h"
#include "core/agents/claude_model.h"
#include "core/files/private_storage.h"
#include "core/limits/ceiling_operations.h"
#include "core/limits/spend_file.h"
#include "core/organizations/folder_rules.h"
#include "core/organizations/group_changes.h"
#include "core/organizations/organization_changes.h"
#include "core/organizations/repository_walk.h"
#include "core/programs/repository_roots.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/shell/hook_choice.h"
#include "runtime/handlers/github.h"

namespace lanternwick {
namespace {

json::Value texts(const std::vector<std::string>& list) {
  json::Value::Items items;
  for (const std::string& s : list) items.push_back(json::Value::string(s));
  return json::Value::array(std::move(items));
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

bool holds(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Names match with Unicode white space trimmed at both ends and ASCII letters in any case.
bool same_name(std::string_view a, std::string_view b) {
  return eq_ignore_ascii_case(trim_unicode_white_space(a), trim_unicode_white_space(b));
}

// An entry names a GitHub repository: the web host, "/", a 1 to 39 character owner of letters,
// digits and inner hyphens, "/", and a name without a further slash.
struct GithubRepository {
  std::string owner;
  std::string name;
};
std::optional<GithubRepository> github_repository(std::string_view entry) {
  const std::string host = github_host() + "/";
  if (!entry.starts_with(host)) return std::nullopt;
  entry.remove_prefix(host.size());
  const size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = entry.substr(0, slash);
  const std::string_view name = entry.substr(slash + 1);
  if (!is_github_owner_name(owner) || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return GithubRepository{std::string(owner), std::string(name)};
}

// The group here a bundle group stands for: the first (never the pay-per-token group) holding a
// clone of one of its repositories, else the first of the same name.
const Project* recognised_group(const Snapshot& s, const BundleGroupEntry& g, const RepositoryWalk& walk) {
  for (const Project& p : s.projects) {
    if (p.tokens) continue;
    for (const WalkEntry& found : walk.repositories) {
      if (found.remote && holds(g.repositories, *found.remote) && holds(p.folders, found.folder)) return &p;
    }
  }
  for (const Project& p : s.projects) {
    if (!p.tokens && same_name(p.name, g.name)) return &p;
  }
  return nullptr;
}

// The canonical directory a plain folder resolves to, or none.
std::optional<std::string> existing_directory(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  if (!std::filesystem::is_directory(canonical, ec) || ec) return std::nullopt;
  return utf8_lossy(canonical.string());
}

GroupPreview preview_group(const Snapshot& s, const BundleGroupEntry& g, const RepositoryWalk& walk) {
  GroupPreview row;
  row.name = g.name;
  row.pool = g.pool;
  row.organization = g.organization;
  row.also_organizations = g.also_organizations;
  row.sources = g.sources;
  const Project* here = recognised_group(s, g, walk);
  if (here) row.here = here->pool;
  auto gain = [&](const std::string& folder) {
    if ((here && holds(here->folders, folder)) || holds(row.folders, folder)) return;
    row.folders.push_back(folder);
  };
  for (const std::string& repository : g.repositories) {
    bool found_one = false;
    for (const WalkEntry& found : walk.repositories) {
      if (found.remote != repository) continue;
      found_one = true;
      gain(found.folder);
    }
    if (!found_one) row.missing.push_back(repository);
  }
  for (const std::string& folder : g.plain_folders) {
    if (std::optional<std::string> directory = existing_directory(folder)) {
      gain(*directory);
    } else {
      row.missing.push_back(folder);
    }
  }
  for (const std::string& entry : row.missing) {
    if (github_repository(entry)) row.clonable.push_back(entry);
  }
  return row;
}

// An inbox client id: 1 to 1,024 bytes, each visible ASCII (0x21 to 0x7E), so no blank.
bool visible_client_id(std::string_view text) {
  return !text.empty() && text.size() <= 1024 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::optional<InboxPreview> preview_inbox(const std::filesystem::path& data_dir, const BundleInbox& inbox) {
  const std::optional<std::string> origin = normalize_inbox_origin(inbox.origin);
  if (!origin || !visible_client_id(inbox.client_id)) return std::nullopt;
  InboxPreview preview{*origin, "none", std::nullopt};
  auto saved = read_inbox_link(data_dir);
  if (saved.ok() && *saved) preview.here = (*saved)->origin == *origin ? "saved" : "other";
  if (preview.here != "saved") {
    // The person pastes this into a shell: a value that holds anything beyond letters, digits and
    // "/._-+:@" is quoted, whatever the bundle holds.
    preview.command = "lanternwick inbox set --origin " + shell_quote(*origin, ShellQuote::when_needed) +
                      " --client-id " + shell_quote(inbox.client_id, ShellQuote::when_needed);
  }
  return preview;
}

json::Value choice_value(const std::optional<ChoicePreview>& choice) {
  if (!choice) return json::Value::null();
  return json::Value::object(
      {{"choice", json::Value::string(choice->choice)}, {"action", json::Value::string(choice->action)}});
}

// The pool map the preview's groups give: a group recognised here stands for its bundle group,
// and a group the import is to make (one not recognised that gains folders or may clone some) has
// no pool here until it is saved. A later group of the same pool replaces an earlier one.
BundlePoolMap preview_pool_map(const std::vector<GroupPreview>& groups) {
  BundlePoolMap pools;
  for (const GroupPreview& row : groups) {
    if (row.here) {
      pools[row.pool] = row.here;
    } else if (!row.folders.empty() || !row.clonable.empty()) {
      pools[row.pool] = std::nullopt;
    }
  }
  return pools;
}

// The working state of one apply.
struct ApplyState {
  std::vector<std::string> refused;
  BundlePoolMap pools;  // the bundle's pool to the pool here, as the preview saw it and the groups step saved it
  uint64_t groups = 0;
  uint64_t cloned = 0;
  uint64_t policies = 0;
  uint64_t provider_organizations = 0;
  uint64_t ceilings = 0;
  std::optional<std::string> shell_hook;
  std::optional<std::string> claude_model;
  std::optional<std::string> inbox_command;
};

std::optional<Snapshot> store_copy(AccountStore& store) {
  auto published = read_store(store);
  if (!published.ok()) return std::nullopt;
  return clone_snapshot(**published);
}

// An organization here by name, else by a domain it shares with the bundle's organization of
// that name.
std::optional<std::string> resolve_organization_name(const Snapshot& copy, const Bundle& bundle,
                                                     const std::string& name) {
  for (const Organization& o : copy.organizations) {
    if (same_name(o.name, name)) return o.id;
  }
  const auto carried = std::find_if(bundle.organizations.begin(), bundle.organizations.end(),
                                    [&](const BundleOrganization& o) { return same_name(o.name, name); });
  if (carried == bundle.organizations.end()) return std::nullopt;
  for (const Organization& o : copy.organizations) {
    for (const std::string& domain : o.domains) {
      for (const std::string& theirs : carried->domains) {
        if (eq_ignore_ascii_case(domain, theirs)) return o.id;
      }
    }
  }
  return std::nullopt;
}

// An existing group gains the folders and keeps its pool, name, accounts and organizations.
Result<Project> extend_group(AccountStore& store, const Snapshot& copy, const Project& group,
                             std::vector<std::string> added) {
  std::vector<std::string> folders = group.folders;
  folders.insert(folders.end(), added.begin(), added.end());
  std::vector<std::string> serving;
  for (const Account& a : copy.accounts) {
    if (account_serves_group(copy, a, group.pool)) serving.push_back(a.id);
  }
  return save_group(store, group.pool, group.name, std::move(folders), std::move(serving), std::nullopt);
}

// A new group of the row's name and folders, in the organizations here that its names resolve to.
Result<Project> create_group(AccountStore& store, const Snapshot& copy, const Bundle& bundle, const GroupPreview& row,
                             std::vector<std::string> folders) {
  std::vector<std::string> organizations;
  auto add = [&](const std::string& name) {
    std::optional<std::string> id = resolve_organization_name(copy, bundle, name);
    if (id && !holds(organizations, *id)) organizations.push_back(*id);
  };
  if (row.organization) add(*row.organization);
  for (const std::string& name : row.also_organizations) add(name);
  return save_group_checked(store,
                            {.name = row.name, .folders = std::move(folders), .organizations = std::move(organizations)});
}

void apply_group(AccountStore& store, const Snapshot& copy, const Bundle& bundle, const GroupPreview& row,
                 const std::optional<std::string>& clone_root, const CloneFunction& clone, ApplyState& state) {
  std::vector<std::string> folders = row.folders;
  if (clone_root) {
    for (const std::string& entry : row.clonable) {
      const std::optional<GithubRepository> repository = github_repository(entry);
      if (!repository) continue;
      Result<std::string> folder = clone(repository->owner, repository->name, *clone_root);
      if (folder.ok()) {
        folders.push_back(std::move(*folder));
        ++state.cloned;
      } else {
        state.refused.push_back("clone " + entry);
      }
    }
  }
  if (folders.empty()) return;
  const Project* existing = row.here ? find_group(copy, *row.here) : nullptr;
  if (existing && existing->tokens) existing = nullptr;
  Result<Project> saved = existing ? extend_group(store, copy, *existing, std::move(folders))
                                   : create_group(store, copy, bundle, row, std::move(folders));
  if (!saved.ok()) {
    state.refused.push_back("group " + row.name);
    return;
  }
  state.pools[row.pool] = saved->pool;
  ++state.groups;
  if (row.sources.empty()) return;
  std::vector<std::string> sources = saved->sources;
  for (const std::string& source : row.sources) {
    if (!holds(sources, source)) sources.push_back(source);
  }
  if (!set_group_sources(store, saved->pool, sources).ok()) state.refused.push_back("sources of " + row.name);
}

void apply_agents(const std::filesystem::path& data_dir, const Bundle& bundle, ApplyState& state) {
  if (!bundle.agents) return;
  bool failed = !set_default_agent(data_dir.string(), bundle.agents->default_agent).ok();
  for (const std::string& id : bundle.agents->disabled) {
    if (!set_agent_enabled(data_dir.string(), id, false).ok()) failed = true;
  }
  if (failed) state.refused.push_back("agents");
}

void apply_policies(AccountStore& store, const Bundle& bundle, ApplyState& state) {
  std::vector<std::string> here;
  if (std::optional<Snapshot> copy = store_copy(store)) {
    for (const Project& p : copy->projects) here.push_back(p.pool);
  }
  for (RotationPolicy policy : bundle.policies) {
    policy.last_switched_at.reset();
    if (auto mapped = state.pools.find(policy.pool); mapped != state.pools.end()) {
      if (!mapped->second) {
        state.refused.push_back("a rotation policy of " + policy.pool);
        continue;
      }
      policy.pool = *mapped->second;
    } else if (policy.pool != "default" && !holds(here, policy.pool)) {
      state.refused.push_back("a rotation policy of " + policy.pool);
      continue;
    }
    if (policy.target == "claude_cli") policy.enabled = false;
    if (save_rotation_policy(store, std::move(policy)).ok()) {
      ++state.policies;
    } else {
      state.refused.push_back("a rotation policy");
    }
  }
}

bool acceptable_provider_team(std::string_view id) {
  if (id.size() > 300) return false;
  if (!id.starts_with("claude:") && !id.starts_with("codex:")) return false;
  const std::optional<std::u32string> points = decode_utf8(id);
  if (!points) return false;
  for (char32_t c : *points) {
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

void apply_provider_teams(AccountStore& store, const Bundle& bundle, ApplyState& state) {
  std::optional<Snapshot> copy = store_copy(store);
  if (!copy || copy->organizations.empty()) return;
  for (const BundleOrganization& carried : bundle.organizations) {
    if (carried.provider_organizations.empty()) continue;
    const auto match = std::find_if(copy->organizations.begin(), copy->organizations.end(),
                                    [&](const Organization& o) { return same_name(o.name, carried.name); });
    if (match == copy->organizations.end()) continue;
    const std::string refusal = "provider teams of " + carried.name;
    auto guard = lock_store_writes(store);
    if (!guard.ok()) {
      state.refused.push_back(refusal);
      continue;
    }
    Snapshot locked = clone_snapshot(guard->committed());
    auto target = std::find_if(locked.organizations.begin(), locked.organizations.end(),
                               [&](const Organization& o) { return o.id == match->id; });
    if (target == locked.organizations.end()) {
      state.refused.push_back(refusal);
      continue;
    }
    std::vector<std::string> claimed;
    for (const Organization& o : locked.organizations) {
      claimed.insert(claimed.end(), o.provider_organizations.begin(), o.provider_organizations.end());
    }
    uint64_t added = 0;
    for (const std::string& id : carried.provider_organizations) {
      if (!acceptable_provider_team(id) || holds(claimed, id) || holds(target->provider_organizations, id) ||
          target->provider_organizations.size() >= 64) {
        continue;
      }
      target->provider_organizations.push_back(id);
      ++added;
    }
    if (added == 0) continue;
    push_event(locked, "organization", std::nullopt, "updated", store.clock());
    if (commit_snapshot(*guard, std::move(locked)).ok()) {
      store.raise_change_counter();
      state.provider_organizations += added;
    } else {
      state.refused.push_back(refusal);
    }
  }
}

void apply_shell_hook(const std::filesystem::path& data_dir, const Preview& preview, ApplyState& state) {
  if (!preview.shell_hook || preview.shell_hook->action != "set") return;
  if (write_shell_hook_flag(data_dir.string(), preview.shell_hook->choice == "on").ok()) {
    state.shell_hook = preview.shell_hook->choice;
  } else {
    state.refused.push_back("terminal hook");
  }
}

void apply_ceilings(AccountStore& store, const std::filesystem::path& data_dir, const Bundle& bundle,
                    ApplyState& state) {
  std::optional<Snapshot> copy = store_copy(store);
  if (!copy) return;
  std::vector<Ceiling> spend;
  if (auto file = load_spend_file(data_dir); file.ok()) spend = file->ceilings;
  auto already_at_most = [&](const ChainScope& scope, uint32_t cents) {
    return std::any_of(spend.begin(), spend.end(),
                       [&](const Ceiling& c) { return c.scope == scope && c.cents <= cents; });
  };
  for (const BundleCeiling& ceiling : bundle.ceilings) {
    ChainScope scope = ChainScope::machine();
    std::string name = "this computer";
    if (ceiling.group) {
      const auto group = std::find_if(bundle.groups.begin(), bundle.groups.end(),
                                      [&](const BundleGroupEntry& g) { return g.pool == *ceiling.group; });
      if (group == bundle.groups.end()) continue;
      name = group->name;
      const std::optional<std::string> pool = landing_pool(state.pools, *copy, *ceiling.group);
      if (!pool) {
        state.refused.push_back("ceiling of " + name);
        continue;
      }
      scope = ChainScope::project(*pool);
    }
    if (already_at_most(scope, ceiling.cents)) continue;
    const int64_t now = std::max<int64_t>(store.clock().unix_now_secs(), 0);
    auto set = set_ceiling_command(data_dir, *copy, scope, static_cast<double>(ceiling.cents) / 100.0, "cli", now);
    if (set.ok()) {
      ++state.ceilings;
    } else if (set.code() == ceiling_message::kOwnKeyFirstCode) {
      state.refused.push_back("ceiling of " + name + " (it needs its own key here)");
    } else {
      state.refused.push_back("ceiling of " + name);
    }
  }
}

void apply_claude_model(const std::filesystem::path& data_dir, const Preview& preview, ApplyState& state) {
  if (!preview.claude_model || preview.claude_model->action != "set") return;
  const std::string& model = preview.claude_model->choice;
  if (!is_valid_claude_model_name(model)) {
    state.refused.push_back("Claude model");
    return;
  }
  if (std::optional<std::string> recorded = read_claude_model_file(data_dir.string())) {
    state.claude_model = *recorded;
    return;
  }
  json::Writer w;
  w.begin_object().key("model").string(model).key("schema").string("claude-model/1").end_object();
  if (write_private_file((data_dir / "claude-model.json").string(), w.text()).ok()) {
    state.claude_model = model;
  } else {
    state.refused.push_back("Claude model");
  }
}

// The last line of a failed run's text, without its line end.
std::string_view last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const size_t feed = text.rfind('\n');
  return feed == std::string_view::npos ? text : text.substr(feed + 1);
}

}  // namespace

Preview preview_settings_bundle(const std::filesystem::path& data_dir, const Snapshot& snapshot, const Bundle& bundle,
                                const std::vector<std::string>& roots) {
  Preview preview;
  const RepositoryWalk walk = walk_repository_folders(roots, snapshot);
  for (const BundleGroupEntry& g : bundle.groups) preview.groups.push_back(preview_group(snapshot, g, walk));
  std::vector<std::string> claimed;
  for (const Organization& o : snapshot.organizations) {
    claimed.insert(claimed.end(), o.provider_organizations.begin(), o.provider_organizations.end());
  }
  for (const BundleOrganization& o : bundle.organizations) {
    const bool here = std::any_of(snapshot.organizations.begin(), snapshot.organizations.end(),
                                  [&](const Organization& mine) { return same_name(mine.name, o.name); });
    if (!here) preview.organizations.push_back(o.name);
    for (const std::string& id : o.provider_organizations) {
      if (!holds(claimed, id)) ++preview.provider_organizations;
    }
  }
  preview.policies = bundle.policies.size();
  preview.agents = bundle.agents.has_value();
  if (bundle.inbox) preview.inbox = preview_inbox(data_dir, *bundle.inbox);
  if (bundle.shell_hook == "on" || bundle.shell_hook == "off") {
    preview.shell_hook = ChoicePreview{*bundle.shell_hook, shell_hook_off(data_dir.string()) ? "kept" : "set"};
  }
  if (bundle.claude_model && is_valid_claude_model_name(*bundle.claude_model)) {
    preview.claude_model =
        ChoicePreview{*bundle.claude_model, read_claude_model_file(data_dir.string()) ? "kept" : "set"};
  }
  std::vector<Ceiling> spend;
  if (auto file = load_spend_file(data_dir); file.ok()) spend = file->ceilings;
  preview.ceilings =
      ceiling_import_statuses(bundle.ceilings, bundle.groups, preview_pool_map(preview.groups), snapshot, spend);
  return preview;
}

json::Value preview_value(const Preview& p) {
  json::Value::Items groups;
  for (const GroupPreview& g : p.groups) {
    json::Value::Members m = {{"name", json::Value::string(g.name)},
                              {"pool", json::Value::string(g.pool)},
                              {"exists", json::Value::boolean(g.here.has_value())}};
    if (g.here) m.push_back({"here", json::Value::string(*g.here)});
    m.push_back({"organization", text_or_null(g.organization)});
    if (!g.also_organizations.empty()) m.push_back({"also_organizations", texts(g.also_organizations)});
    m.push_back({"folders", texts(g.folders)});
    m.push_back({"missing", texts(g.missing)});
    m.push_back({"clonable", texts(g.clonable)});
    m.push_back({"sources", texts(g.sources)});
    groups.push_back(json::Value::object(std::move(m)));
  }
  json::Value::Items ceilings;
  for (const CeilingImportStatus& c : p.ceilings) {
    ceilings.push_back(json::Value::object({{"group", text_or_null(c.name)},
                                            {"cents", json::Value::unsigned_integer(c.cents)},
                                            {"action", json::Value::string(c.status)}}));
  }
  json::Value inbox = json::Value::null();
  if (p.inbox) {
    inbox = json::Value::object({{"origin", json::Value::string(p.inbox->origin)},
                                 {"here", json::Value::string(p.inbox->here)},
                                 {"command", text_or_null(p.inbox->command)}});
  }
  json::Value preview = json::Value::object({{"groups", json::Value::array(std::move(groups))},
                                             {"organizations", texts(p.organizations)},
                                             {"ceilings", json::Value::array(std::move(ceilings))},
                                             {"inbox", std::move(inbox)},
                                             {"shell_hook", choice_value(p.shell_hook)},
                                             {"claude_model", choice_value(p.claude_model)},
                                             {"policies", json::Value::unsigned_integer(p.policies)},
                                             {"provider_organizations", json::Value::unsigned_integer(p.provider_organizations)},
                                             {"agents", json::Value::boolean(p.agents)}});
  return sort_all_objects(std::move(preview));
}

json::Value apply_settings_bundle(AccountStore& store, const std::filesystem::path& data_dir, const Bundle& bundle,
                                  const Preview& preview, const std::optional<std::string>& clone_root,
                                  const CloneFunction& clone) {
  ApplyState state;
  state.pools = preview_pool_map(preview.groups);
  for (const BundleOrganization& o : bundle.organizations) {
    if (!holds(preview.organizations, o.name)) continue;
    if (!add_organization(store, o.name, o.domains).ok()) state.refused.push_back("organization " + o.name);
  }
  auto published = read_store(store);
  if (!published.ok()) {
    return json::Value::object(
        {{"applied", json::Value::boolean(false)}, {"error", json::Value::string(published.message())}});
  }
  const Snapshot copy = clone_snapshot(**published);
  for (const GroupPreview& row : preview.groups) apply_group(store, copy, bundle, row, clone_root, clone, state);
  apply_agents(data_dir, bundle, state);
  apply_policies(store, bundle, state);
  apply_provider_teams(store, bundle, state);
  apply_shell_hook(data_dir, preview, state);
  apply_ceilings(store, data_dir, bundle, state);
  apply_claude_model(data_dir, preview, state);
  if (preview.inbox) state.inbox_command = preview.inbox->command;
  return json::Value::object({{"applied", json::Value::boolean(true)},
                              {"groups", json::Value::unsigned_integer(state.groups)},
                              {"cloned", json::Value::unsigned_integer(state.cloned)},
                              {"policies", json::Value::unsigned_integer(state.policies)},
                              {"provider_organizations", json::Value::unsigned_integer(state.provider_organizations)},
                              {"shell_hook", text_or_null(state.shell_hook)},
                              {"claude_model", text_or_null(state.claude_model)},
                              {"ceilings", json::Value::unsigned_integer(state.ceilings)},
                              {"inbox_command", text_or_null(state.inbox_command)},
                              {"refused", texts(state.refused)}});
}

Result<json::Value> run_settings_import(AccountStore& store, const std::filesystem::path& data_dir,
                                        const SettingsImportRequest& request, const CloneFunction& clone) {
  LW_ASSIGN_OR_RETURN(Bundle bundle, read_settings_bundle(json::write_value(request.bundle)));
  if (signer_key_malformed(request.signer)) return Error{kSignerInvalid};
  const SignatureCheck check = check_signature(unsigned_bundle_bytes(bundle), bundle.signature, request.signer);
  std::vector<std::string> roots = request.under;
  if (roots.empty()) {
    std::optional<std::string> home = home_dir_from_env();
    if (!home) return Error{kSettingsNoHome};
    roots.push_back(std::move(*home));
  }
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const Preview preview = preview_settings_bundle(data_dir, snapshot, bundle, roots);
  // Every object of the answer comes with its members sorted, as in any answer.
  json::Value::Members answer = {{"preview", preview_value(preview)}, {"signature", signature_check_value(check)}};
  if (!request.apply) {
    answer.push_back({"applied", json::Value::boolean(false)});
    return sort_all_objects(json::Value::object(std::move(answer)));
  }
  if (std::optional<std::string> refused = signature_error(check)) return Error{*refused};
  const std::optional<std::string> clone_root = request.clone ? std::optional<std::string>(roots.front()) : std::nullopt;
  json::Value result = apply_settings_bundle(store, data_dir, bundle, preview, clone_root, clone);
  answer.push_back({"applied", json::Value::boolean(true)});
  answer.push_back({"result", std::move(result)});
  return sort_all_objects(json::Value::object(std::move(answer)));
}

Result<json::Value> push_settings_to_machine(const std::string& machine, const RemoteTool& tool,
                                             const std::string& bytes, const std::string& signer, bool apply,
                                             const SshRunner& runner) {
  if (check_machine_name(machine)) return Error{kSettingsMachineName};
  if (std::optional<std::string> refused = check_remote_paths(tool)) return Error{*refused};
  std::vector<std::string> words = {"--json", "settings", "import", "/dev/stdin", "--signer", signer};
  if (apply) words.push_back("--apply");
  Result<std::string> ran = runner(ssh_args(machine, remote_command_line(tool, words)), bytes);
  if (ran.ok()) {
    auto answer = json::read_strict(*ran);
    if (!answer.ok()) return Error{kSettingsNotAnswered};
    return std::move(*answer);
  }
  auto reply = json::read_strict(last_line(ran.message()));
  if (reply.ok() && reply->is_object()) {
    const json::Value* error = reply->find("error");
    if (error && error->is_string()) return Error{error->as_string()};
  }
  return Error{kSettingsNotAnswered};
}

}  // namespace lanternwick
