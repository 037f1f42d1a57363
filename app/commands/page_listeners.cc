#include "app/commands/page_listeners.h"

namespace lanternwick {

bool PageListeners::answers(std::string_view command) { return command == "listen" || command == "unlisten"; }

CommandAnswer PageListeners::call(std::string_view command, const json::Value& args) {
  if (command == "listen") {
    const json::Value* event = args.is_object() ? args.find("event") : nullptr;
    if (event == nullptr || !event->is_string()) {
      return Error{"invalid args `event` for command `listen`: command listen missing required key event"};
    }
    const uint64_t id = next_++;
    listeners_.emplace(id, event->as_string());
    return json::Value::unsigned_integer(id);
  }
  const json::Value* id = args.is_object() ? args.find("id") : nullptr;
  uint64_t listener = 0;
  if (id == nullptr || !id->get_u64(listener)) {
    return Error{"invalid args `id` for command `unlisten`: command unlisten missing required key id"};
  }
  listeners_.erase(listener);
  return json::Value();
}

std::vector<uint64_t> PageListeners::listening_to(std::string_view event) const {
  std::vector<uint64_t> ids;
  for (const auto& [id, name] : listeners_) {
    if (name == event) ids.push_back(id);
  }
  return ids;
}

}  // namespace lanternwick
