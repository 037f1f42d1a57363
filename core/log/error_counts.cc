#include "core/log/error_counts.h"

#include <charconv>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

std::optional<int64_t> day_name(const std::string& text) {
  int64_t day = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), day);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return day;
}

}  // namespace

ErrorDays read_error_counts(const std::filesystem::path& path) {
  auto text = read_private_file(path.string(), kErrorCountsReadLimit);
  if (!text.ok()) return {};
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object() || value->count("days") != 1) return {};
  const json::Value* days = value->find("days");
  if (!days->is_object()) return {};
  ErrorDays out;
  for (const json::Member& day : days->members()) {
    const std::optional<int64_t> number = day_name(day.key);
    if (!number || !day.value.is_object()) return {};
    for (const json::Member& kind : day.value.members()) {
      if (!kind.value.is_object()) return {};
      for (const json::Member& code : kind.value.members()) {
        int64_t count = 0;
        if (!code.value.is_integer() || !code.value.get_i64(count)) return {};
        out[*number][kind.key][code.key] = count;
      }
    }
  }
  return out;
}

void write_error_counts(const std::filesystem::path& path, const ErrorDays& days) {
  if (days.empty()) {
    (void)platform::remove_file(path.string());
    return;
  }
  json::Writer w;
  w.begin_object().key("days").begin_object();
  for (const auto& [day, kinds] : days) {
    w.key(std::to_string(day)).begin_object();
    for (const auto& [kind, codes] : kinds) {
      w.key(kind).begin_object();
      for (const auto& [code, count] : codes) w.key(code).integer(count);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object().end_object();
  (void)write_private_file(path.string(), w.text());
}

}  // namespace lanternwick
