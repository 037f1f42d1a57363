// Lenient reads of one member of a JSON object, for readers that judge a document member by
// member and treat anything of the wrong kind as absent.
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick::json {

// The text of member `key`; null when `object` is no object, or the member is missing or no text.
const std::string* text_of(const Value& object, std::string_view key);
// The whole number of member `key` when it fits 64 signed bits; none otherwise.
std::optional<int64_t> integer_of(const Value& object, std::string_view key);
// True when `object` has member `key` with a value other than null.
bool present(const Value& object, std::string_view key);

}  // namespace lanternwick::json
