#include "runtime/sessions/launch_session_file.h"

#include <string>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/mutex.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_markers.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSessionFileLimit = 65'536;

std::optional<json::Value> read_session_file(const fs::path& home) {
  Result<std::string> text = read_private_file((home / ".session.json").string(), kSessionFileLimit);
  if (!text.ok()) return std::nullopt;
  Result<json::Value> value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return *value;
}

bool names_launch(const json::Value& session, std::string_view launch_id) {
  const json::Value* id = session.find("launch_id");
  return id && id->is_string() && id->as_string() == launch_id;
}

}  // namespace

std::optional<fs::path> read_launch_session_json(const fs::path& data_folder, const json::Value& record) {
  std::optional<fs::path> home = session_home_path(data_folder, record);
  if (!home) return std::nullopt;
  const json::Value* id = record.find("launch_id");
  if (!id || !id->is_string()) return std::nullopt;
  std::optional<json::Value> session = read_session_file(*home);
  if (!session || !names_launch(*session, id->as_string())) return std::nullopt;
  return home;
}

void set_launch_permissions(const fs::path& data_folder, std::string_view launch_id, std::string_view permissions,
                            const fs::path& home) {
  if (!valid_short_id(launch_id)) return;
  MutexLock lock(launch_records_lock());
  if (std::optional<json::Value> record = read_launch_record(data_folder, launch_id)) {
    json::put_member(*record, "permissions", json::Value::string(std::string(permissions)));
    (void)write_launch_record(data_folder, launch_id, *record);
  }
  std::optional<json::Value> session = read_session_file(home);
  if (!session || !names_launch(*session, launch_id)) return;
  json::put_member(*session, "permissions", json::Value::string(std::string(permissions)));
  (void)write_private_file((home / ".session.json").string(), launch_file_json(*session));
}

}  // namespace lanternwick
