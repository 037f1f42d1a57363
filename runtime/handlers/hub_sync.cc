#include "runtime/handlers/hub_sync.h"

#include <optional>

#include "async/blocking.h"
#include "base/json/json_reader.h"
#include "core/accounts/account_credentials.h"
#include "core/organizations/service_organizations.h"
#include "core/records/record_reader.h"
#include "runtime/handlers/hub_tokens.h"

namespace lanternwick {
namespace {

constexpr char kProviderSignIn[] = "idp-sign-in-required";
constexpr size_t kOrganizationsAnswerLimit = 1 << 20;

void log_to(const HubSyncServices& services, std::string_view name, std::initializer_list<EventField> fields) {
  if (services.log != nullptr) {
    services.log->log(name, fields);
  } else {
    log_event(name, fields);
  }
}

// Writes the record and answers its status with `applied`, or the write's message.
Result<json::Value> save_and_answer(const HubSyncServices& services, const HubLink& link,
                                    std::optional<json::Value> applied = std::nullopt) {
  LW_RETURN_IF_ERROR(write_hub_connection(services.data_dir, link));
  return hub_status_answer(link, std::move(applied), link.base);
}

// Writes the record and passes on `failure`, unless the write itself fails.
Error save_and_fail(const HubSyncServices& services, const HubLink& link, Error failure) {
  Status written = write_hub_connection(services.data_dir, link);
  return written.ok() ? std::move(failure) : written.error();
}

std::vector<std::string> linked_ids(const AccountStore& store) {
  std::vector<std::string> ids;
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return ids;
  for (const Organization& o : (*snapshot)->organizations) {
    if (o.kestrelmoor_id) ids.push_back(o.id);
  }
  return ids;
}

json::Value counts_value(const SyncCounts& counts) {
  return json::Value::object({{"added", json::Value::signed_integer(counts.added)},
                              {"linked", json::Value::signed_integer(counts.linked)},
                              {"released", json::Value::signed_integer(counts.released)},
                              {"updated", json::Value::signed_integer(counts.updated)}});
}

// The merge and the record's bookkeeping after a readable answer (steps that block: one bridge).
Result<json::Value> merge_organizations(const HubSyncServices& services, HubLink& link,
                                        const std::vector<ServiceOrganization>& rows) {
  AccountStore& store = *services.store;
  const std::vector<std::string> before = linked_ids(store);
  Result<SyncCounts> counts = sync_service_organizations(store, rows);
  if (!counts.ok()) {
    link.state = HubState::unreachable;
    return save_and_fail(services, link, counts.error());
  }
  std::optional<uint64_t> linked_now;
  if (auto after = read_store(store); after.ok()) {
    uint64_t linked = 0;
    for (const Organization& o : (*after)->organizations) linked += o.kestrelmoor_id ? 1 : 0;
    linked_now = linked;
    const int added = record_released_organizations(link.released, before, (*after)->organizations, *link.checked_at);
    if (added > 0) log_to(services, "organization_released", {{"count", static_cast<int64_t>(added)}});
  }
  link.state = HubState::ok;
  link.read_at = link.checked_at;
  // An empty answer releases nothing, so the organizations that stay linked are counted.
  link.organizations = (rows.empty() && linked_now) ? *linked_now : rows.size();
  return save_and_answer(services, link, counts_value(*counts));
}

}  // namespace

std::optional<std::string> hub_refusal_code(std::string_view body) {
  Result<json::Value> value = json::read_strict(body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value* error = value->find("error");
  if (error != nullptr && error->is_object()) {
    const json::Value* code = error->find("code");
    if (code != nullptr && code->is_string()) return code->as_string();
  }
  const json::Value* code = value->find("code");
  if (code != nullptr && code->is_string()) return code->as_string();
  if (error != nullptr && error->is_string()) return error->as_string();
  return std::nullopt;
}

namespace {

bool read_row_text(const json::Value& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

bool read_row_domains(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const json::Value& d : value.items()) {
    if (!d.is_string()) return false;
    out.push_back(d.as_string());
  }
  return true;
}

// One row, as an object ("orgId", "name", "domains" when given; any other member skipped, a
// known one given twice refused) or as the array [orgId, name, domains?].
std::optional<ServiceOrganization> read_service_row(const json::Value& row) {
  ServiceOrganization one;
  if (row.is_array()) {
    const json::Value::Items& items = row.items();
    if (items.size() < 2 || items.size() > 3) return std::nullopt;
    if (!read_row_text(items[0], one.id) || !read_row_text(items[1], one.name)) return std::nullopt;
    if (items.size() == 3 && !read_row_domains(items[2], one.domains)) return std::nullopt;
    return one;
  }
  if (!row.is_object()) return std::nullopt;
  bool id = false, name = false, domains = false;
  for (const json::Member& m : row.members()) {
    bool* seen = m.key == "orgId" ? &id : m.key == "name" ? &name : m.key == "domains" ? &domains : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return std::nullopt;
    *seen = true;
    const bool read = seen == &id     ? read_row_text(m.value, one.id)
                      : seen == &name ? read_row_text(m.value, one.name)
                                      : read_row_domains(m.value, one.domains);
    if (!read) return std::nullopt;
  }
  if (!id || !name) return std::nullopt;
  return one;
}

}  // namespace

std::optional<std::vector<ServiceOrganization>> parse_hub_organizations(std::string_view body) {
  Result<json::Value> value = json::read_strict(body);
  if (!value.ok()) return std::nullopt;
  // The answer is a record of one member: {"organizations": [...]} (other members skipped, the
  // list given exactly once) or [[...]].
  const json::Value* rows = nullptr;
  if (value->is_object()) {
    if (value->count("organizations") != 1) return std::nullopt;
    rows = value->find("organizations");
  } else if (value->is_array() && value->items().size() == 1) {
    rows = &value->items().front();
  }
  if (rows == nullptr || !rows->is_array()) return std::nullopt;
  std::vector<ServiceOrganization> out;
  for (const json::Value& row : rows->items()) {
    std::optional<ServiceOrganization> one = read_service_row(row);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

Task<Result<json::Value>> fetch_hub_organizations(HubSyncServices services, std::string access_token, HubLink& link) {
  link.checked_at = services.store->clock().unix_now_secs();
  auto client = hub_http_client();
  if (!client.ok()) co_return client.error();
  ClientRequest request;
  request.url = link.base + "/v1/me/organizations";
  request.headers.add("authorization", "Bearer " + access_token);
  request.deadline = std::chrono::steady_clock::now() + kHubRequestLimit;
  auto opened = co_await (*client)->open(std::move(request));
  std::optional<std::vector<ServiceOrganization>> rows;
  if (!opened.ok()) {
    link.state = HubState::unreachable;
  } else if (const int status = (*opened)->status(); status == 401) {
    // The refusal stands on its status; a body that cannot be read names no provider.
    std::optional<std::string> body = co_await read_body_within(**opened, kOrganizationsAnswerLimit);
    link.state = body && hub_refusal_code(*body) == kProviderSignIn ? HubState::provider_sign_in
                                                                     : HubState::sign_in_again;
  } else if (status < 200 || status > 299) {
    link.state = HubState::unreachable;
  } else {
    std::optional<std::string> body = co_await read_body_within(**opened, kOrganizationsAnswerLimit);
    if (body) rows = parse_hub_organizations(*body);
    if (!rows) link.state = HubState::unreachable;
  }
  opened = {};
  co_return run_blocking(services.context, [&]() -> Result<json::Value> {
    if (!rows) return save_and_answer(services, link);
    return merge_organizations(services, link, *rows);
  });
}

Task<Result<json::Value>> sync_hub_connection(HubSyncServices services) {
  AccountStore& store = *services.store;
  Result<std::optional<HubLink>> read = run_blocking(services.context, [&] { return read_hub_connection(services.data_dir); });
  if (!read.ok()) co_return read.error();
  if (!read->has_value()) co_return Error{hub_message::kNotConnected};
  HubLink link = std::move(**read);
  link.checked_at = store.clock().unix_now_secs();
  Result<std::string> refresh = run_blocking(services.context, [&] { return read_credential(store.credentials(), link.item); });
  if (!refresh.ok()) {
    link.state = HubState::unreachable;
    co_return run_blocking(services.context, [&] { return save_and_fail(services, link, refresh.error()); });
  }
  HubForm form = {{"grant_type", "refresh_token"}, {"refresh_token", std::move(*refresh)}, {"client_id", kHubClientId}};
  std::string base = link.base;
  HubTokenOutcome outcome = co_await request_hub_tokens(std::move(base), std::move(form));
  if (const auto* failure = std::get_if<HubTokenFailure>(&outcome)) {
    link.state = *failure == HubTokenFailure::refused ? HubState::sign_in_again : HubState::unreachable;
    co_return run_blocking(services.context, [&] { return save_and_answer(services, link); });
  }
  HubTokens tokens = std::move(std::get<HubTokens>(outcome));
  // The new refresh token replaces the spent one before anything else happens.
  Result<std::string> stored = run_blocking(services.context, [&] {
    return write_service_credential(store, link.item, tokens.refresh_token);
  });
  if (!stored.ok()) {
    link.state = HubState::sign_in_again;
    co_return run_blocking(services.context, [&] { return save_and_fail(services, link, stored.error()); });
  }
  co_return co_await fetch_hub_organizations(std::move(services), std::move(tokens.access_token), link);
}

Task<Result<json::Value>> run_hub_sync(std::shared_ptr<RuntimeState> runtime, HubSyncServices services) {
  std::optional<AsyncMutex::Guard> held;
  if (runtime) held.emplace(co_await runtime->hub_lock().lock());
  co_return co_await sync_hub_connection(std::move(services));
}

Task<Result<json::Value>> run_hub_disconnect(std::shared_ptr<RuntimeState> runtime, HubSyncServices services) {
  std::optional<AsyncMutex::Guard> held;
  if (runtime) held.emplace(co_await runtime->hub_lock().lock());
  co_return run_blocking(services.context, [&] {
    return disconnect_hub_connection(*services.store, services.data_dir, hub_base());
  });
}

}  // namespace lanternwick
