#include "runtime/sessions/session_ended.h"

#include "base/identifiers.h"
#include "base/mutex.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"

namespace lanternwick {

bool record_session_ended(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind,
                          int64_t now, int32_t exit_code) {
  {
    MutexLock lock(launch_records_lock());
    std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
    if (!record) return false;
    const json::Value* ended = record->find("ended");
    if (ended != nullptr && !ended->is_null()) return false;
    json::put_member(*record, "ended",
                     json::Value::object({{"at", json::Value::signed_integer(now)},
                                          {"exit_code", json::Value::signed_integer(exit_code)},
                                          {"kind", json::Value::string(std::string(kind))}}));
    json::put_member(*record, "ended_at", json::Value::signed_integer(now));
    if (!write_launch_record(data_folder, launch_id, *record).ok()) return false;
  }
  // After the write, so that no picture built from the record before it outlives the change.
  clear_session_caches();
  return true;
}

Result<json::Value> session_ended_answer(const std::filesystem::path& data_folder, const std::string& launch_id,
                                         int32_t exit_code, const std::optional<std::string>& reason, int64_t now) {
  if (!valid_short_id(launch_id)) return Error{session_ended_message::kBadLaunchId, "bad_launch_id"};
  const std::string_view kind = reason == "not_started" ? "not_started" : reason == "idle" ? "idle" : "exited";
  const bool recorded = record_session_ended(data_folder, launch_id, kind, now, exit_code);
  return json::Value::object(
      {{"launch_id", json::Value::string(launch_id)}, {"recorded", json::Value::boolean(recorded)}});
}

}  // namespace lanternwick
