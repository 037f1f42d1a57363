// Strict reading of the store's records out of the JSON tree. Every record is accepted in its
// object form (keys in any order) or its array form (values in declaration order); `read_record`
// holds the one copy of those rules (unknown, repeated and missing keys, short and long arrays)
// and hands each field's value to the record's own reader. The value readers below check form
// only: a text is a JSON string, an integer a JSON integer in range, and so on.
//
// Messages follow one pattern ("missing field `id`", "unknown field `x`, expected one of `a`, `b`",
// "invalid type: string \"a\", expected i64") so that a format embedding these records can pass
// them on; the store file and the backup payload replace them with their own text.
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick::records {

enum class UnknownKeys { refuse, skip };
// `last_wins`: a key given twice counts once, with its later value (the earlier one is not read).
enum class RepeatedKeys { refuse, last_wins };

struct RecordField {
  std::string_view key;
  bool required = false;  // an optional field keeps the value the record was built with
};

struct RecordShape {
  std::string_view name;  // the record's name in messages ("struct Account")
  std::span<const RecordField> fields;
  UnknownKeys unknown = UnknownKeys::refuse;
  RepeatedKeys repeated = RepeatedKeys::refuse;
  // The fewest values the array form may hold; 0 means "through the last required field".
  size_t least_array_values = 0;
};

namespace detail {
using FieldThunk = Status (*)(void* reader, size_t field, const json::Value& value);
Status read_record(const json::Value& value, const RecordShape& shape, void* reader, FieldThunk thunk);
}  // namespace detail

// Reads `value` as the record `shape` describes, calling `read_field(index, value)` once for
// each field given, index counted in declaration order. Fields not given keep their defaults.
template <class F>
Status read_record(const json::Value& value, const RecordShape& shape, F&& read_field) {
  using Reader = std::remove_reference_t<F>;
  return detail::read_record(value, shape, const_cast<void*>(static_cast<const void*>(&read_field)),
                             [](void* reader, size_t field, const json::Value& v) -> Status {
                               return (*static_cast<Reader*>(reader))(field, v);
                             });
}

// Messages of the common pattern.
std::string describe_value(const json::Value& value);  // "string \"a\"", "integer `5`", "map"...
Error type_error(const json::Value& found, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view word, std::span<const std::string_view> expected);

// Stores a successful result's value into `out`, or gives its error.
template <class T>
Status assign(Result<T> result, T& out) {
  if (!result.ok()) return std::move(result).error();
  out = std::move(result).value();
  return {};
}

// Value readers. Each stores into `out` only on success.
Status read_text(const json::Value& value, std::string& out);
Status read_bool(const json::Value& value, bool& out);
Status read_i64(const json::Value& value, int64_t& out);  // a JSON integer only
Status read_u32(const json::Value& value, uint32_t& out);
Status read_f64(const json::Value& value, double& out);   // any JSON number
// null reads as absent.
Status read_optional_text(const json::Value& value, std::optional<std::string>& out);
Status read_optional_i64(const json::Value& value, std::optional<int64_t>& out);
Status read_optional_u32(const json::Value& value, std::optional<uint32_t>& out);
// An array of texts; null is refused.
Status read_text_list(const json::Value& value, std::vector<std::string>& out);

// An array whose elements are read by `read_one` (Result<T>(const json::Value&)).
template <class T, class F>
Status read_list(const json::Value& value, std::vector<T>& out, F&& read_one) {
  if (!value.is_array()) return type_error(value, "a sequence");
  std::vector<T> list;
  list.reserve(value.items().size());
  for (const json::Value& item : value.items()) {
    auto one = read_one(item);
    if (!one.ok()) return std::move(one).error();
    list.push_back(std::move(one).value());
  }
  out = std::move(list);
  return {};
}

// null reads as absent; anything else is read by `read_one`.
template <class T, class F>
Status read_optional(const json::Value& value, std::optional<T>& out, F&& read_one) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto one = read_one(value);
  if (!one.ok()) return std::move(one).error();
  out = std::move(one).value();
  return {};
}

// An object whose values are read by `read_one`; a key given twice keeps its later value.
template <class T, class F>
Status read_map(const json::Value& value, std::map<std::string, T>& out, F&& read_one) {
  if (!value.is_object()) return type_error(value, "a map");
  std::map<std::string, T> map;
  for (const json::Member& member : value.members()) {
    auto one = read_one(member.value);
    if (!one.ok()) return std::move(one).error();
    map.insert_or_assign(member.key, std::move(one).value());
  }
  out = std::move(map);
  return {};
}

Status read_text_map(const json::Value& value, std::map<std::string, std::string>& out);
Status read_text_list_map(const json::Value& value, std::map<std::string, std::vector<std::string>>& out);
Status read_i64_map(const json::Value& value, std::map<std::string, int64_t>& out);

// 64-bit FNV-1a over the bytes of `text` (standard offset basis and prime).
uint64_t fnv1a_64(std::string_view text);

}  // namespace lanternwick::records
