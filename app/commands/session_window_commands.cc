#include "app/commands/session_window_commands.h"

namespace lanternwick {
namespace {

Result<Operation> session_end(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto launch_id, args.text("launchId"));
  LW_ASSIGN_OR_RETURN(auto target, args.optional_text("target"));
  return Operation(op::SessionEnd{std::move(launch_id), std::move(target)});
}

Result<Operation> session_attach(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto launch_id, args.text("launchId"));
  LW_ASSIGN_OR_RETURN(auto target, args.optional_text("target"));
  return Operation(op::SessionAttach{std::move(launch_id), std::move(target)});
}

Result<Operation> session_terminal(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto folder, args.text("folder"));
  LW_ASSIGN_OR_RETURN(auto target, args.optional_text("target"));
  return Operation(op::SessionTerminal{std::move(folder), std::move(target)});
}

// From the window a dispatched run is stopped on this computer only.
Result<Operation> dispatch_stop(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto launch_id, args.text("launchId"));
  LW_ASSIGN_OR_RETURN(auto if_gone, args.optional_flag("ifGone"));
  return Operation(op::DispatchStop{std::move(launch_id), if_gone.value_or(false), std::nullopt});
}

// Which combinations of the four are allowed is the operation's to judge.
Result<Operation> capacity(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto cap, args.optional_count("cap"));
  LW_ASSIGN_OR_RETURN(bool clear, args.flag("clear"));
  LW_ASSIGN_OR_RETURN(auto board, args.optional_count("board"));
  LW_ASSIGN_OR_RETURN(auto board_default, args.optional_flag("boardDefault"));
  op::Capacity change;
  change.cap = cap;
  change.clear = clear;
  change.board = board;
  change.board_default = board_default.value_or(false);
  change.by = "person";
  return Operation(std::move(change));
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"session_end", kOp, nullptr, nullptr, session_end},
    {"session_attach", kOp, nullptr, nullptr, session_attach},
    {"session_terminal", kOp, nullptr, nullptr, session_terminal},
    {"dispatch_stop", kOp, nullptr, nullptr, dispatch_stop},
    {"capacity", kOp, nullptr, nullptr, capacity},
};

}  // namespace

std::span<const CommandRow> session_window_command_rows() { return kRows; }

}  // namespace lanternwick
