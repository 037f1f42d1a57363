// The strict record rule the two holds files share: an object whose members are exactly the
// listed keys, each once. Thread-safety: pure function.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick::holds_file {

// The members in the order of `keys`, or nothing when the value breaks the rule.
template <size_t N>
std::optional<std::array<const json::Value*, N>> record(const json::Value& value, const std::string_view (&keys)[N]) {
  if (!value.is_object() || value.members().size() != N) return std::nullopt;
  std::array<const json::Value*, N> out{};
  for (size_t i = 0; i < N; ++i) {
    if (value.count(keys[i]) != 1) return std::nullopt;
    out[i] = value.find(keys[i]);
  }
  return out;
}

}  // namespace lanternwick::holds_file
