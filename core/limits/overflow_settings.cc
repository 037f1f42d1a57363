#include "core/limits/overflow_settings.h"

#include <algorithm>
#include <limits>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/accounts/account_selection.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

constexpr size_t kMostWalkedValues = 200000;

Error invalid() { return Error{"Overflow settings are invalid.", "invalid"}; }

Result<std::vector<std::string>> read_texts(const json::Value& value) {
  if (!value.is_array()) return invalid();
  std::vector<std::string> out;
  for (const json::Value& item : value.items()) {
    if (!item.is_string()) return invalid();
    out.push_back(item.as_string());
  }
  return out;
}

// A string or null, for keys whose absence and null mean the same.
Result<std::optional<std::string>> read_optional_text(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid();
  return std::optional<std::string>(value.as_string());
}

Result<OverflowDecision> read_decision(const json::Value& value) {
  if (!value.is_object() || has_repeated_key(value)) return invalid();
  const json::Value* by = value.find("by");
  const json::Value* reason = value.find("reason");
  const json::Value* at = value.find("at");
  OverflowDecision d;
  if (!by || !by->is_string() || !reason || !reason->is_string() || !at || !at->get_i64(d.at)) return invalid();
  d.by = by->as_string();
  d.reason = reason->as_string();
  if (const json::Value* reservation = value.find("reservation")) {
    LW_ASSIGN_OR_RETURN(d.reservation, read_optional_text(*reservation));
  }
  return d;
}


// The folder one string names, when it names an acceptable one.
std::optional<std::string> tagged_folder(const std::string& text) {
  size_t open = text.rfind("<cwd>");
  if (open == std::string::npos) return std::nullopt;
  size_t start = open + 5;
  size_t close = text.find("</cwd>", start);
  if (close == std::string::npos) return std::nullopt;
  std::string_view folder = trim_ascii_space(std::string_view(text).substr(start, close - start));
  if (folder.empty()) return std::nullopt;
  if (folder.front() == '/') return std::string(folder);
  // A drive letter: ':' as the second character (the first may take several bytes).
  const unsigned char lead = static_cast<unsigned char>(folder.front());
  const size_t first = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (folder.size() > first && folder[first] == ':') return std::string(folder);
  return std::nullopt;
}

bool in_list(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

Result<OverflowSettings> read_overflow_settings(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value.ok() || !value->is_object() || has_repeated_key(*value)) return invalid();
  OverflowSettings s;
  for (const json::Member& m : value->members()) {
    const json::Value& v = m.value;
    if (m.key == "on") {
      if (!v.is_bool()) return invalid();
      s.on = v.as_bool();
    } else if (m.key == "exclude") {
      LW_ASSIGN_OR_RETURN(s.exclude, read_texts(v));
    } else if (m.key == "own_key_only") {
      LW_ASSIGN_OR_RETURN(s.own_key_only, read_texts(v));
    } else if (m.key == "model") {
      LW_ASSIGN_OR_RETURN(s.model, read_optional_text(v));
    } else if (m.key == "ceiling_cents") {
      uint64_t cents = 0;
      if (v.is_null()) continue;
      if (!v.get_u64(cents) || cents > std::numeric_limits<uint32_t>::max()) return invalid();
      s.ceiling_cents = static_cast<uint32_t>(cents);
    } else if (m.key == "decision") {
      if (v.is_null()) continue;
      LW_ASSIGN_OR_RETURN(s.decision, read_decision(v));
    } else if (m.key == "gate") {
      LW_ASSIGN_OR_RETURN(s.gate, read_optional_text(v));
    }
  }
  return s;
}

std::optional<std::string> working_folder_from_body(std::string_view body) {
  auto root = json::read_strict(body);
  if (!root.ok()) return std::nullopt;
  std::optional<std::string> found;
  std::vector<const json::Value*> stack{&*root};
  size_t taken = 0;
  while (!stack.empty() && taken < kMostWalkedValues) {
    const json::Value* value = stack.back();
    stack.pop_back();
    ++taken;
    if (value->is_array()) {
      const auto& items = value->items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    } else if (value->is_object()) {
      std::vector<const json::Member*> members;
      for (const json::Member& m : value->members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      for (const json::Member* m : members) stack.push_back(&m->value);
    } else if (value->is_string()) {
      if (auto folder = tagged_folder(value->as_string())) found = std::move(folder);
    }
  }
  return found;
}

std::optional<OverflowSettings> overflow_for_request(const AccountStore& store, Provider provider,
                                                     bool pool_credential, std::string_view operation,
                                                     std::string_view group) {
  if (provider != Provider::claude || !pool_credential || operation != "messages") return std::nullopt;
  auto text = read_private_file((store.data_folder() / kOverflowFile).string(), kOverflowFileLimit);
  if (!text.ok()) return std::nullopt;
  auto settings = read_overflow_settings(*text);
  if (!settings.ok() || !settings->on || !settings->decision) return std::nullopt;
  if (trim_ascii_space(settings->decision->by).empty() || trim_ascii_space(settings->decision->reason).empty()) {
    return std::nullopt;
  }
  if (in_list(settings->exclude, group)) return std::nullopt;
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return std::nullopt;
  for (const Project& project : (*snapshot)->projects) {
    if (project.pool == group && (project.tokens || project.off)) return std::nullopt;
  }
  // The subscriptions-only test reads the store again.
  Result<bool> subscriptions_only = is_subscriptions_only(store, group);
  if (!subscriptions_only.ok() || *subscriptions_only) return std::nullopt;
  return *std::move(settings);
}

}  // namespace lanternwick
