#include "core/rules/commit_checks.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/rules/event_history.h"
#include "base/base64.h"
#include "base/text.h"

namespace lanternwick {
namespace {

constexpr size_t kBound = 256;
const Error kBounds{"Invalid metadata bounds"};
const Error kAccountMeta{"Invalid account metadata"};
const Error kMachineMeta{"Invalid machine metadata"};
constexpr std::string_view kSeatStays =
    "This seat was delegated to this computer by another machine. It stays in the group it was delegated to and is "
    "used only here; only that machine calls it back.";
constexpr std::string_view kLeaseRanOut =
    "This seat's lease ran out, so it is switched off here. The machine that delegated it extends its lease to use "
    "it again, or calls it back.";
constexpr std::string_view kSeatPurged =
    "This seat's sign-in was removed from this computer 30 days after its lease ran out. The machine that delegated "
    "it signs in to the account again and delegates it again.";
constexpr std::string_view kKeyOutside =
    "This Claude API key is outside the pay-per-token group, so no daily ceiling holds it, and Lanternwick never "
    "selects or launches it there. Move it to the pay-per-token group first.";
constexpr std::string_view kKeyStays =
    "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove the "
    "account to take it out.";
constexpr std::string_view kKeyNeverMoved =
    "A Claude API key is never moved or shared into another group: it belongs in the pay-per-token group, under its "
    "daily ceiling. Move it there, or remove the account.";

Error error(std::string_view text) { return Error{std::string(text)}; }

// Hashes a tuple of hashable fields, for the uniqueness sets of keys made of several fields.
struct FieldsHash {
  template <class... Fields>
  size_t operator()(const std::tuple<Fields...>& key) const {
    return std::apply(
        [](const auto&... field) {
          size_t h = 0;
          ((h = h * 1000003 ^ std::hash<std::decay_t<decltype(field)>>{}(field)), ...);
          return h;
        },
        key);
  }
};
template <class... Fields>
using UniqueKeys = std::unordered_set<std::tuple<Fields...>, FieldsHash>;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool ascii_set(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// 44 characters of standard base64 that the strict reader, which later reads the key, decodes
// to exactly 32 bytes.
bool is_sender_key(std::string_view key) {
  if (key.size() != 44) return false;
  const std::optional<std::string> bytes = base64_decode_strict(key);
  return bytes && bytes->size() == 32;
}

bool is_ssh_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name[0] != '-' && ascii_set(name, "-.:@_");
}

bool is_valid_route(const Snapshot& s, const std::string& key, const std::string& id) {
  const Account* a = find_account(s, id);
  if (!a || !a->enabled) return false;
  for (const auto& pool : pools_served_by_account(s, *a)) {
    if (key == route_key(a->provider, pool)) return true;
  }
  return false;
}

Status check_account(const Account& a) {
  bool ok = is_canonical_id(a.id) && is_valid_label(a.label) && is_group_id(a.pool) && a.created_at >= 1 &&
            !(a.provider == Provider::codex && a.kind == AccountKind::setup_token);
  if (ok && a.identity) {
    ok = !a.identity->empty() && a.identity->size() <= 256 && ascii_set(*a.identity, "-.:@_");
  }
  if (ok && a.usage) ok = is_valid_usage(*a.usage);
  if (ok && a.external_identity) ok = is_valid_external_identity(*a.external_identity);
  if (ok && a.usage_health) {
    const auto& h = *a.usage_health;
    ok = (h.status == "ok" || h.status == "failed" || h.status == "unavailable") && h.checked_at >= 1 &&
         h.next_check_at >= h.checked_at;
  }
  if (!ok) return kAccountMeta;
  return {};
}

Status check_project_rules(const Snapshot& s) {
  if (s.rules.size() > kBound) return kBounds;
  const Error invalid{"Invalid project rule metadata"};
  UniqueKeys<std::string, Provider> seen;
  for (const auto& r : s.rules) {
    const Account* a = find_account(s, r.account_id);
    if (!a || a->provider != r.provider) return invalid;
    if (r.path.empty() || r.path.size() > 1024 || !is_clean_text(r.path) || r.path[0] != '/') return invalid;
    if (!(r.target == "managed" || (r.target == "claude_cli" && r.provider == Provider::claude))) return invalid;
    if (r.created_at < 1 || (r.expires_at && *r.expires_at <= r.created_at)) return invalid;
    if (!seen.emplace(r.path, r.provider).second) return invalid;
  }
  return {};
}

Status check_fallback_chains(const Snapshot& s) {
  if (s.chains.size() > kBound) return kBounds;
  const Error invalid{"Invalid fallback chain metadata"};
  bool machine = false;
  std::unordered_set<std::string> projects, workflows;
  for (const auto& c : s.chains) {
    if (c.executors.empty() || c.executors.size() > 8 || c.updated_at < 1) return invalid;
    switch (c.scope.kind) {
      case ChainScope::Kind::machine:
        if (machine) return invalid;
        machine = true;
        break;
      case ChainScope::Kind::project:
        if (!projects.insert(c.scope.name).second || !find_group(s, c.scope.name)) return invalid;
        break;
      case ChainScope::Kind::workflow:
        if (!workflows.insert(c.scope.name).second || !is_workflow_id(c.scope.name)) return invalid;
        break;
    }
    for (const auto& e : c.executors) if (!check_executor(s, e).ok()) return invalid;
  }
  return {};
}

Status check_subscriptions_only(const Snapshot& s) {
  if (s.subscriptions_only.size() > kBound) return kBounds;
  std::unordered_set<std::string> seen;
  for (const auto& pool : s.subscriptions_only) {
    const Project* g = find_group(s, pool);
    if (!g || g->tokens || !seen.insert(pool).second) return Error{"Invalid fallback chain metadata"};
  }
  return {};
}

Status check_agent_keys(const Snapshot& s) {
  const Error invalid{"Invalid agent key metadata"};
  UniqueKeys<std::string, std::optional<std::string>> pairs;
  std::unordered_set<std::string> ids;
  for (const auto& k : s.agent_keys) {
    if (k.service != "zai" && k.service != "openrouter") return invalid;
    if (!pairs.emplace(k.service, k.pool).second) return invalid;
    if (k.pool && (!is_group_id(*k.pool) || *k.pool == "default")) return invalid;
    if (!is_canonical_id(k.id) || !ids.insert(k.id).second || find_account(s, k.id)) return invalid;
    if (k.saved_at < 1) return invalid;
    if (k.model && !valid_agent_model(k.service, *k.model)) return invalid;
  }
  return {};
}

Status check_kimi_accounts(const Snapshot& s) {
  const Error invalid{"Invalid Kimi Code account metadata"};
  std::unordered_set<std::string> ids;
  auto clean_bytes = [](const std::optional<std::string>& t, size_t max) {
    return !t || (!t->empty() && t->size() <= max && is_clean_text(*t));
  };
  for (const auto& k : s.kimi_accounts) {
    if (!is_canonical_id(k.id) || !ids.insert(k.id).second || find_account(s, k.id)) return invalid;
    if (std::any_of(s.agent_keys.begin(), s.agent_keys.end(), [&](const AgentKey& key) { return key.id == k.id; })) {
      return invalid;
    }
    if (!is_valid_label(k.label) || (k.region != "global" && k.region != "mainland-cn") || k.added_at < 1) {
      return invalid;
    }
    for (const auto* text : {&k.nickname, &k.tier}) {
      if (*text && clean_optional_text(**text) != **text) return invalid;
    }
    if (k.moved) {
      const auto& m = *k.moved;
      if (!clean_bytes(m.to, 255) || !clean_bytes(m.remote_id, 64) || !clean_bytes(m.program, 4096) ||
          !clean_bytes(m.data_dir, 4096) || m.at < 1) {
        return invalid;
      }
    }
  }
  return {};
}

Status check_machines(const Snapshot& s) {
  if (s.machines.size() > 64 || s.returns_to.size() > kBound) return kMachineMeta;
  std::unordered_set<std::string> pools;
  for (const auto& m : s.machines) {
    if (m.pool.size() < 8 || m.pool.rfind("machine_", 0) != 0 || !is_group_id(m.pool) || !pools.insert(m.pool).second) {
      return kMachineMeta;
    }
    if (!is_ssh_name(m.name) || (m.identity && !is_machine_identity(*m.identity)) || m.aliases.size() > 16 ||
        m.created_at < 1) {
      return kMachineMeta;
    }
    std::unordered_set<std::string> names{ascii_lower(m.name)};
    for (const auto& alias : m.aliases) {
      if (!is_ssh_name(alias) || !names.insert(ascii_lower(alias)).second) return kMachineMeta;
    }
  }
  auto machine_group = [](std::string_view pool) { return pool.rfind("machine_", 0) == 0; };
  for (const auto& g : s.projects) if (machine_group(g.pool)) return kMachineMeta;
  for (const auto& p : s.policies) if (machine_group(p.pool)) return kMachineMeta;
  for (const auto& a : s.accounts) {
    if (machine_group(a.pool) && (!pools.count(a.pool) || !s.elsewhere.count(a.id))) return kMachineMeta;
  }
  for (const auto& [id, pool] : s.returns_to) {
    const Account* a = find_account(s, id);
    if (!a || !machine_group(a->pool) || !is_group_id(pool) || machine_group(pool)) return kMachineMeta;
  }
  return {};
}

// The delegated map on its own; the comparison with the snapshot it replaces is the
// two-snapshot `check_delegated_seats` below.
Status check_delegated_seats(const Snapshot& s) {
  if (s.delegated.size() > kBound) return kAccountMeta;
  for (const auto& [id, d] : s.delegated) {
    if (!is_canonical_id(id) || !find_account(s, id) || !is_sender_key(d.sender_key)) return kAccountMeta;
    if ((d.from && !is_short_name(*d.from)) || !is_group_id(d.pool)) return kAccountMeta;
    if (d.granted_at < 1 || d.granted_at >= d.lease_until) return kAccountMeta;
    if (!d.ended_at && d.purged_at) return kAccountMeta;
    if (d.ended_at && (*d.ended_at < d.granted_at || (d.purged_at && *d.purged_at < *d.ended_at))) return kAccountMeta;
  }
  return {};
}

Status check_delegations_out(const Snapshot& s) {
  if (s.delegated_out.size() > kBound) return kAccountMeta;
  for (const auto& [id, d] : s.delegated_out) {
    bool ok = find_account(s, id) && !d.remote_id.empty() && d.remote_id.size() <= 64 &&
              std::all_of(d.remote_id.begin(), d.remote_id.end(), [](char c) { return is_ascii_hex_digit(c) || c == '-'; }) &&
              d.lease_hours >= 1 && d.lease_hours <= 720 && is_sender_key(d.sender_key) &&
              (!d.sent || (d.sent->size() == 16 && std::all_of(d.sent->begin(), d.sent->end(), is_ascii_hex_digit)));
    if (!ok) return kAccountMeta;
  }
  return {};
}

Status check_locations(const Snapshot& s) {
  if (s.locations.size() > kBound) return kAccountMeta;
  for (const auto& [id, where] : s.locations) {
    if (!s.elsewhere.count(id) || !is_short_name(where)) return kAccountMeta;
  }
  return {};
}

Status check_assigned_to(const Snapshot& s) {
  if (s.assigned_to.size() > kBound) return kAccountMeta;
  for (const auto& [id, agent] : s.assigned_to) {
    if (!is_agent_text(agent) || !find_account(s, id) || s.elsewhere.count(id)) return kAccountMeta;
  }
  return {};
}

}  // namespace

Status check_policy_changes(const Snapshot& s) {
  if (s.accounts.size() > kBound || s.events.size() > kBound || s.routes.size() > kBound ||
      s.policies.size() > kBound) {
    return kBounds;
  }
  std::unordered_set<std::string> account_ids;
  for (const auto& a : s.accounts) {
    LW_RETURN_IF_ERROR(check_account(a));
    if (!account_ids.insert(a.id).second) return kAccountMeta;
  }
  auto cli = std::count_if(s.policies.begin(), s.policies.end(),
                           [](const RotationPolicy& p) { return p.enabled && p.target == "claude_cli"; });
  if (cli > 1) return Error{"Disable the existing Claude CLI rotation policy before enabling another pool."};
  UniqueKeys<Provider, std::string, std::string> policies;
  for (const auto& p : s.policies) {
    LW_RETURN_IF_ERROR(validate_rotation_policy(p));
    if (!policies.emplace(p.provider, p.pool, p.target).second) return Error{"Duplicate rotation policy"};
  }
  LW_RETURN_IF_ERROR(check_project_rules(s));
  LW_RETURN_IF_ERROR(validate_organizations(s));
  LW_RETURN_IF_ERROR(check_group_table(s));
  LW_RETURN_IF_ERROR(check_fallback_chains(s));
  LW_RETURN_IF_ERROR(check_subscriptions_only(s));
  LW_RETURN_IF_ERROR(check_agent_keys(s));
  LW_RETURN_IF_ERROR(check_kimi_accounts(s));
  LW_RETURN_IF_ERROR(check_machines(s));
  LW_RETURN_IF_ERROR(check_delegated_seats(s));
  LW_RETURN_IF_ERROR(check_delegations_out(s));
  LW_RETURN_IF_ERROR(check_locations(s));
  LW_RETURN_IF_ERROR(check_assigned_to(s));
  for (const auto& [key, id] : s.routes) {
    if (!is_valid_route(s, key, id)) return Error{"Invalid route metadata"};
  }
  for (const auto& e : s.events) {
    if (e.at < 1 || !is_allowed_event(e.action, e.detail) || (e.account_id && !is_canonical_id(*e.account_id))) {
      return Error{"Invalid event metadata"};
    }
  }
  return {};
}

Status check_pay_per_token_group(const Snapshot& previous, const Snapshot& changed) {
  const Project* changed_group = pay_per_token_group(changed);
  for (const auto& [key, id] : changed.routes) {
    auto before = previous.routes.find(key);
    if (before != previous.routes.end() && before->second == id) continue;
    for (const auto& a : changed.accounts) {
      if (a.id == id && is_claude_api_key(a) && changed_group && a.pool != changed_group->pool) {
        return error(kKeyOutside);
      }
    }
  }
  if (const Project* previous_group = pay_per_token_group(previous)) {
    for (const auto& before : previous.accounts) {
      if (before.pool != previous_group->pool) continue;
      const Account* now = find_account(changed, before.id);
      if (now && now->pool != before.pool) return error(kKeyStays);
    }
  }
  if (!changed_group) return {};
  for (const auto& a : changed.accounts) {
    if (!is_claude_api_key(a)) continue;
    const Account* before = find_account(previous, a.id);
    if (before && before->pool != a.pool && a.pool != changed_group->pool) return error(kKeyNeverMoved);
  }
  auto before_pairs = sharing_pairs(previous);
  for (const auto& pair : sharing_pairs(changed)) {
    if (before_pairs.count(pair)) continue;
    const Account* a = find_account(changed, pair.second);
    if (a && is_claude_api_key(*a)) return error(kKeyNeverMoved);
  }
  return {};
}

Status check_delegated_seats(const Snapshot& previous, const Snapshot& changed) {
  for (const auto& entry : changed.delegated) {
    // Named, not bound: the lambdas below capture the id.
    const std::string& id = entry.first;
    const Delegation& d = entry.second;
    const Account* a = find_account(changed, id);
    if (!a || a->pool != d.pool || a->pool == "default") return error(kSeatStays);
    bool shared = std::any_of(changed.projects.begin(), changed.projects.end(),
                              [&](const Project& g) { return contains(g.shared_accounts, id); });
    if (changed.elsewhere.count(id) || changed.assigned_to.count(id) || changed.returns_to.count(id) || shared ||
        contains(changed.default_shared, id) || contains(changed.default_lent, id)) {
      return error(kSeatStays);
    }
    if (d.ended_at) {
      bool routed = std::any_of(changed.routes.begin(), changed.routes.end(),
                                [&](const auto& route) { return route.second == id; });
      if (a->enabled || routed) return error(kLeaseRanOut);
    }
    auto before = previous.delegated.find(id);
    if (before != previous.delegated.end()) {
      const Delegation& c = before->second;
      bool same = c.sender_key == d.sender_key && c.pool == d.pool && c.granted_at == d.granted_at &&
                  (!c.purged_at || (d.ended_at && d.purged_at));
      if (!same) return error(c.purged_at ? kSeatPurged : kSeatStays);
    } else if (find_account(previous, id)) {
      return error(kSeatStays);
    }
  }
  for (const auto& [id, d] : previous.delegated) {
    if (!changed.delegated.count(id) && find_account(changed, id)) return error(kSeatStays);
  }
  return {};
}

bool isolated_folder_overlap(const Snapshot& s) {
  if (s.organizations.empty() || s.projects.empty() || s.isolated_organizations.empty()) return false;
  for (const auto& g : s.projects) {
    bool isolated = std::any_of(g.organizations.begin(), g.organizations.end(),
                                [&](const std::string& id) { return is_isolated_organization(s, id); });
    if (!isolated) continue;
    for (const auto& other : s.projects) {
      if (other.pool == g.pool) continue;
      for (const auto& a : g.folders) {
        for (const auto& b : other.folders) {
          if (path_within(a, b) || path_within(b, a)) return true;
        }
      }
    }
  }
  return false;
}

std::vector<IsolationRefusal> refuse_isolated_account(const Snapshot& s) {
  std::vector<IsolationRefusal> out;
  if (s.isolated_organizations.empty() || s.accounts.empty()) return out;
  for (const auto& a : s.accounts) {
    std::vector<std::string> groups{a.pool};
    for (const auto& g : s.projects) {
      if (g.pool != a.pool && contains(g.shared_accounts, a.id)) groups.push_back(g.pool);
    }
    if (a.pool != "default" && contains(s.default_shared, a.id)) groups.push_back("default");
    for (const auto& pool : groups) {
      if (!group_refuses_account(s, pool, a)) continue;
      std::string message = account_isolated_organizations(s, a).empty()
                                ? "This group belongs to an isolated organization, so only that organization's own "
                                  "accounts serve it."
                                : "This account belongs to an isolated organization, so it serves only that "
                                  "organization's groups. Put it in one of them.";
      out.push_back({a.id, pool, std::move(message)});
    }
  }
  return out;
}

Status check_commit(const Snapshot& previous, const Snapshot& changed, bool compare_isolation) {
  LW_RETURN_IF_ERROR(check_policy_changes(changed));
  LW_RETURN_IF_ERROR(check_pay_per_token_group(previous, changed));
  LW_RETURN_IF_ERROR(check_delegated_seats(previous, changed));
  if (!compare_isolation || changed.isolated_organizations.empty()) return {};
  if (isolated_folder_overlap(changed) && !isolated_folder_overlap(previous)) {
    return Error{
        "This folder belongs to an isolated organization's group, so no other group may hold it, or hold a folder "
        "inside or around it."};
  }
  auto before = refuse_isolated_account(previous);
  for (const auto& refusal : refuse_isolated_account(changed)) {
    if (refusal.pool == "default") {
      const Account* a = find_account(changed, refusal.account_id);
      if (a && a->pool == "default") continue;
    }
    bool known = std::any_of(before.begin(), before.end(), [&](const IsolationRefusal& r) {
      return r.account_id == refusal.account_id && r.pool == refusal.pool;
    });
    if (!known) return Error{refusal.message};
  }
  return {};
}

}  // namespace lanternwick
