#include "app/commands/page_call.h"

#include "base/json/json_reader.h"

namespace lanternwick {

Result<PageCall> read_page_call(std::string_view text) {
  auto parsed = json::read_strict(text);
  const json::Value* command = parsed.ok() && parsed->is_object() ? parsed->find("command") : nullptr;
  if (command == nullptr || !command->is_string()) return Error{kPageCallUnnamed};
  const json::Value* args = parsed->find("args");
  return PageCall{command->as_string(), args != nullptr ? *args : json::Value::object()};
}

}  // namespace lanternwick
