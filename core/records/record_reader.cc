#include "core/records/record_reader.h"

#include <charconv>
#include <limits>

#include "base/json/json_writer.h"

namespace lanternwick::records {
namespace {

std::string backticked_list(std::span<const std::string_view> words) {
  auto quote = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  if (words.empty()) return "nothing";
  if (words.size() == 1) return quote(words[0]);
  if (words.size() == 2) return quote(words[0]) + " or " + quote(words[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(words[i]);
  }
  return out;
}

std::string elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

size_t least_array_values(const RecordShape& shape) {
  if (shape.least_array_values > 0) return shape.least_array_values;
  size_t least = 0;
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required) least = i + 1;
  }
  return least;
}

std::optional<size_t> field_index(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return std::nullopt;
}

Error unknown_field_of(const RecordShape& shape, std::string_view key) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.fields.size());
  for (const RecordField& f : shape.fields) keys.push_back(f.key);
  return unknown_field(key, keys);
}

Status read_object_form(const json::Value& value, const RecordShape& shape, void* reader,
                        detail::FieldThunk thunk) {
  const json::Value::Members& members = value.members();
  // Records have at most a few dozen fields: a small flag vector beats a set.
  std::vector<bool> seen(shape.fields.size(), false);
  for (size_t m = 0; m < members.size(); ++m) {
    const json::Member& member = members[m];
    std::optional<size_t> index = field_index(shape, member.key);
    if (!index) {
      if (shape.unknown == UnknownKeys::skip) continue;
      return unknown_field_of(shape, member.key);
    }
    if (shape.repeated == RepeatedKeys::last_wins) {
      bool later = false;
      for (size_t n = m + 1; n < members.size() && !later; ++n) later = members[n].key == member.key;
      if (later) continue;
    } else if (seen[*index]) {
      return duplicate_field(member.key);
    }
    seen[*index] = true;
    LW_RETURN_IF_ERROR(thunk(reader, *index, member.value));
  }
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) return missing_field(shape.fields[i].key);
  }
  return {};
}

Status read_array_form(const json::Value& value, const RecordShape& shape, void* reader,
                       detail::FieldThunk thunk) {
  const json::Value::Items& items = value.items();
  if (items.size() > shape.fields.size()) {
    return Error{"invalid length " + std::to_string(items.size()) + ", expected " +
                 elements(shape.fields.size()) + " in sequence"};
  }
  if (items.size() < least_array_values(shape)) {
    return Error{"invalid length " + std::to_string(items.size()) + ", expected struct " +
                 std::string(shape.name) + " with " + elements(shape.fields.size())};
  }
  for (size_t i = 0; i < items.size(); ++i) LW_RETURN_IF_ERROR(thunk(reader, i, items[i]));
  return {};
}

}  // namespace

namespace detail {
Status read_record(const json::Value& value, const RecordShape& shape, void* reader, FieldThunk thunk) {
  if (value.is_object()) return read_object_form(value, shape, reader, thunk);
  if (value.is_array()) return read_array_form(value, shape, reader, thunk);
  return type_error(value, "struct " + std::string(shape.name));
}
}  // namespace detail

std::string describe_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::signed_integer: {
      int64_t n = 0;
      value.get_i64(n);
      return "integer `" + std::to_string(n) + "`";
    }
    case json::Kind::unsigned_integer: {
      uint64_t n = 0;
      value.get_u64(n);
      return "integer `" + std::to_string(n) + "`";
    }
    case json::Kind::floating: {
      const json::Value::Float& f = value.as_float();
      std::string text = f.raw;
      if (text.empty()) json::append_float(text, f.value);
      return "floating point `" + text + "`";
    }
    case json::Kind::string: {
      std::string out = "string ";
      json::append_quoted(out, value.as_string());
      return out;
    }
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "value";
}

Error type_error(const json::Value& found, std::string_view expected) {
  return Error{"invalid type: " + describe_value(found) + ", expected " + std::string(expected)};
}

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }

Error duplicate_field(std::string_view key) { return Error{"duplicate field `" + std::string(key) + "`"}; }

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return Error{"unknown field `" + std::string(key) + "`, expected " + backticked_list(expected)};
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  return Error{"unknown variant `" + std::string(word) + "`, expected " + backticked_list(expected)};
}

Status read_text(const json::Value& value, std::string& out) {
  if (!value.is_string()) return type_error(value, "a string");
  out = value.as_string();
  return {};
}

Status read_bool(const json::Value& value, bool& out) {
  if (!value.is_bool()) return type_error(value, "a boolean");
  out = value.as_bool();
  return {};
}

Status read_i64(const json::Value& value, int64_t& out) {
  if (!value.is_integer()) return type_error(value, "i64");
  if (!value.get_i64(out)) return Error{"invalid value: " + describe_value(value) + ", expected i64"};
  return {};
}

Status read_u32(const json::Value& value, uint32_t& out) {
  if (!value.is_integer()) return type_error(value, "u32");
  uint64_t n = 0;
  if (!value.get_u64(n) || n > std::numeric_limits<uint32_t>::max()) {
    return Error{"invalid value: " + describe_value(value) + ", expected u32"};
  }
  out = static_cast<uint32_t>(n);
  return {};
}

Status read_f64(const json::Value& value, double& out) {
  if (!value.get_double(out)) return type_error(value, "f64");
  return {};
}

Status read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return type_error(value, "a string");
  out = value.as_string();
  return {};
}

Status read_optional_i64(const json::Value& value, std::optional<int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  int64_t n = 0;
  LW_RETURN_IF_ERROR(read_i64(value, n));
  out = n;
  return {};
}

Status read_optional_u32(const json::Value& value, std::optional<uint32_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  uint32_t n = 0;
  LW_RETURN_IF_ERROR(read_u32(value, n));
  out = n;
  return {};
}

Status read_text_list(const json::Value& value, std::vector<std::string>& out) {
  return read_list(value, out, [](const json::Value& item) -> Result<std::string> {
    std::string text;
    LW_RETURN_IF_ERROR(read_text(item, text));
    return text;
  });
}

Status read_text_map(const json::Value& value, std::map<std::string, std::string>& out) {
  return read_map(value, out, [](const json::Value& item) -> Result<std::string> {
    std::string text;
    LW_RETURN_IF_ERROR(read_text(item, text));
    return text;
  });
}

Status read_text_list_map(const json::Value& value, std::map<std::string, std::vector<std::string>>& out) {
  return read_map(value, out, [](const json::Value& item) -> Result<std::vector<std::string>> {
    std::vector<std::string> list;
    LW_RETURN_IF_ERROR(read_text_list(item, list));
    return list;
  });
}

Status read_i64_map(const json::Value& value, std::map<std::string, int64_t>& out) {
  return read_map(value, out, [](const json::Value& item) -> Result<int64_t> {
    int64_t n = 0;
    LW_RETURN_IF_ERROR(read_i64(item, n));
    return n;
  });
}

uint64_t fnv1a_64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace lanternwick::records
