#include "base/json/json_members.h"

namespace lanternwick::json {

const std::string* text_of(const Value& object, std::string_view key) {
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<int64_t> integer_of(const Value& object, std::string_view key) {
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  int64_t number = 0;
  if (value == nullptr || !value->is_integer() || !value->get_i64(number)) return std::nullopt;
  return number;
}

bool present(const Value& object, std::string_view key) {
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && !value->is_null();
}

}  // namespace lanternwick::json
