#include "base/json/json_value.h"

#include <cassert>
#include <limits>
#include <type_traits>
#include <utility>

namespace lanternwick::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::signed_integer: return "integer";
    case Kind::unsigned_integer: return "unsigned integer";
    case Kind::floating: return "float";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "unknown";
}

Value Value::boolean(bool b) {
  Value v;
  v.storage_ = b;
  return v;
}

Value Value::signed_integer(int64_t n) {
  Value v;
  v.storage_ = n;
  return v;
}

Value Value::unsigned_integer(uint64_t n) {
  Value v;
  v.storage_ = n;
  return v;
}

Value Value::floating(double d, std::string raw) {
  Value v;
  v.storage_ = Float{d, std::move(raw)};
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.storage_ = std::move(s);
  return v;
}

Value Value::array() { return array(Items{}); }

Value Value::array(Items items) {
  Value v;
  v.storage_ = std::move(items);
  return v;
}

Value Value::object() { return object(Members{}); }

Value Value::object(Members members) {
  Value v;
  v.storage_ = std::move(members);
  return v;
}

// The variant's alternatives are declared in the order of `Kind`.
Kind Value::kind() const { return static_cast<Kind>(storage_.index()); }

bool Value::as_bool() const { return std::get<bool>(storage_); }
const std::string& Value::as_string() const { return std::get<std::string>(storage_); }
const Value::Items& Value::items() const { return std::get<Items>(storage_); }
Value::Items& Value::items() { return std::get<Items>(storage_); }
const Value::Members& Value::members() const { return std::get<Members>(storage_); }
Value::Members& Value::members() { return std::get<Members>(storage_); }
const Value::Float& Value::as_float() const { return std::get<Float>(storage_); }

bool Value::get_i64(int64_t& out) const {
  if (const auto* s = std::get_if<int64_t>(&storage_)) {
    out = *s;
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&storage_)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(*u);
    return true;
  }
  return false;
}

bool Value::get_u64(uint64_t& out) const {
  if (const auto* u = std::get_if<uint64_t>(&storage_)) {
    out = *u;
    return true;
  }
  if (const auto* s = std::get_if<int64_t>(&storage_)) {
    if (*s < 0) return false;
    out = static_cast<uint64_t>(*s);
    return true;
  }
  return false;
}

bool Value::get_double(double& out) const {
  if (const auto* s = std::get_if<int64_t>(&storage_)) {
    out = static_cast<double>(*s);
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&storage_)) {
    out = static_cast<double>(*u);
    return true;
  }
  if (const auto* f = std::get_if<Float>(&storage_)) {
    out = f->value;
    return true;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

size_t Value::count(std::string_view key) const {
  size_t n = 0;
  for (const Member& m : members()) {
    if (m.key == key) ++n;
  }
  return n;
}

bool operator==(const Value& a, const Value& b) {
  if (a.storage_.index() != b.storage_.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.storage_);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, Value::Float>) {
          return x.value == y.value;
        } else {
          return x == y;
        }
      },
      a.storage_);
}

Value* find_member(Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (Member& m : object.members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void put_member(Value& object, std::string_view key, Value value) {
  if (Value* existing = find_member(object, key)) {
    *existing = std::move(value);
    return;
  }
  object.members().push_back({std::string(key), std::move(value)});
}

bool has_repeated_key(const Value& object) {
  const auto& members = object.members();
  for (size_t i = 0; i < members.size(); ++i) {
    for (size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].key == members[j].key) return true;
    }
  }
  return false;
}

}  // namespace lanternwick::json
