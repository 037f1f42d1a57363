#include "runtime/sessions/launch_end.h"

#include "base/json/json_value.h"
#include "base/clock.h"
#include "base/identifiers.h"
#include "core/sessions/handover_launch_links.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"

namespace lanternwick {
namespace {

bool has_end(const json::Value& record) {
  const json::Value* ended = record.find("ended");
  return ended != nullptr && !ended->is_null();
}

// Whether the record's "continued_as" names `launch_id`, by "id" or by "launch_id".
bool continued_as(const json::Value& record, std::string_view launch_id) {
  const json::Value* continued = record.find("continued_as");
  if (continued == nullptr || !continued->is_object()) return false;
  for (const char* key : {"id", "launch_id"}) {
    const json::Value* id = continued->find(key);
    if (id != nullptr && id->is_string() && id->as_string() == launch_id) return true;
  }
  return false;
}

}  // namespace

bool mark_launch_ended(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind,
                       int64_t at, std::optional<int64_t> exit_code) {
  MutexLock lock(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object() || has_end(*record)) return false;
  json::Value ending = json::Value::object();
  json::put_member(ending, "kind", json::Value::string(std::string(kind)));
  json::put_member(ending, "at", json::Value::signed_integer(at));
  if (exit_code) json::put_member(ending, "exit_code", json::Value::signed_integer(*exit_code));
  json::put_member(*record, "ended", std::move(ending));
  json::put_member(*record, "ended_at", json::Value::signed_integer(at));
  clear_session_caches();
  return write_launch_record(data_folder, launch_id, *record).ok();
}

bool mark_launch_not_started(const std::filesystem::path& data_folder, std::string_view launch_id,
                             std::optional<int64_t> at, const Clock& clock) {
  if (!valid_short_id(launch_id)) return false;
  MutexLock lock(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (record && has_end(*record)) return false;
  bool written = false;
  if (record) {
    json::put_member(*record, "ended", json::Value::string("not_started"));
    json::put_member(*record, "ended_at", at ? json::Value::signed_integer(*at) : json::Value::null());
    clear_session_caches();
    written = write_launch_record(data_folder, launch_id, *record).ok();
  }
  // The launches its "continued_from" names, or every launch when it names none (or has no
  // record): any of them that still continues as this launch is reopened, even when the launch's
  // own record could not be written.
  for (auto& [id, predecessor] : predecessor_launches(data_folder, launch_id, clock)) {
    if (!continued_as(predecessor, launch_id)) continue;
    json::put_member(predecessor, "continued_as", json::Value::null());
    (void)write_launch_record(data_folder, id, predecessor);
  }
  return written;
}

}  // namespace lanternwick
