#include "runtime/handlers/organization_handlers.h"

#include <algorithm>

#include "base/digest.h"
#include "base/text.h"
#include "core/balancing/balancing_settings.h"
#include "core/organizations/organization_changes.h"
#include "core/rules/commit_checks.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/group_handlers.h"

namespace lanternwick {
namespace {

using Members = json::Value::Members;
using Items = json::Value::Items;

json::Value text(const std::string& s) { return json::Value::string(s); }
json::Value optional_text(const std::optional<std::string>& s) { return s ? text(*s) : json::Value(); }

json::Value strings(const std::vector<std::string>& list) {
  Items items;
  for (const auto& s : list) items.push_back(text(s));
  return json::Value::array(std::move(items));
}

json::Value decided_by(const AccountOrganizations& orgs) {
  switch (orgs.source) {
    case AccountOrganizations::Source::membership: return text("person");
    case AccountOrganizations::Source::provider: return text("provider");
    case AccountOrganizations::Source::none: break;
  }
  return json::Value();
}

std::optional<std::string> organization_name(const Snapshot& s, const std::optional<std::string>& id) {
  const Organization* o = id ? find_organization(s.organizations, *id) : nullptr;
  return o ? std::optional<std::string>(o->name) : std::nullopt;
}

bool works_for(const AccountOrganizations& orgs, const std::string& id) {
  return (orgs.primary && *orgs.primary == id) || list_contains_text(orgs.extras, id);
}

// The first eight bytes of SHA-256 of "<organization id>:<account id>", as 16 hexadecimal digits.
std::string seat_id(const std::string& organization, const std::string& account) {
  auto digest = sha256(organization + ":" + account);
  return hex_lower(std::span<const uint8_t>(digest.data(), 8));
}

json::Value seat_row(const Snapshot& s, const Organization& o, const Account& a, const AccountOrganizations& orgs) {
  const bool first = orgs.primary && *orgs.primary == o.id;
  const bool elsewhere = s.elsewhere.count(a.id) > 0 || a.pool.rfind("machine_", 0) == 0;
  return sorted_object({{"seat", text(seat_id(o.id, a.id))},
                        {"provider", text(std::string(provider_name(a.provider)))},
                        {"class", text(a.kind == AccountKind::api_key ? "api_key" : "subscription")},
                        {"placed_by", first ? decided_by(orgs) : text("person")},
                        {"enabled", json::Value::boolean(a.enabled)},
                        {"context", text(first ? "first" : "also")},
                        {"where", text(elsewhere ? "elsewhere" : "here")}});
}

constexpr char kTakesFromDefault[] =
    "This organization's groups take accounts from the default group: fed, critical or balanced. Turn that off for "
    "them first, then isolate it.";

// Whether the balancing settings have the group take accounts from the default group: balanced,
// fed, or critical (a critical track is fed as well).
bool takes_from_default(const BalancingSettings& settings, const std::string& pool) {
  return list_contains_text(settings.groups, pool) || list_contains_text(settings.critical, pool) ||
         list_contains_text(settings.tracks, pool) ||
         std::any_of(settings.fed.begin(), settings.fed.end(), [&](const Fed& fed) { return fed.pool == pool; });
}

}  // namespace

Result<json::Value> organizations_answer(const AccountStore& store) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  std::vector<AccountOrganizations> contexts;
  Items accounts;
  for (const auto& a : s.accounts) {
    contexts.push_back(account_organizations(s, a));
    const AccountOrganizations& orgs = contexts.back();
    const Organization* suggested = domain_organization_suggestion(s, a);
    accounts.push_back(sorted_object({{"also", strings(orgs.extras)},
                                      {"by", decided_by(orgs)},
                                      {"id", text(a.id)},
                                      {"label", text(a.label)},
                                      {"organization", optional_text(orgs.primary)},
                                      {"organization_name", optional_text(organization_name(s, orgs.primary))},
                                      {"pool", text(a.pool)},
                                      {"provider", text(std::string(provider_name(a.provider)))},
                                      {"suggested", suggested ? text(suggested->id) : json::Value()},
                                      {"suggested_name", suggested ? text(suggested->name) : json::Value()}}));
  }
  Items organizations, seat_groups;
  for (const auto& o : s.organizations) {
    Items seats;
    for (size_t i = 0; i < s.accounts.size(); ++i) {
      if (works_for(contexts[i], o.id)) seats.push_back(seat_row(s, o, s.accounts[i], contexts[i]));
    }
    organizations.push_back(sorted_object(
        {{"accounts", json::Value::unsigned_integer(seats.size())},
         {"created_at", json::Value::signed_integer(o.created_at)},
         {"domains", strings(o.domains)},
         {"id", text(o.id)},
         {"isolated", json::Value::boolean(list_contains_text(s.isolated_organizations, o.id))},
         {"kestrelmoor", json::Value::boolean(o.kestrelmoor_id.has_value())},
         {"name", text(o.name)},
         {"provider_organizations", json::Value::unsigned_integer(o.provider_organizations.size())}}));
    seat_groups.push_back(sorted_object({{"kestrelmoor", optional_text(o.kestrelmoor_id)},
                                         {"name", text(o.name)},
                                         {"organization", text(o.id)},
                                         {"seats", json::Value::array(std::move(seats))}}));
  }
  return sorted_object(
      {{"accounts", json::Value::array(std::move(accounts))},
       {"organizations", json::Value::array(std::move(organizations))},
       {"schema", json::Value::unsigned_integer(1)},
       {"seats", sorted_object({{"organizations", json::Value::array(std::move(seat_groups))},
                                {"schema", text("org-seats/1")}})}});
}

Result<json::Value> isolate_organization(AccountStore& store, const std::filesystem::path& data_dir,
                                         RuntimeState* runtime, const std::string& id, bool isolated) {
  if (isolated) {
    // The balancing would keep moving default accounts into an isolated organization's groups.
    LW_ASSIGN_OR_RETURN(BalancingSettings settings,
                        runtime ? runtime->balancing().read(data_dir) : load_balancing_settings(data_dir));
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
    for (const Project& group : s.projects) {
      if (list_contains_text(group.organizations, id) && takes_from_default(settings, group.pool)) {
        return Error{kTakesFromDefault};
      }
    }
  }
  bool changed = false;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    Snapshot s = clone_snapshot(guard.committed());
    if (!find_organization(s.organizations, id)) return Error{"Organization not found."};
    const bool listed = list_contains_text(s.isolated_organizations, id);
    if (isolated != listed) {
      if (isolated) {
        s.isolated_organizations.push_back(id);
        if (!refuse_isolated_account(s).empty() || isolated_folder_overlap(s)) {
          return Error{
              "This organization's accounts serve other groups, or other accounts serve its groups. Take them apart "
              "first, then isolate it."};
        }
      } else {
        std::erase(s.isolated_organizations, id);
      }
      push_event(s, "organization", std::nullopt, "updated", store.clock());
      LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
      store.raise_change_counter();
      changed = true;
    }
  }
  return sorted_object({{"changed", json::Value::boolean(changed)},
                        {"isolated", json::Value::boolean(isolated)},
                        {"organization", text(id)}});
}

Result<json::Value> run_organization_assign(AccountStore& store, const op::OrganizationAssign& request) {
  if (!request.also.empty() && (request.choice || request.organizations)) {
    return Error{
        "Name organizations to add with also, or every context with organization or organizations, not both."};
  }
  std::optional<std::vector<std::string>> list = request.organizations;
  if (!request.also.empty()) {
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
    const Account* account = find_account(s, request.account);
    if (!account) return Error{"Account not found"};
    const AccountOrganizations orgs = account_organizations(s, *account);
    const bool chosen = orgs.source == AccountOrganizations::Source::membership;
    std::vector<std::string> built{chosen ? orgs.primary.value_or("personal") : "auto"};
    built.insert(built.end(), orgs.extras.begin(), orgs.extras.end());
    for (const auto& entry : request.also) {
      LW_ASSIGN_OR_RETURN(auto id, resolve_organization(s.organizations, entry));
      if ((orgs.primary && *orgs.primary == id) || list_contains_text(built, id)) continue;
      built.push_back(std::move(id));
    }
    list = std::move(built);
  }

  Result<OrganizationChoiceResult> result = Error{""};
  if (list) {
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
    std::vector<std::string> contexts;
    for (const auto& entry : *list) {
      const std::string trimmed = trim_unicode_whitespace(entry);
      if (eq_ignore_ascii_case(trimmed, "personal")) {
        contexts.push_back("personal");
      } else if (contexts.empty() && eq_ignore_ascii_case(trimmed, "auto")) {
        contexts.push_back("auto");
      } else {
        LW_ASSIGN_OR_RETURN(auto id, resolve_organization(s.organizations, trimmed));
        contexts.push_back(std::move(id));
      }
    }
    result = parse_organization_choice(store, request.account, contexts, request.team);
  } else {
    std::optional<std::string> context;
    const std::string choice = request.choice ? trim_unicode_whitespace(*request.choice) : std::string();
    if (request.choice && eq_ignore_ascii_case(choice, "personal")) {
      context = "personal";
    } else if (request.choice && !eq_ignore_ascii_case(choice, "auto")) {
      // A blank choice names no organization: it fails like any unknown one, never clears.
      LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
      LW_ASSIGN_OR_RETURN(context, resolve_organization(s.organizations, choice));
    }
    result = set_organization_choice(store, request.account, context, request.team);
  }
  if (!result.ok()) return result.error();

  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  Items outside, warnings;
  if (const Account* account = find_account(after, request.account)) {
    for (const Project* g : check_account_organizations(after, *account)) {
      outside.push_back(sorted_object({{"name", text(g->name)}, {"pool", text(g->pool)}}));
    }
    for (auto& warning : explain_organization_mismatch(after, *account)) warnings.push_back(sort_all_objects(std::move(warning)));
  }
  const bool any_outside = !outside.empty();
  Members m{{"account", text(request.account)},
            {"also", strings(result->context.extras)},
            {"by", decided_by(result->context)},
            {"note", any_outside ? text("These groups serve organizations this account does not work for. They keep "
                                        "using it; assign it their organization too if it works for it.")
                                 : json::Value()},
            {"organization", optional_text(result->context.primary)},
            {"outside", json::Value::array(std::move(outside))},
            {"warnings", json::Value::array(std::move(warnings))}};
  if (result->provider_move != OrganizationChoiceResult::ProviderMove::none) {
    const bool claimed = result->provider_move == OrganizationChoiceResult::ProviderMove::moved;
    m.push_back({"team", text(claimed ? "claimed" : "not_claimed")});
    m.push_back({"teammates", json::Value::signed_integer(result->sharing)});
  }
  return sorted_object(std::move(m));
}

}  // namespace lanternwick
