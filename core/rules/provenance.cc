#include "core/rules/provenance.h"

#include <span>

#include "base/digest.h"
#include "base/identifiers.h"
#include "base/json/json_writer.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"

namespace lanternwick {

namespace {

using json::Value;

const Value* member(const std::optional<Value>& object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  return object->find(key);
}

Value copied(const Value* v) { return v ? *v : Value(); }

// "rotation" details that name a failover; "switched_on_limit" names a limit.
std::string_view cause_of_rotation(std::string_view detail) {
  if (detail == "failover" || detail == "unusable" || detail == "failover_outside") return "failover";
  if (detail == "switched_on_limit") return "limit";
  return "rotation";
}

Value limit_of(const std::vector<Value>& evidence, const std::string& account_id) {
  for (const Value& record : evidence) {
    if (!record.is_object()) continue;
    const Value* id = record.find("account_id");
    if (!id || !id->is_string() || id->as_string() != account_id) continue;
    return Value::object({{"confidence", copied(record.find("confidence"))},
                          {"kind", copied(record.find("kind"))},
                          {"resets_at", copied(record.find("resets_at"))}});
  }
  return Value();
}

Value session_of(const Value& launch) {
  const Value* dispatch = nullptr;
  if (launch.is_object()) {
    const Value* by = launch.find("launched_by");
    if (by && by->is_object()) dispatch = by->find("dispatch");
    if (dispatch && !dispatch->is_object()) dispatch = nullptr;
  }
  const Value* workflow = dispatch ? dispatch->find("workflow") : nullptr;
  if (!workflow || !workflow->is_string()) workflow = launch.is_object() ? launch.find("continues") : nullptr;
  return Value::object({{"dispatch_id", copied(dispatch ? dispatch->find("id") : nullptr)},
                        {"launch_id", copied(launch.is_object() ? launch.find("launch_id") : nullptr)},
                        {"workflow", copied(workflow)}});
}

}  // namespace

std::string identity_revision(const ExternalIdentity& identity) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, text] : {std::pair{"account_id", &identity.account_id},
                                  std::pair{"organization_id", &identity.organization_id},
                                  std::pair{"email", &identity.email}}) {
    w.key(key);
    if (*text) w.string(**text); else w.null();
  }
  w.end_object();
  const Sha256Digest digest = sha256(w.text());
  return hex_lower(std::span<const uint8_t>(digest.data(), 8));
}

Result<Value> run_provenance(const Snapshot& snapshot, std::optional<Provider> requested,
                             const std::optional<std::string>& requested_pool, const std::optional<Value>& launch,
                             const std::vector<Value>& limit_evidence) {
  std::optional<Provider> provider = requested;
  std::string pool = "default";
  std::optional<std::string> account;
  if (launch) {
    if (const Value* p = member(launch, "provider")) {
      if (Result<Provider> read = read_provider(*p); read.ok()) provider = *read;
    }
    if (const Value* p = member(launch, "pool"); p && p->is_string()) pool = p->as_string();
    if (const Value* a = member(launch, "account_id"); a && a->is_string()) account = a->as_string();
  } else if (requested_pool) {
    pool = *requested_pool;
  }
  if (!provider) return Error{provenance_message::kNameProvider};
  if (!launch) {
    if (auto route = snapshot.routes.find(route_key(*provider, pool)); route != snapshot.routes.end()) {
      account = route->second;
    }
  }

  // The selections this group and provider count: events of accounts the store still holds.
  std::vector<size_t> kept;
  for (size_t i = 0; i < snapshot.events.size(); ++i) {
    const Event& event = snapshot.events[i];
    if (event.action != "account_selected" || !event.account_id) continue;
    const Account* selected = find_account(snapshot, *event.account_id);
    if (selected && selected->provider == *provider && account_serves_group(snapshot, *selected, pool)) {
      kept.push_back(i);
    }
  }
  std::optional<size_t> current;  // an index into `kept`
  if (account) {
    for (size_t k = kept.size(); k-- > 0;) {
      if (*snapshot.events[kept[k]].account_id == *account) {
        current = k;
        break;
      }
    }
  }

  std::string cause = "unknown";
  Value changed_at;
  Value replaced;
  if (current) {
    const size_t at = kept[*current];
    cause = "manual";
    for (size_t i = at + 1; i < snapshot.events.size(); ++i) {
      const Event& event = snapshot.events[i];
      if (event.action != "rotation" || event.account_id != account || event.detail == "failed") continue;
      cause = cause_of_rotation(event.detail);
      break;
    }
    changed_at = Value::signed_integer(snapshot.events[at].at);
    for (size_t k = *current; k-- > 0;) {
      const std::string& before = *snapshot.events[kept[k]].account_id;
      if (before == *account) continue;
      replaced = Value::object({{"account_ref", Value::string(uuid_from_text(before))},
                                {"limit", limit_of(limit_evidence, before)}});
      break;
    }
  }

  Value revision;
  if (account) {
    const Account* held = find_account(snapshot, *account);
    if (held && held->external_identity) revision = Value::string(identity_revision(*held->external_identity));
  }

  return Value::object({
      {"account_ref", account ? Value::string(uuid_from_text(*account)) : Value()},
      {"cause", Value::string(cause)},
      {"changed_at", std::move(changed_at)},
      {"identity_revision", std::move(revision)},
      {"mode", launch ? Value() : Value::string("managed")},
      {"pool", Value::string(pool)},
      {"provider", Value::string(std::string(provider_name(*provider)))},
      {"replaced", std::move(replaced)},
      {"session", launch ? session_of(*launch) : Value()},
  });
}

}  // namespace lanternwick
