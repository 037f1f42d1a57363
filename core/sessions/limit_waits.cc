#include "core/sessions/limit_waits.h"

#include <array>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr std::array<std::string_view, 8> kFields = {"session", "folder",  "pool",    "scope",
                                                     "limit_type", "free_at", "stop_at", "since"};

bool read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}
bool read_optional_text(const Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}
bool read_integer(const Value* v, int64_t& out) { return v != nullptr && v->is_integer() && v->get_i64(out); }
bool read_optional_integer(const Value* v, std::optional<int64_t>& out) {
  if (v == nullptr || v->is_null()) return true;
  int64_t n = 0;
  if (!read_integer(v, n)) return false;
  out = n;
  return true;
}

// The eight values of a wait in field order (absent optional ones as null pointers).
std::optional<LimitWait> parse_wait(const Value& value) {
  std::array<const Value*, 8> fields{};
  if (value.is_object()) {
    if (json::has_repeated_key(value)) return std::nullopt;
    for (size_t i = 0; i < kFields.size(); ++i) fields[i] = value.find(kFields[i]);
  } else if (value.is_array() && value.items().size() == kFields.size()) {
    for (size_t i = 0; i < kFields.size(); ++i) fields[i] = &value.items()[i];
  } else {
    return std::nullopt;
  }
  LimitWait wait;
  if (fields[0] == nullptr || !read_text(*fields[0], wait.session)) return std::nullopt;
  if (fields[1] == nullptr || !read_text(*fields[1], wait.folder)) return std::nullopt;
  if (!read_optional_text(fields[2], wait.pool)) return std::nullopt;
  if (fields[3] == nullptr || !fields[3]->is_string()) return std::nullopt;
  if (fields[3]->as_string() == "account") {
    wait.scope = LimitWait::Scope::account;
  } else if (fields[3]->as_string() == "model") {
    wait.scope = LimitWait::Scope::model;
  } else {
    return std::nullopt;
  }
  if (!read_optional_text(fields[4], wait.limit_type)) return std::nullopt;
  if (!read_optional_integer(fields[5], wait.free_at)) return std::nullopt;
  if (!read_integer(fields[6], wait.stop_at) || !read_integer(fields[7], wait.since)) return std::nullopt;
  return wait;
}

}  // namespace

std::vector<LimitWait> load_limit_waits(const std::filesystem::path& data_dir) {
  auto fd = open_private_read((data_dir / kLimitWaitsFile).string());
  if (!fd.ok()) return {};
  auto bytes = read_private_fd(std::move(*fd), kLimitWaitsLimit);
  if (!bytes.ok()) return {};
  auto tree = json::read_strict(*bytes);
  if (!tree.ok()) return {};
  const Value* waits = nullptr;
  if (tree->is_object()) {
    if (json::has_repeated_key(*tree)) return {};
    waits = tree->find("waits");
    if (waits == nullptr) return {};
  } else if (tree->is_array() && tree->items().size() == 1) {
    waits = &tree->items().front();
  } else {
    return {};
  }
  if (!waits->is_array()) return {};
  std::vector<LimitWait> list;
  for (const Value& w : waits->items()) {
    auto wait = parse_wait(w);
    if (!wait) return {};
    list.push_back(std::move(*wait));
  }
  return list;
}

bool operator==(const LimitWait& a, const LimitWait& b) {
  return a.session == b.session && a.folder == b.folder && a.pool == b.pool && a.scope == b.scope &&
         a.limit_type == b.limit_type && a.free_at == b.free_at && a.stop_at == b.stop_at && a.since == b.since;
}

json::Value limit_wait_json(const LimitWait& wait) {
  auto text = [](const std::optional<std::string>& v) { return v ? Value::string(*v) : Value(); };
  return Value::object({
      {"session", Value::string(wait.session)},
      {"folder", Value::string(wait.folder)},
      {"pool", text(wait.pool)},
      {"scope", Value::string(wait.scope == LimitWait::Scope::model ? "model" : "account")},
      {"limit_type", text(wait.limit_type)},
      {"free_at", wait.free_at ? Value::signed_integer(*wait.free_at) : Value()},
      {"stop_at", Value::signed_integer(wait.stop_at)},
      {"since", Value::signed_integer(wait.since)},
  });
}

void save_limit_waits(const std::filesystem::path& data_dir, std::vector<LimitWait> waits) {
  if (waits.size() > kMostLimitWaits) waits.resize(kMostLimitWaits);
  if (load_limit_waits(data_dir) == waits) return;
  const std::string path = (data_dir / kLimitWaitsFile).string();
  if (waits.empty()) {
    (void)platform::remove_file(path);
    return;
  }
  Value::Items items;
  for (const LimitWait& wait : waits) items.push_back(limit_wait_json(wait));
  (void)write_private_file(path, json::write_value(Value::object({{"waits", Value::array(std::move(items))}})));
}

}  // namespace lanternwick
