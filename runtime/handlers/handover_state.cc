#include "runtime/handlers/handover_state.h"

#include "core/files/private_storage.h"
#include "core/sessions/handover_records.h"
#include "core/sessions/handover_switch.h"
#include "platform/files.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/sessions/capacity_status.h"

namespace lanternwick {

json::Value handovers_state(const std::filesystem::path& data_dir, int64_t now, const Clock& clock) {
  const std::vector<HandoverOffer> offers = list_handovers(data_dir);
  bool at_capacity = false;
  if (!offers.empty()) {
    auto capacity = lane_floors_and_breach(data_dir, clock);
    const json::Value* flag = capacity.ok() && capacity->is_object() ? capacity->find("at_capacity") : nullptr;
    at_capacity = flag != nullptr && flag->is_bool() && flag->as_bool();
  }
  json::Value::Items listed;
  for (const HandoverOffer& offer : offers) {
    json::Value item = handover_json(offer);
    item.members().push_back({"waiting", json::Value::string(at_capacity ? "at_capacity" : "console")});
    listed.push_back(sort_all_objects(std::move(item)));
  }
  // An answer assembled member by member: its keys in ascending order.
  return json::Value::object({{"at_capacity", json::Value::boolean(at_capacity)},
                              {"console", json::Value::boolean(console_present(now))},
                              {"enabled", json::Value::boolean(handovers_enabled(data_dir))},
                              {"handovers", json::Value::array(std::move(listed))}});
}

json::Value poll_handovers(const std::filesystem::path& data_dir, int64_t now, const Clock& clock) {
  note_console_seen(now);
  return handovers_state(data_dir, now, clock);
}

Status set_handovers_enabled(const std::filesystem::path& data_dir, bool on) {
  const std::string path = (data_dir / kHandoverSwitchFile).string();
  if (on) return write_private_file(path, "on");
  auto removed = platform::remove_file(path);
  if (!removed.ok() && !removed.error().not_found()) return Error{kHandoverSettingFailed};
  return {};
}

Result<json::Value> handover_setting(const std::filesystem::path& data_dir, std::optional<bool> on) {
  if (on) LW_RETURN_IF_ERROR(set_handovers_enabled(data_dir, *on));
  return json::Value::object({{"enabled", json::Value::boolean(handovers_enabled(data_dir))}});
}

}  // namespace lanternwick
