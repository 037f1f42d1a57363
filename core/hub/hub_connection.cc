#include "core/hub/hub_connection.h"

#include <algorithm>
#include <array>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/files/private_storage.h"
#include "core/organizations/organization_changes.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::array<std::pair<HubState, std::string_view>, 4> kStateWords = {{
    {HubState::ok, "ok"},
    {HubState::sign_in_again, "sign_in_again"},
    {HubState::provider_sign_in, "provider_sign_in"},
    {HubState::unreachable, "unreachable"},
}};

std::optional<HubState> state_from_word(std::string_view word) {
  for (const auto& [state, text] : kStateWords) {
    if (text == word) return state;
  }
  return std::nullopt;
}

// A member that must appear at most once: none when absent, the value otherwise; a repeated key
// fails the record.
struct Members {
  const json::Value& object;
  bool repeated = false;
  const json::Value* get(std::string_view key) {
    const size_t n = object.count(key);
    if (n > 1) repeated = true;
    return n == 1 ? object.find(key) : nullptr;
  }
};

bool only_keys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  return std::all_of(object.members().begin(), object.members().end(), [&](const json::Member& m) {
    return std::find(keys.begin(), keys.end(), m.key) != keys.end();
  });
}

// Null or absent gives none; an integer gives its value; anything else fails.
bool optional_time(const json::Value* value, std::optional<int64_t>& out) {
  if (value == nullptr || value->is_null()) return true;
  int64_t n = 0;
  if (!value->get_i64(n)) return false;
  out = n;
  return true;
}

std::optional<ReleasedOrganization> parse_released(const json::Value& entry) {
  if (!entry.is_object() || !only_keys(entry, {"organization", "at"})) return std::nullopt;
  Members m{entry};
  const json::Value* organization = m.get("organization");
  const json::Value* at = m.get("at");
  ReleasedOrganization out;
  if (m.repeated || organization == nullptr || !organization->is_string() || at == nullptr || !at->get_i64(out.at)) {
    return std::nullopt;
  }
  out.organization = organization->as_string();
  return out;
}

std::optional<HubLink> parse_link(const json::Value& value) {
  if (!value.is_object() || !only_keys(value, {"item", "base", "connected_at", "read_at", "checked_at", "state",
                                               "organizations", "released"})) {
    return std::nullopt;
  }
  Members m{value};
  const json::Value* item = m.get("item");
  const json::Value* base = m.get("base");
  const json::Value* connected_at = m.get("connected_at");
  const json::Value* read_at = m.get("read_at");
  const json::Value* checked_at = m.get("checked_at");
  const json::Value* state = m.get("state");
  const json::Value* organizations = m.get("organizations");
  const json::Value* released = m.get("released");
  if (m.repeated) return std::nullopt;
  HubLink link;
  if (item == nullptr || !item->is_string() || base == nullptr || !base->is_string()) return std::nullopt;
  link.item = item->as_string();
  link.base = base->as_string();
  if (connected_at == nullptr || !connected_at->get_i64(link.connected_at)) return std::nullopt;
  if (!optional_time(read_at, link.read_at) || !optional_time(checked_at, link.checked_at)) return std::nullopt;
  if (state == nullptr || !state->is_string()) return std::nullopt;
  std::optional<HubState> parsed = state_from_word(state->as_string());
  if (!parsed) return std::nullopt;
  link.state = *parsed;
  if (organizations != nullptr && !organizations->get_u64(link.organizations)) return std::nullopt;
  if (released != nullptr) {
    if (!released->is_array()) return std::nullopt;
    for (const json::Value& entry : released->items()) {
      std::optional<ReleasedOrganization> one = parse_released(entry);
      if (!one) return std::nullopt;
      link.released.push_back(std::move(*one));
    }
  }
  return link;
}

json::Value optional_time_value(const std::optional<int64_t>& t) {
  return t ? json::Value::signed_integer(*t) : json::Value();
}

json::Value released_value(const std::vector<ReleasedOrganization>& released) {
  json::Value::Items items;
  for (const ReleasedOrganization& r : released) {
    items.push_back(json::Value::object(
        {{"organization", json::Value::string(r.organization)}, {"at", json::Value::signed_integer(r.at)}}));
  }
  return json::Value::array(std::move(items));
}

bool is_linked(const Organization& o) { return o.kestrelmoor_id.has_value(); }

}  // namespace

std::string_view hub_state_word(HubState state) {
  for (const auto& [s, text] : kStateWords) {
    if (s == state) return text;
  }
  return "unreachable";
}

std::filesystem::path hub_connection_path(const std::filesystem::path& data_dir) {
  return data_dir / kHubConnectionFile;
}

Result<std::optional<HubLink>> read_hub_connection(const std::filesystem::path& data_dir) {
  const std::string path = hub_connection_path(data_dir).string();
  if (!platform::link_status(path).ok()) return std::optional<HubLink>();
  const Error unreadable{hub_message::kUnreadable};
  Result<std::string> bytes = read_private_file(path, kHubConnectionLimit);
  if (!bytes.ok()) return unreadable;
  Result<json::Value> value = json::read_strict(*bytes);
  if (!value.ok()) return unreadable;
  std::optional<HubLink> link = parse_link(*value);
  if (!link) return unreadable;
  return link;
}

Status write_hub_connection(const std::filesystem::path& data_dir, const HubLink& link) {
  json::Value::Members members = {
      {"item", json::Value::string(link.item)},
      {"base", json::Value::string(link.base)},
      {"connected_at", json::Value::signed_integer(link.connected_at)},
      {"read_at", optional_time_value(link.read_at)},
      {"checked_at", optional_time_value(link.checked_at)},
      {"state", json::Value::string(std::string(hub_state_word(link.state)))},
      {"organizations", json::Value::unsigned_integer(link.organizations)},
  };
  if (!link.released.empty()) members.push_back({"released", released_value(link.released)});
  return write_private_file(hub_connection_path(data_dir).string(), json::write_value(json::Value::object(std::move(members))));
}

json::Value hub_status_answer(const std::optional<HubLink>& link, std::optional<json::Value> applied,
                              std::string_view default_base) {
  if (!link) {
    return json::Value::object(
        {{"base", json::Value::string(std::string(default_base))}, {"connected", json::Value::boolean(false)}});
  }
  // Keys in ascending order, as every operation answer.
  return json::Value::object({
      {"applied", applied ? std::move(*applied) : json::Value()},
      {"base", json::Value::string(link->base)},
      {"checked_at", optional_time_value(link->checked_at)},
      {"connected", json::Value::boolean(true)},
      {"connected_at", json::Value::signed_integer(link->connected_at)},
      {"organizations", json::Value::unsigned_integer(link->organizations)},
      {"read_at", optional_time_value(link->read_at)},
      {"released", released_value(link->released)},
      {"state", json::Value::string(std::string(hub_state_word(link->state)))},
  });
}

Result<json::Value> hub_connection_status(const std::filesystem::path& data_dir, std::string_view default_base) {
  LW_ASSIGN_OR_RETURN(std::optional<HubLink> link, read_hub_connection(data_dir));
  return hub_status_answer(link, std::nullopt, default_base);
}

int record_released_organizations(std::vector<ReleasedOrganization>& released, const std::vector<std::string>& before,
                                  const std::vector<Organization>& organizations, int64_t at) {
  auto unlinked_in_store = [&](const std::string& id) {
    return std::any_of(organizations.begin(), organizations.end(),
                       [&](const Organization& o) { return o.id == id && !is_linked(o); });
  };
  std::erase_if(released, [&](const ReleasedOrganization& r) { return !unlinked_in_store(r.organization); });
  int added = 0;
  for (const Organization& o : organizations) {
    if (is_linked(o) || std::find(before.begin(), before.end(), o.id) == before.end()) continue;
    const bool listed = std::any_of(released.begin(), released.end(),
                                    [&](const ReleasedOrganization& r) { return r.organization == o.id; });
    if (listed) continue;
    released.push_back({o.id, at});
    ++added;
  }
  return added;
}

Result<json::Value> disconnect_hub_connection(AccountStore& store, const std::filesystem::path& data_dir,
                                              std::string_view default_base) {
  Result<std::optional<HubLink>> link = read_hub_connection(data_dir);
  const bool found = link.ok() && link->has_value();
  if (found) LW_RETURN_IF_ERROR(delete_named_credential(store, (*link)->item));
  LW_RETURN_IF_ERROR(unlink_service_organizations(store));
  if (platform::OsStatus removed = platform::remove_file(hub_connection_path(data_dir).string());
      !removed.ok() && !removed.error().not_found()) {
    return Error{hub_message::kTryAgain};
  }
  return json::Value::object({{"base", json::Value::string(std::string(default_base))},
                              {"connected", json::Value::boolean(false)},
                              {"disconnected", json::Value::boolean(found)}});
}

}  // namespace lanternwick
