// Small JSON helpers shared by the session-capacity files: objects written with their members
// sorted by name, whole numbers checked against their width, and the non-blocking bounded read of
// a file that the person or another tool may have put anywhere (a named pipe or a device at the
// path is refused, never waited on).
// Thread-safety: pure functions and blocking file reads; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// The object of `members` sorted by key (stable; the last of a repeated key stays).
json::Value sorted_json(json::Value::Members members);

// A JSON integer that fits an unsigned 32-bit value.
std::optional<uint32_t> json_u32(const json::Value& value);
std::optional<int64_t> json_i64(const json::Value& value);
std::optional<uint64_t> json_u64(const json::Value& value);

json::Value json_opt_u32(std::optional<uint32_t> value);
json::Value json_opt_i64(std::optional<int64_t> value);

// The members of a record given as an object (unknown keys ignored, a repeated key refused) or
// as an array of its values in field order: one pointer per name, null when missing or JSON null.
// None when the value is neither or breaks those rules.
std::optional<std::vector<const json::Value*>> record_fields(const json::Value& value,
                                                             std::span<const std::string_view> names);

// Opens `path` without following a link and without blocking, requires a regular file of at most
// `limit` bytes and reads it. Errors: "missing" when nothing is at the path, "unreadable" for
// anything else (another type, too large, a failed read).
Result<std::string> read_regular_file_within(const std::string& path, uint64_t limit, bool follow_links);

}  // namespace lanternwick
