#include "core/sessions/capacity_json.h"

#include <algorithm>
#include <limits>

#include "platform/files.h"

namespace lanternwick {

json::Value sorted_json(json::Value::Members members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Value::Members kept;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    kept.push_back(std::move(members[i]));
  }
  return json::Value::object(std::move(kept));
}

std::optional<uint32_t> json_u32(const json::Value& value) {
  uint64_t n = 0;
  if (!value.is_integer() || !value.get_u64(n) ||
      n > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::optional<uint64_t> json_u64(const json::Value& value) {
  uint64_t n = 0;
  if (!value.is_integer() || !value.get_u64(n)) return std::nullopt;
  return n;
}

std::optional<int64_t> json_i64(const json::Value& value) {
  int64_t n = 0;
  if (!value.is_integer() || !value.get_i64(n)) return std::nullopt;
  return n;
}

json::Value json_opt_u32(std::optional<uint32_t> value) {
  return value ? json::Value::unsigned_integer(*value) : json::Value();
}

json::Value json_opt_i64(std::optional<int64_t> value) {
  return value ? json::Value::signed_integer(*value) : json::Value();
}

std::optional<std::vector<const json::Value*>> record_fields(const json::Value& value,
                                                             std::span<const std::string_view> names) {
  std::vector<const json::Value*> out(names.size(), nullptr);
  if (value.is_array()) {
    if (value.items().size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < value.items().size(); ++i) {
      if (!value.items()[i].is_null()) out[i] = &value.items()[i];
    }
    return out;
  }
  if (!value.is_object() || has_repeated_key(value)) return std::nullopt;
  for (size_t i = 0; i < names.size(); ++i) {
    const json::Value* v = value.find(names[i]);
    if (v != nullptr && !v->is_null()) out[i] = v;
  }
  return out;
}

Result<std::string> read_regular_file_within(const std::string& path, uint64_t limit, bool follow_links) {
  platform::OpenOptions options;
  options.follow_links = follow_links;
  options.non_blocking = true;
  auto fd = platform::open_file(path, options);
  if (!fd.ok()) return Error{"", fd.error().not_found() ? "missing" : "unreadable"};
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular() || status->size > limit) return Error{"", "unreadable"};
  auto bytes = platform::read_up_to(fd->get(), limit + 1);
  if (!bytes.ok() || bytes->size() > limit) return Error{"", "unreadable"};
  return std::move(*bytes);
}

}  // namespace lanternwick
