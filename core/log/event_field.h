// One field of a logged event: a key and a text, a whole number or a truth value.
// Thread-safety: a plain value type.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lanternwick {

struct EventField {
  using Value = std::variant<std::string, int64_t, bool>;

  EventField(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  EventField(std::string k, std::string text) : key(std::move(k)), value(std::move(text)) {}
  EventField(std::string k, std::string_view text) : key(std::move(k)), value(std::string(text)) {}
  EventField(std::string k, const char* text) : key(std::move(k)), value(std::string(text)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  EventField(std::string k, T n) : key(std::move(k)), value(static_cast<int64_t>(n)) {}
  EventField(std::string k, bool b) : key(std::move(k)), value(b) {}

  std::string key;
  Value value;
};

}  // namespace lanternwick
