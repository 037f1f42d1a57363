#include "runtime/sessions/launch_end.h"

#include "base/json/json_value.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"

namespace lanternwick {

bool mark_launch_ended(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind,
                       int64_t at, std::optional<int64_t> exit_code) {
  MutexLock lock(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return false;
  if (const json::Value* ended = record->find("ended"); ended != nullptr && !ended->is_null()) return false;
  json::Value ending = json::Value::object();
  json::put_member(ending, "kind", json::Value::string(std::string(kind)));
  json::put_member(ending, "at", json::Value::signed_integer(at));
  if (exit_code) json::put_member(ending, "exit_code", json::Value::signed_integer(*exit_code));
  json::put_member(*record, "ended", std::move(ending));
  json::put_member(*record, "ended_at", json::Value::signed_integer(at));
  clear_session_caches();
  return write_launch_record(data_folder, launch_id, *record).ok();
}

}  // namespace lanternwick
