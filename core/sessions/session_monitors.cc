#include "core/sessions/session_monitors.h"

#include <array>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/capacity_json.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kMonitorLimit = 16'384;
constexpr std::array<std::string_view, 4> kFields = {"until", "crons", "at", "hold_until"};

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

SessionMonitor read_session_monitor(const std::filesystem::path& data_folder, std::string_view name) {
  if (!valid_name(name)) return {};
  const std::string path = (data_folder / "monitors" / (std::string(name) + ".json")).string();
  if (!platform::link_status(path).ok()) return {};
  auto bytes = read_private_file(path, kMonitorLimit);
  if (!bytes.ok()) return {};
  auto value = json::read_strict(*bytes);
  if (!value.ok()) return {};
  // An array gives all four values; only the two times may be null.
  if (value->is_array() && value->items().size() != kFields.size()) return {};
  auto f = record_fields(*value, kFields);
  if (!f) return {};
  for (size_t i : {size_t{1}, size_t{2}}) {
    const json::Value* given = value->is_array() ? &value->items()[i] : value->find(kFields[i]);
    if (given != nullptr && given->is_null()) return {};
  }
  const auto& x = *f;
  SessionMonitor m;
  if (x[0] != nullptr && !(m.until = json_i64(*x[0]))) return {};
  if (x[1] != nullptr) {
    auto crons = json_u32(*x[1]);
    if (!crons) return {};
    m.crons = *crons;
  }
  if (x[2] != nullptr) {
    auto at = json_i64(*x[2]);
    if (!at) return {};
    m.at = *at;
  }
  if (x[3] != nullptr && !(m.hold_until = json_i64(*x[3]))) return {};
  return m;
}

std::optional<json::Value> session_monitor_view(const SessionMonitor& monitor, int64_t now) {
  if (monitor.hold_until && now < *monitor.hold_until) {
    return sorted_json({{"until", json::Value::signed_integer(*monitor.hold_until)}, {"held", json::Value::boolean(true)}});
  }
  // Read as "now - 600 < until": the record's "until" may be any 64-bit number, so it is never
  // the side that is added to.
  if (monitor.until && now - 600 < *monitor.until) {
    return sorted_json({{"until", json::Value::signed_integer(*monitor.until)}});
  }
  if (monitor.crons > 0) return sorted_json({{"open", json::Value::boolean(true)}});
  return std::nullopt;
}

}  // namespace lanternwick
