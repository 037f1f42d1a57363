// Searches of a JSON answer for tests: every object anywhere inside it whose member "reason" is
// the given text, in document order.
#pragma once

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

}  // namespace lanternwick::testing
