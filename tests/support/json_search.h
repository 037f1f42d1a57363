// Searches of a JSON answer for tests: every object anywhere inside it whose member "reason" is
// the given text, in document order; whether every object in it lists its keys in ascending byte
// order, as answers do.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick::testing {

inline std::vector<json::Value> objects_with_reason(const json::Value& answer, const std::string& reason) {
  std::vector<json::Value> out;
  std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (v.is_object()) {
      const json::Value* r = v.find("reason");
      if (r && r->is_string() && r->as_string() == reason) out.push_back(v);
      for (const json::Member& m : v.members()) walk(m.value);
    } else if (v.is_array()) {
      for (const json::Value& item : v.items()) walk(item);
    }
  };
  walk(answer);
  return out;
}

inline bool in_key_order(const json::Value& value) {
  if (value.is_array()) return std::all_of(value.items().begin(), value.items().end(), in_key_order);
  if (!value.is_object()) return true;
  const json::Value::Members& members = value.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if ((i > 0 && !(members[i - 1].key < members[i].key)) || !in_key_order(members[i].value)) return false;
  }
  return true;
}

}  // namespace lanternwick::testing
