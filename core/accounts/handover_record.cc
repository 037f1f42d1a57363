#include "core/accounts/handover_record.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr std::array<std::string_view, 11> kMembers = {"format", "provider", "label",        "email",
                                                       "account_id", "organization_id", "groups", "organizations",
                                                       "to",     "at",       "signature"};

// Every member but the signature, in declaration order.
void write_unsigned_members(json::Writer& w, const Handover& r) {
  w.key("format").string(r.format);
  w.key("provider").string(provider_name(r.provider));
  w.key("label").string(r.label);
  if (r.email) w.key("email").string(*r.email);
  if (r.account_id) w.key("account_id").string(*r.account_id);
  if (r.organization_id) w.key("organization_id").string(*r.organization_id);
  if (!r.groups.empty()) {
    w.key("groups").begin_array();
    for (const GroupRef& g : r.groups) w.begin_object().key("pool").string(g.pool).key("name").string(g.name).end_object();
    w.end_array();
  }
  if (!r.organizations.empty()) {
    w.key("organizations").begin_array();
    for (const std::string& o : r.organizations) w.string(o);
    w.end_array();
  }
  w.key("to").string(r.to);
  w.key("at").integer(r.at);
}

// The object's members, each key once (a later one wins), or none when it has a member of
// another name than `names`.
template <size_t N>
std::optional<std::array<const Value*, N>> members_of(const Value& object, const std::array<std::string_view, N>& names) {
  if (!object.is_object()) return std::nullopt;
  std::array<const Value*, N> slots{};
  for (const json::Member& m : object.members()) {
    const auto found = std::find(names.begin(), names.end(), m.key);
    if (found == names.end()) return std::nullopt;
    slots[static_cast<size_t>(found - names.begin())] = &m.value;
  }
  return slots;
}

bool read_optional_text(const Value* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}

std::optional<std::vector<GroupRef>> read_group_ref_list(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<GroupRef> groups;
  static constexpr std::array<std::string_view, 2> kNames = {"pool", "name"};
  for (const Value& item : value.items()) {
    auto slots = members_of(item, kNames);
    if (!slots || (*slots)[0] == nullptr || (*slots)[1] == nullptr || !(*slots)[0]->is_string() ||
        !(*slots)[1]->is_string()) {
      return std::nullopt;
    }
    groups.push_back(GroupRef{(*slots)[0]->as_string(), (*slots)[1]->as_string()});
  }
  return groups;
}

std::optional<std::vector<std::string>> read_text_list(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Value& item : value.items()) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.as_string());
  }
  return texts;
}

// Absent for null; none (a refusal) for anything but {"key", "sig"} of texts.
std::optional<std::optional<Signature>> read_optional_signature(const Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<Signature>();
  static constexpr std::array<std::string_view, 2> kNames = {"key", "sig"};
  auto slots = members_of(*value, kNames);
  if (!slots || (*slots)[0] == nullptr || (*slots)[1] == nullptr || !(*slots)[0]->is_string() ||
      !(*slots)[1]->is_string()) {
    return std::nullopt;
  }
  return std::optional<Signature>(Signature{(*slots)[0]->as_string(), (*slots)[1]->as_string()});
}

std::optional<Handover> read_record(const Value& value) {
  auto slots = members_of(value, kMembers);
  if (!slots) return std::nullopt;
  const auto& [format, provider, label, email, account_id, organization_id, groups, organizations, to, at,
               signature] = *slots;
  if (format == nullptr || provider == nullptr || label == nullptr || to == nullptr || at == nullptr) {
    return std::nullopt;
  }
  if (!format->is_string() || format->as_string() != kHandoverFormat || !label->is_string() || !to->is_string() ||
      !provider->is_string() || !at->is_integer()) {
    return std::nullopt;
  }
  Handover r;
  if (provider->as_string() == "claude") {
    r.provider = Provider::claude;
  } else if (provider->as_string() == "codex") {
    r.provider = Provider::codex;
  } else {
    return std::nullopt;
  }
  if (!at->get_i64(r.at)) return std::nullopt;
  r.label = label->as_string();
  r.to = to->as_string();
  if (!read_optional_text(email, r.email) || !read_optional_text(account_id, r.account_id) ||
      !read_optional_text(organization_id, r.organization_id)) {
    return std::nullopt;
  }
  if (groups != nullptr) {
    auto list = read_group_ref_list(*groups);
    if (!list) return std::nullopt;
    r.groups = std::move(*list);
  }
  if (organizations != nullptr) {
    auto list = read_text_list(*organizations);
    if (!list) return std::nullopt;
    r.organizations = std::move(*list);
  }
  auto signed_by = read_optional_signature(signature);
  if (!signed_by) return std::nullopt;
  r.signature = std::move(*signed_by);
  return r;
}

}  // namespace

std::string handover_signed_bytes(const Handover& record) {
  json::Writer w;
  w.begin_object();
  write_unsigned_members(w, record);
  w.end_object();
  return std::move(w).take();
}

json::Value handover_to_json(const Handover& r) {
  Value::Members members;
  const auto add = [&](std::string_view key, Value value) { members.push_back(json::Member{std::string(key), std::move(value)}); };
  if (r.account_id) add("account_id", Value::string(*r.account_id));
  add("at", Value::signed_integer(r.at));
  if (r.email) add("email", Value::string(*r.email));
  add("format", Value::string(r.format));
  if (!r.groups.empty()) {
    Value::Items groups;
    for (const GroupRef& g : r.groups) {
      groups.push_back(Value::object({{"name", Value::string(g.name)}, {"pool", Value::string(g.pool)}}));
    }
    add("groups", Value::array(std::move(groups)));
  }
  add("label", Value::string(r.label));
  if (r.organization_id) add("organization_id", Value::string(*r.organization_id));
  if (!r.organizations.empty()) {
    Value::Items names;
    for (const std::string& o : r.organizations) names.push_back(Value::string(o));
    add("organizations", Value::array(std::move(names)));
  }
  add("provider", Value::string(std::string(provider_name(r.provider))));
  if (r.signature) {
    add("signature", Value::object({{"key", Value::string(r.signature->key)}, {"sig", Value::string(r.signature->sig)}}));
  }
  add("to", Value::string(r.to));
  return Value::object(std::move(members));
}

Result<Handover> read_handover_document(const json::Value& value) {
  // A "record" member given twice: the later one is the document's, as for every other name.
  const Value* record = &value;
  if (value.is_object()) {
    for (const json::Member& m : value.members()) {
      if (m.key == "record") record = &m.value;
    }
  }
  std::optional<Handover> read = read_record(*record);
  if (!read) return Error{kNotAHandover, "not_a_handover"};
  return std::move(*read);
}

ExternalIdentity copy_handover_fields(const Handover& record) {
  return ExternalIdentity{record.account_id, record.organization_id, record.email};
}

}  // namespace lanternwick
