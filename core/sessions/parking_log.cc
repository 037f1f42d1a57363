#include "core/sessions/parking_log.h"

#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/line_journal.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr char kSettingsFile[] = "parking.json";
constexpr uint64_t kSettingsLimit = 65'536;
constexpr uint64_t kLogLimit = 524'288;
constexpr size_t kLogLines = 500;
constexpr size_t kMostFolders = 200;

bool within_rules(const ParkingSettings& s) {
  if (s.idle_minutes < 15 || s.idle_minutes > 1440) return false;
  if (s.protect_folders.size() > kMostFolders) return false;
  for (const std::string& folder : s.protect_folders) {
    if (folder.empty() || folder.front() != '/') return false;
  }
  return true;
}

bool read_on(const json::Value& v, ParkingSettings& out) {
  if (!v.is_bool()) return false;
  out.on = v.as_bool();
  return true;
}

bool read_minutes(const json::Value& v, ParkingSettings& out) {
  uint64_t n = 0;
  if (!v.is_integer() || !v.get_u64(n) || n > std::numeric_limits<uint32_t>::max()) return false;
  out.idle_minutes = static_cast<uint32_t>(n);
  return true;
}

bool read_folders(const json::Value& v, ParkingSettings& out) {
  if (!v.is_array()) return false;
  out.protect_folders.clear();
  for (const json::Value& item : v.items()) {
    if (!item.is_string()) return false;
    out.protect_folders.push_back(item.as_string());
  }
  return true;
}

std::optional<ParkingSettings> parse_settings(const json::Value& value) {
  ParkingSettings s;
  if (value.is_array()) {
    const auto& items = value.items();
    if (items.size() > 3) return std::nullopt;
    if (items.size() > 0 && !read_on(items[0], s)) return std::nullopt;
    if (items.size() > 1 && !read_minutes(items[1], s)) return std::nullopt;
    if (items.size() > 2 && !read_folders(items[2], s)) return std::nullopt;
    return s;
  }
  if (!value.is_object() || json::has_repeated_key(value)) return std::nullopt;
  for (const json::Member& m : value.members()) {
    if (m.key == "on" && !read_on(m.value, s)) return std::nullopt;
    if (m.key == "idle_minutes" && !read_minutes(m.value, s)) return std::nullopt;
    if (m.key == "protect_folders" && !read_folders(m.value, s)) return std::nullopt;
  }
  return s;
}

Error unreadable() { return Error{parking_message::kUnreadable, "unreadable"}; }

}  // namespace

Result<ParkingSettings> load_parking_settings(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / kSettingsFile).string();
  auto present = platform::link_status(path);
  if (!present.ok()) {
    if (present.error().not_found()) return ParkingSettings{};
    return unreadable();
  }
  auto text = read_private_file(path, kSettingsLimit);
  if (!text.ok()) return unreadable();
  auto value = json::read_strict(*text);
  if (!value.ok()) return unreadable();
  std::optional<ParkingSettings> settings = parse_settings(*value);
  if (!settings || !within_rules(*settings)) return unreadable();
  return *settings;
}

Status save_parking_settings(const std::filesystem::path& data_folder, const ParkingSettings& settings) {
  if (!within_rules(settings)) return Error{parking_message::kOutOfRange, "out_of_range"};
  json::Value::Items folders;
  for (const std::string& folder : settings.protect_folders) folders.push_back(json::Value::string(folder));
  const json::Value record = json::Value::object({
      {"on", json::Value::boolean(settings.on)},
      {"idle_minutes", json::Value::unsigned_integer(settings.idle_minutes)},
      {"protect_folders", json::Value::array(std::move(folders))},
  });
  if (!write_private_file((data_folder / kSettingsFile).string(), json::write_value(record)).ok()) {
    return Error{parking_message::kNotSaved, "not_saved"};
  }
  return {};
}

std::vector<json::Value> read_parking_log(const std::filesystem::path& data_folder) {
  std::vector<json::Value> lines;
  auto text = read_private_file((data_folder / "parking.jsonl").string(), kLogLimit);
  if (!text.ok()) return lines;
  for (const std::string& line : split_journal_lines(utf8_lossy(*text))) {
    auto value = json::read_strict(line);
    if (value.ok()) lines.push_back(std::move(*value));
  }
  return lines;
}

void parking_log_locked(const std::filesystem::path& data_folder, const json::Value& line) {
  // The old lines go back as their reader sees them, bytes that are not UTF-8 replaced.
  append_journal_line({data_folder / "parking.jsonl", data_folder / "parking.lock", kLogLines, kLogLimit, nullptr,
                       &utf8_lossy},
                      json::write_value(line));
}

}  // namespace lanternwick
