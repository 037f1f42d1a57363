#include "core/backups/backup_restore.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/delegated_seats.h"
#include "core/accounts/machine_registry.h"
#include "core/accounts/store_accounts.h"
#include "core/backups/backup_file.h"
#include "core/backups/backup_writer.h"
#include "core/files/private_storage.h"
#include "core/files/spend_file_lock.h"
#include "core/organizations/folder_rules.h"
#include "core/organizations/group_changes.h"
#include "core/organizations/organization_changes.h"
#include "core/records/backup_payload.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using IdMap = std::map<std::string, std::string>;

std::optional<std::string> mapped(const IdMap& map, const std::string& id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> mapped_list(const IdMap& map, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    auto m = mapped(map, id);
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  }
  return out;
}

bool same_ascii_folded(std::string_view a, std::string_view b) {
  return ascii_lower(trim_unicode_white_space(a)) == ascii_lower(trim_unicode_white_space(b));
}

bool identities_match(const ExternalIdentity& a, const ExternalIdentity& b) {
  return a.account_id && b.account_id && *a.account_id == *b.account_id && a.organization_id == b.organization_id;
}

bool is_claude_key(const Account& a) { return a.provider == Provider::claude && a.kind == AccountKind::api_key; }

const Project* find_group(const Snapshot& s, std::string_view pool) {
  for (const Project& g : s.projects) {
    if (g.pool == pool) return &g;
  }
  return nullptr;
}

// The first account of `provider` in `pool` whose stored sign-in has this access token.
std::optional<std::string> account_with_token(AccountStore& store, const Snapshot& s, Provider provider,
                                              std::string_view pool, const std::string& token) {
  for (const Account& a : s.accounts) {
    if (a.provider != provider || a.pool != pool) continue;
    auto stored = read_account_credential(store, a.id);
    if (stored.ok() && stored->access_token == token) return a.id;
  }
  return std::nullopt;
}

std::optional<std::string> account_by_identity(AccountStore& store, const Account& b, const std::string& pool) {
  if (!b.external_identity) return std::nullopt;
  auto found = find_account_by_identity(store, b.provider, pool, *b.external_identity);
  if (!found.ok() || !*found) return std::nullopt;
  return (*found)->id;
}

// A stored sign-in of the same provider account that is at least as fresh as the backup's and
// carries another refresh token: the backup's one may have been renewed since.
Credential freshest_credential(AccountStore& store, const Snapshot& s, const Account& b, const Credential& backup) {
  Credential chosen = backup;
  if (!b.external_identity) return chosen;
  bool replaced = false;
  for (const Account& a : s.accounts) {
    if (a.provider != b.provider || !a.external_identity || !identities_match(*a.external_identity, *b.external_identity)) {
      continue;
    }
    auto stored = read_account_credential(store, a.id);
    if (!stored.ok() || stored->refresh_token == backup.refresh_token) continue;
    if (stored->expires_at.value_or(0) < backup.expires_at.value_or(0)) continue;
    if (!replaced || stored->expires_at.value_or(0) > chosen.expires_at.value_or(0)) {
      chosen = std::move(*stored);
      replaced = true;
    }
  }
  return chosen;
}

struct Restore {
  Restore(AccountStore& s, const Payload& payload) : store(s), p(payload) {}
  AccountStore& store;
  const Payload& p;
  RestoreSummary summary;
  IdMap accounts;
  IdMap organizations;
  std::set<std::string> restored;
  std::map<std::string, std::string> pool_repairs;  // store id -> the backup's pool
  struct PutAside {
    const Account* backup;
    Credential credential;
  };
  std::vector<PutAside> keys;

  // Saves a backup account in `pool`; counts and maps it.
  void save(const Account& b, const std::string& pool, const Credential& credential) {
    SaveAccountRequest request;
    request.label = b.label;
    request.provider = b.provider;
    request.kind = b.kind;
    request.pool = pool;
    request.credential = credential;
    request.identity = b.external_identity;
    request.reuse = true;  // a sign-in the group already holds updates that account
    request.placement = false;
    auto saved = save_account(store, request);
    if (!saved.ok()) {
      ++summary.failed;
      return;
    }
    if (saved->pool != b.pool) pool_repairs[saved->id] = b.pool;
    if (!b.enabled) (void)edit_account(store, saved->id, std::nullopt, false);
    accounts[b.id] = saved->id;
    restored.insert(saved->id);
    ++summary.added;
  }

  void account(const Snapshot& copy, const Account& b) {
    auto c = p.credentials.find(b.id);
    const Credential* credential = c == p.credentials.end() ? nullptr : &c->second;
    std::optional<std::string> found;
    if (std::any_of(copy.accounts.begin(), copy.accounts.end(), [&](const Account& a) { return a.id == b.id; })) {
      found = b.id;
    } else {
      found = account_by_identity(store, b, b.pool);
    }
    if (found) {
      accounts[b.id] = *found;
      auto written = credential ? restore_account_credential(store, *found, *credential) : Result<bool>(false);
      ++(written.ok() && *written ? summary.added : summary.skipped);
      return;
    }
    if (credential) {
      // A Claude API key is looked for by its key in the pay-per-token group only; without one
      // nothing matches it.
      std::optional<std::string> token_pool = b.pool;
      if (is_claude_key(b)) {
        auto group = std::find_if(copy.projects.begin(), copy.projects.end(), [](const Project& g) { return g.tokens; });
        token_pool = group != copy.projects.end() ? std::optional<std::string>(group->pool) : std::nullopt;
      }
      if (token_pool && account_with_token(store, copy, b.provider, *token_pool, credential->access_token)) {
        ++summary.skipped;
        return;
      }
    }
    if (!credential) {
      ++summary.failed;
      return;
    }
    Credential chosen = freshest_credential(store, copy, b, *credential);
    std::string pool = b.pool;
    if (const Project* group = find_group(copy, b.pool); group && !group->organizations.empty()) {
      auto in_default = account_by_identity(store, b, "default");
      if (!in_default) in_default = account_with_token(store, copy, b.provider, "default", chosen.access_token);
      if (in_default) {
        accounts[b.id] = *in_default;
        ++summary.skipped;
        return;
      }
      pool = "default";
    }
    if (is_claude_key(b)) {
      keys.push_back({&b, std::move(chosen)});
      return;
    }
    save(b, pool, chosen);
  }

  void organization(const Organization& o) {
    if (restore_organization(store, o).ok()) {
      organizations[o.id] = o.id;
      ++summary.organizations;
    }
  }

  Status match_organization(const Organization& o) {
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
    const Organization* match = nullptr;
    for (const Organization& x : s.organizations) {
      if (x.id == o.id) match = &x;
    }
    for (const Organization& x : s.organizations) {
      if (!match && same_ascii_folded(x.name, o.name)) match = &x;
    }
    for (const Organization& x : s.organizations) {
      if (match) break;
      for (const std::string& d : o.domains) {
        if (std::any_of(x.domains.begin(), x.domains.end(), [&](const std::string& y) { return ascii_lower(y) == ascii_lower(d); })) {
          match = &x;
          break;
        }
      }
    }
    if (match) organizations[o.id] = match->id;
    return {};
  }

  void group(Project g) {
    if (auto sources = p.project_sources.find(g.pool); sources != p.project_sources.end()) g.sources = sources->second;
    std::vector<std::string> listed;
    if (auto first = p.project_organizations.find(g.pool); first != p.project_organizations.end()) {
      listed.push_back(first->second);
    }
    if (auto more = p.project_more_organizations.find(g.pool); more != p.project_more_organizations.end()) {
      listed.insert(listed.end(), more->second.begin(), more->second.end());
    }
    g.organizations = mapped_list(organizations, listed);
    if (restore_group(store, std::move(g)).ok()) ++summary.projects;
  }

  Status run(const Snapshot& copy, const std::filesystem::path& data_dir);
};

Status Restore::run(const Snapshot& copy, const std::filesystem::path& data_dir) {
  for (const Account& b : p.accounts) account(copy, b);

  for (RotationPolicy policy : p.policies) {
    const bool held = std::any_of(copy.policies.begin(), copy.policies.end(), [&](const RotationPolicy& x) {
      return x.provider == policy.provider && x.pool == policy.pool;
    });
    if (held) continue;
    policy.enabled = false;
    (void)save_rotation_policy(store, policy);
  }

  for (const Organization& o : p.organizations) {
    organization(o);
    if (!organizations.count(o.id)) LW_RETURN_IF_ERROR(match_organization(o));
  }
  for (const Project& g : p.projects) group(g);

  for (PutAside& key : keys) save(*key.backup, key.backup->pool, key.credential);

  for (const auto& [id, since] : p.elsewhere) {
    auto to = mapped(accounts, id);
    if (!to) continue;
    auto location = p.locations.find(id);
    (void)set_account_elsewhere(store, *to, true, since,
                                location == p.locations.end() ? std::nullopt : std::optional(location->second));
  }
  for (const auto& member : p.machine_members) {
    const std::string& machine_pool = member.second;
    auto to = mapped(accounts, member.first);
    auto machine = std::find_if(p.machines.begin(), p.machines.end(), [&](const Machine& m) { return m.pool == machine_pool; });
    if (!to || machine == p.machines.end()) continue;
    (void)add_machine(store, *to, MachineDescription{machine->name, machine->aliases, machine->identity}, machine->created_at);
  }
  for (const auto& [id, record] : p.delegated_out) {
    if (auto to = mapped(accounts, id)) (void)record_delegated_out(store, *to, record);
  }
  for (const auto& [id, agent] : p.assigned_to) {
    if (auto to = mapped(accounts, id)) (void)assign_account_to_agent(store, *to, agent);
  }

  if (!restored.empty()) (void)clear_organization_choices(store, restored);
  for (const auto& [id, organization] : p.memberships) {
    auto to = mapped(accounts, id);
    if (!to) continue;
    auto context = organization == "personal" ? std::optional<std::string>("personal") : mapped(organizations, organization);
    if (context) (void)restore_organization_membership(store, *to, *context);
  }
  for (const auto& [id, list] : p.also_organizations) {
    if (auto to = mapped(accounts, id)) (void)restore_also_organizations(store, *to, mapped_list(organizations, list));
  }
  for (const auto& [pool, ids] : p.project_shared_accounts) {
    (void)restore_group_shared_accounts(store, pool, mapped_list(accounts, ids));
  }
  if (!p.domain_rule_retired && !restored.empty()) (void)repair_restored_organizations(store, restored);
  for (const auto& [id, pool] : pool_repairs) {
    auto moved = restore_account_pool(store, id, pool);
    if (!moved.ok() || !*moved) ++summary.returned_to_default;
  }

  const int64_t now = store.clock().unix_now_secs();
  {
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
    for (const ProjectRule& rule : p.rules) {
      auto to = mapped(accounts, rule.account_id);
      if (!to || (rule.expires_at && *rule.expires_at <= now)) continue;
      const bool held = std::any_of(s.rules.begin(), s.rules.end(), [&](const ProjectRule& x) {
        return x.path == rule.path && x.provider == rule.provider;
      });
      if (held) continue;
      if (store_project_rule(store, rule.path, *to, rule.target, rule.enabled, rule.expires_at).ok()) ++summary.rules;
    }
  }
  for (const auto& [key, id] : p.routes) {
    const size_t colon = key.find(':');
    auto to = mapped(accounts, id);
    if (colon == std::string::npos || !to) continue;
    const std::string word = key.substr(0, colon), pool = key.substr(colon + 1);
    if (word != "claude" && word != "codex") continue;
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
    if (s.routes.count(key)) continue;
    const Provider provider = word == "claude" ? Provider::claude : Provider::codex;
    if (select_account_for_transfer(store, provider, pool, *to).ok()) ++summary.routes;
  }
  for (const AgentKeyCopy& key : p.agent_keys) {
    // The look and the save under one hold of the spend lock, like every agent-key save: a key the
    // person saves meanwhile is found here and never replaced by the backup's.
    MutexLock spend_lock(spend_file_mutex());
    LW_ASSIGN_OR_RETURN(std::optional<AgentKey> held, find_agent_key(store, key.service, key.pool));
    if (held) continue;
    if (save_agent_key(store, key.service, key.pool, key.value, key.model).ok()) ++summary.agent_keys;
  }
  for (const auto& [name, text] : p.settings) {
    auto limit = settings_file_limit(name);
    if (!limit || text.size() > *limit) continue;
    const std::string path = (data_dir / name).string();
    // "spend.json" is written under the spend-file lock, so that no ceiling check reads it
    // between the look and the write.
    std::optional<MutexLock> spend_lock;
    if (name == "spend.json") spend_lock.emplace(spend_file_mutex());
    // A file of that name, whatever it holds, is never replaced.
    if (auto there = platform::link_status(path); there.ok() || !there.error().not_found()) continue;
    const std::string bytes = name.ends_with(".json") ? text : text + "\n";
    if (write_private_file(path, bytes).ok()) ++summary.settings;
  }
  return {};
}

}  // namespace

json::Value restore_summary_json(const RestoreSummary& s) {
  auto n = [](uint64_t v) { return json::Value::unsigned_integer(v); };
  return json::Value::object({{"added", n(s.added)},
                              {"agent_keys", n(s.agent_keys)},
                              {"failed", n(s.failed)},
                              {"organizations", n(s.organizations)},
                              {"projects", n(s.projects)},
                              {"returned_to_default", n(s.returned_to_default)},
                              {"routes", n(s.routes)},
                              {"rules", n(s.rules)},
                              {"settings", n(s.settings)},
                              {"skipped", n(s.skipped)}});
}

Result<RestoreSummary> restore_backup_file(AccountStore& store, const std::filesystem::path& folder,
                                           std::string_view name, BackupKeyStore& holder) {
  if (!is_backup_file_name(name)) return Error{backup_message::kChooseBackup};
  BackupRead read = read_backup_file(folder, name);
  if (!read.envelope) {
    return Error{read.fault == BackupReadFault::unreadable ? backup_message::kNotFound : backup_message::kNotBackup};
  }
  const Envelope& e = *read.envelope;
  auto nonce = base64_decode_strict(e.nonce);
  auto data = base64_decode_strict(e.data);
  if (!nonce || nonce->size() != kAeadNonceBytes || !data) return Error{backup_message::kNotBackup};

  LW_ASSIGN_OR_RETURN(BackupKey key, obtain_backup_key(holder, /*may_create=*/false));
  auto plaintext = open_backup_data(key.key, *nonce, backup_aad(e.created_at, e.store, e.accounts, e.missing), *data);
  // The envelope's key id is not trusted to tell a changed file from another key's: whatever
  // fails authentication cannot be opened here.
  if (!plaintext) return Error{backup_message::kOtherKey};
  auto payload = read_backup_payload(*plaintext);
  wipe_text(*plaintext);
  if (!payload.ok()) return payload.error();
  struct Wipe {
    Payload& p;
    ~Wipe() { wipe_backup_payload_secrets(p); }
  } wipe{*payload};
  LW_ASSIGN_OR_RETURN(Snapshot copy, snapshot_copy(store));

  Restore restore(store, *payload);
  LW_RETURN_IF_ERROR(restore.run(copy, store.data_folder()));
  return restore.summary;
}

}  // namespace lanternwick
