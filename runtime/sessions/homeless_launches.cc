#include "runtime/sessions/homeless_launches.h"

#include <system_error>

#include "base/identifiers.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "platform/files.h"
#include "runtime/sessions/session_caches.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kIndexWindowSecs = 7'776'000;  // 90 days

fs::path homeless_folder(const fs::path& data_folder) { return data_folder / "launches" / "homeless"; }

// The valid ids of the records of the last 90 days whose "home_path" is null.
std::vector<std::string> homeless_ids_in_records(const fs::path& data_folder, const Clock& clock) {
  std::vector<std::string> ids;
  for (const json::Value& record : launch_records_since(data_folder, clock.unix_now_secs() - kIndexWindowSecs, clock)) {
    const json::Value* home = record.is_object() ? record.find("home_path") : nullptr;
    const json::Value* id = home && home->is_null() ? record.find("launch_id") : nullptr;
    if (id && id->is_string() && valid_short_id(id->as_string())) ids.push_back(id->as_string());
  }
  return ids;
}

}  // namespace

std::vector<std::string> list_launch_ids(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (is_valid_utf8(name) && valid_short_id(name)) ids.push_back(name);
  }
  return ids;
}

Status mark_launch_homeless(const fs::path& data_folder, std::string_view launch_id) {
  const fs::path folder = homeless_folder(data_folder);
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.string()));
  return write_private_file((folder / std::string(launch_id)).string(), "");
}

std::vector<std::string> homeless_launch_ids(const fs::path& data_folder, const Clock& clock) {
  const fs::path folder = homeless_folder(data_folder);
  if (platform::link_status((folder / ".complete").string()).ok()) return list_launch_ids(folder);
  std::vector<std::string> ids = homeless_ids_in_records(data_folder, clock);
  if (!ensure_private_dir(folder.string()).ok()) return ids;
  for (const std::string& id : ids) {
    if (!mark_launch_homeless(data_folder, id).ok()) return ids;
  }
  (void)write_private_file((folder / ".complete").string(), "");
  return list_launch_ids(folder);
}

Status record_homeless_launch(const fs::path& data_folder, std::string_view launch_id, json::Value record,
                              const LaunchedBy& launched_by, const Clock& clock) {
  json::put_member(record, "launch_id", json::Value::string(std::string(launch_id)));
  json::put_member(record, "launched_by", launched_by_json(launched_by));
  json::put_member(record, "home_path", json::Value::null());
  MutexLock lock(launch_records_lock());
  (void)homeless_launch_ids(data_folder, clock);
  LW_RETURN_IF_ERROR(mark_launch_homeless(data_folder, launch_id));
  clear_session_caches();
  return write_launch_record(data_folder, launch_id, record);
}

}  // namespace lanternwick
