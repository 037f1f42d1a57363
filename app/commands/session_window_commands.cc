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

// The window never names a caller process: its restart moves every session of the plan.
Result<Operation> restart_plan(const CommandArgs&) { return Operation(op::SessionsRestartPlan{std::nullopt}); }

Result<Operation> restart_apply(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto digest, args.text("digest"));
  LW_ASSIGN_OR_RETURN(auto reason, args.text("reason"));
  return Operation(op::SessionsRestartApply{std::move(digest), std::move(reason), std::nullopt});
}

Result<Operation> restart_status(const CommandArgs&) { return Operation(op::SessionsRestartStatus{std::nullopt}); }

Result<Operation> restart_cancel(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto wave, args.text("wave"));
  return Operation(op::SessionsRestartCancel{std::move(wave)});
}

// The window switches the duty officer and asks for a review now; it never tunes its limits and
// never asks for a dry run.
Result<Operation> duty(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto on, args.optional_flag("on"));
  LW_ASSIGN_OR_RETURN(auto run, args.optional_flag("run"));
  op::Duty request;
  request.on = on;
  request.run = run.value_or(false);
  return Operation(std::move(request));
}

Result<Operation> boot_resume(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto on, args.optional_flag("on"));
  return Operation(op::BootResume{on});
}

// The window always asks for the default list.
Result<Operation> sessions(const CommandArgs&) { return Operation(op::Sessions{false}); }

Result<Operation> session_tree(const CommandArgs&) { return Operation(op::SessionTree{}); }

// The window's sessions list holds the rows of every machine the records know.
Result<Operation> session_rows(const CommandArgs&) { return Operation(op::SessionRowsEverywhere{}); }

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"sessions", kOp, nullptr, nullptr, sessions},
    {"session_tree", kOp, nullptr, nullptr, session_tree},
    {"session_rows", kOp, nullptr, nullptr, session_rows},
    {"session_end", kOp, nullptr, nullptr, session_end},
    {"session_attach", kOp, nullptr, nullptr, session_attach},
    {"session_terminal", kOp, nullptr, nullptr, session_terminal},
    {"sessions_restart_plan", kOp, nullptr, nullptr, restart_plan},
    {"sessions_restart_apply", kOp, nullptr, nullptr, restart_apply},
    {"sessions_restart_status", kOp, nullptr, nullptr, restart_status},
    {"sessions_restart_cancel", kOp, nullptr, nullptr, restart_cancel},
    {"dispatch_stop", kOp, nullptr, nullptr, dispatch_stop},
    {"duty", kOp, nullptr, nullptr, duty},
    {"boot_resume", kOp, nullptr, nullptr, boot_resume},
    {"capacity", kOp, nullptr, nullptr, capacity},
};

}  // namespace

std::span<const CommandRow> session_window_command_rows() { return kRows; }

}  // namespace lanternwick
