#include "runtime/handlers/dispatch_status.h"

#include <optional>

#include "base/clock.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_markers.h"
#include "runtime/handlers/dispatch_stop.h"
#include "runtime/sessions/launch_session_file.h"

namespace lanternwick {

Result<json::Value> dispatch_status(const std::filesystem::path& data_folder, const std::string& launch_id) {
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return Error{dispatch_message::kNoLaunch};
  const json::Value* dispatch = record->find("dispatch");
  if (!dispatch || !dispatch->is_object()) return Error{dispatch_message::kNotDispatched};
  const json::Value* target = dispatch->find("target");
  if (target && target->is_string()) return Error{dispatch_message::kRemoteStatusNotBuilt};

  const json::Value* end = record->find("ended");
  const json::Value* kind = end && end->is_object() ? end->find("kind") : nullptr;
  const json::Value* exit_code = end && end->is_object() ? end->find("exit_code") : nullptr;
  std::string state = "running";
  if (kind && kind->is_string()) {
    state = kind->as_string();
  } else if (std::optional<std::filesystem::path> folder = read_launch_session_json(data_folder, *record)) {
    if (session_state_word(*folder, system_clock()).word == "ended") state = "exited";
  }
  return json::Value::object({{"exit_code", exit_code ? *exit_code : json::Value::null()},
                              {"launch_id", json::Value::string(launch_id)},
                              {"result", json::Value::null()},
                              {"state", json::Value::string(state)},
                              {"target", json::Value::null()}});
}

}  // namespace lanternwick
