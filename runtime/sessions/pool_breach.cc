#include "runtime/sessions/pool_breach.h"

#include <set>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/launch_records.h"
#include "platform/files.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/protected_registry.h"

namespace lanternwick {
namespace {

constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxLines = 100;
constexpr uint64_t kJournalLimit = 1'048'576;

Mutex& open_mutex() {
  static Mutex m;
  return m;
}
std::set<std::string>& open_breaches() {
  static std::set<std::string> folders;
  return folders;
}

// The folder as its components, so that /a/b, /a/b/ and /a//b share one entry.
std::string folder_key(const std::filesystem::path& folder) {
  std::string key;
  for (const std::string& part : path_components(folder.string())) key = join_path(key, part);
  return key;
}

json::Value member_or_null(const json::Value* object, std::string_view key) {
  const json::Value* v = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return v != nullptr ? *v : json::Value();
}

json::Value::Items session_entries(const std::filesystem::path& data_folder, const json::Value& figures,
                                   const json::Value& listing, int64_t now, const Clock& clock) {
  const CapacityView view = capacity_view(data_folder, listing, now, clock);
  const ProtectedRegistry registry = load_protected_registry(protected_registry_path(), clock);
  uint64_t budget = 0;
  if (const json::Value* share = figures.find("board_share")) budget = json_u64(*share).value_or(0);
  json::Value::Items entries;
  for (const json::Value& row : view.sessions) {
    if (entries.size() >= kMaxEntries) break;
    if (classify_session(row, view, now) != SessionClass::counted) continue;
    const json::Value* launch = row.find("launch_id");
    std::optional<json::Value> record;
    if (launch != nullptr && launch->is_string()) record = read_launch_record(data_folder, launch->as_string());
    const json::Value* launched_by = record && record->is_object() ? record->find("launched_by") : nullptr;
    const json::Value* folder = row.find("folder");
    const bool protected_row = folder != nullptr && folder->is_string() && is_protected(registry, folder->as_string());
    bool allowed = protected_row;
    if (launch != nullptr && launch->is_string() && view.board_dispatches.count(launch->as_string()) && !protected_row) {
      allowed = budget > 0;
      if (allowed) --budget;
    }
    entries.push_back(sorted_json({{"agent", member_or_null(&row, "agent")},
                                   {"allowed", json::Value::boolean(allowed)},
                                   {"by", member_or_null(launched_by, "by")},
                                   {"launch_id", member_or_null(&row, "launch_id")},
                                   {"pid", member_or_null(&row, "pid")},
                                   {"surface", member_or_null(launched_by, "surface")}}));
  }
  return entries;
}

}  // namespace

void append_capacity_breach(const std::filesystem::path& data_folder, const json::Value& line) {
  const std::string path = (data_folder / "capacity-breaches.jsonl").string();
  std::vector<json::Value> kept;
  if (auto bytes = read_private_file(path, kJournalLimit); bytes.ok()) {
    size_t start = 0;
    while (start <= bytes->size()) {
      size_t end = bytes->find('\n', start);
      if (end == std::string::npos) end = bytes->size();
      std::string_view piece(bytes->data() + start, end - start);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\r')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r')) piece.remove_suffix(1);
      if (auto value = json::read_strict(piece); value.ok() && value->is_object()) kept.push_back(std::move(*value));
      start = end + 1;
    }
  }
  kept.push_back(line);
  const size_t skip = kept.size() > kMaxLines ? kept.size() - kMaxLines : 0;
  std::string text;
  for (size_t i = skip; i < kept.size(); ++i) text += json::write_value(kept[i]) + "\n";
  while (text.size() > kJournalLimit) {
    const size_t feed = text.find('\n');
    text = feed == std::string::npos || feed + 1 >= text.size() ? std::string() : text.substr(feed + 1);
  }
  (void)write_private_file(path, text);
}

void record_capacity_breach(const std::filesystem::path& data_folder, const json::Value& figures,
                            const json::Value& listing, int64_t now, const Clock& clock) {
  if (const json::Value* degraded = figures.find("degraded");
      degraded != nullptr && degraded->is_array() && !degraded->items().empty()) {
    return;
  }
  const json::Value* used_value = figures.find("used");
  const uint64_t used = used_value != nullptr ? json_u64(*used_value).value_or(0) : 0;
  const json::Value* cap_value = figures.find("cap");
  const std::optional<uint64_t> cap = cap_value != nullptr ? json_u64(*cap_value) : std::nullopt;
  const std::string marker = (data_folder / "capacity-breach.json").string();
  auto status = platform::link_status(marker);
  const bool present = status.ok() && status->is_regular();
  if (cap && used > *cap) {
    if (present) return;
    {
      MutexLock lock(open_mutex());
      if (!open_breaches().insert(folder_key(data_folder)).second) return;
    }
    json::Value::Items entries = session_entries(data_folder, figures, listing, now, clock);
    const int64_t count = static_cast<int64_t>(entries.size());
    (void)write_private_file(marker, json::write_value(sorted_json({{"cap", json::Value::unsigned_integer(*cap)},
                                                                    {"sessions", json::Value::array(entries)},
                                                                    {"since", json::Value::signed_integer(now)},
                                                                    {"used", json::Value::unsigned_integer(used)}})));
    append_capacity_breach(data_folder, sorted_json({{"at", json::Value::signed_integer(now)},
                                                     {"cap", json::Value::unsigned_integer(*cap)},
                                                     {"sessions", json::Value::array(std::move(entries))},
                                                     {"used", json::Value::unsigned_integer(used)}}));
    const uint64_t top = static_cast<uint64_t>(INT64_MAX);
    log_event("capacity_breach", {{"cap", static_cast<int64_t>(std::min(*cap, top))},
                                  {"used", static_cast<int64_t>(std::min(used, top))},
                                  {"sessions", count}});
    return;
  }
  if (present) (void)platform::remove_file(marker);
  MutexLock lock(open_mutex());
  open_breaches().erase(folder_key(data_folder));
}

}  // namespace lanternwick
