#include "app/commands/hub_commands.h"

#include <array>

namespace lanternwick {
namespace {

struct HubAction {
  std::string_view word;
  Operation (*make)();
};

constexpr std::array<HubAction, 5> kActions = {{
    {"status", [] { return Operation(op::KestrelmoorStatus{}); }},
    {"connect", [] { return Operation(op::KestrelmoorConnect{}); }},
    {"cancel", [] { return Operation(op::KestrelmoorCancel{}); }},
    {"read", [] { return Operation(op::KestrelmoorSync{}); }},
    {"disconnect", [] { return Operation(op::KestrelmoorDisconnect{}); }},
}};

Result<Operation> kestrelmoor(const CommandArgs& args) {
  auto action = args.text("action");
  if (!action.ok()) return action.error();
  for (const HubAction& a : kActions) {
    if (a.word == *action) return a.make();
  }
  return Error{"Unknown action"};
}

constexpr CommandRow kRows[] = {
    {"kestrelmoor", CommandKind::operation, nullptr, nullptr, kestrelmoor},
};

}  // namespace

std::span<const CommandRow> hub_command_rows() { return kRows; }

}  // namespace lanternwick
