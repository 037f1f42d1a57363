#include "app/commands/account_commands.h"

namespace lanternwick {
namespace {

// Each builder reads the arguments in the command's order; the first that fails is the answer.
#define LW_ARG_(name, read)     \
  auto name = (read);           \
  if (!name.ok()) return name.error()

Result<Operation> snapshot(const CommandArgs&) { return Operation(op::Snapshot{}); }
Result<Operation> runtime_status(const CommandArgs&) { return Operation(op::Status{}); }
Result<Operation> monitor_status(const CommandArgs&) { return Operation(op::MonitorStatus{}); }
Result<Operation> current_accounts(const CommandArgs&) { return Operation(op::CurrentAccounts{}); }
Result<Operation> attention(const CommandArgs&) { return Operation(op::Attention{}); }

json::Value current_accounts_in_smoke_test() {
  auto missing = [] {
    return json::Value::object({{"status", json::Value::string("missing")},
                                {"identity", json::Value()},
                                {"account_id", json::Value()}});
  };
  return json::Value::object({{"claude", missing()}, {"codex", missing()}});
}

Result<Operation> select_account(const CommandArgs& args) {
  LW_ARG_(provider, args.provider("provider"));
  LW_ARG_(pool, args.text("pool"));
  LW_ARG_(id, args.text("id"));
  LW_ARG_(force, args.optional_flag("force"));
  return Operation(op::Select{*provider, std::move(*pool), std::move(*id), force->value_or(false)});
}

Result<Operation> move_account(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(pool, args.text("pool"));
  return Operation(op::MoveAccount{std::move(*id), std::move(*pool)});
}

Result<Operation> activate_native(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(force, args.optional_flag("force"));
  return Operation(op::ActivateNative{std::move(*id), force->value_or(false)});
}

Result<Operation> assign_account(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(to, args.optional_text("to"));
  return Operation(op::Assign{std::move(*id), std::move(*to), false});
}

Result<Operation> mark_elsewhere(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(on, args.flag("on"));
  LW_ARG_(location, args.optional_text("location"));
  op::Update update;
  update.id = std::move(*id);
  update.elsewhere = *on;
  update.location = std::move(*location);
  return Operation(std::move(update));
}

Result<Operation> update_account(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(label, args.text("label"));
  LW_ARG_(enabled, args.flag("enabled"));
  op::Update update;
  update.id = std::move(*id);
  update.label = std::move(*label);
  update.enabled = *enabled;
  return Operation(std::move(update));
}

Result<Operation> remove_account(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  return Operation(op::Remove{std::move(*id)});
}

Result<Operation> set_policy(const CommandArgs& args) {
  LW_ARG_(policy, args.policy("policy"));
  return Operation(op::SetPolicy{std::move(*policy)});
}

// The general launch, not the account-only variant: the folder goes as it came; no extra
// arguments, not in place, not headless, no holder.
Result<Operation> launch_account(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(mode, args.text("mode"));
  LW_ARG_(folder, args.text("workingDirectory"));
  op::Launch launch;
  launch.id = std::move(*id);
  launch.mode = std::move(*mode);
  launch.working_directory = std::move(*folder);
  return Operation(std::move(launch));
}

Result<Operation> capture_current(const CommandArgs& args) {
  LW_ARG_(provider, args.provider("provider"));
  LW_ARG_(label, args.optional_text("label"));
  LW_ARG_(pool, args.text("pool"));
  return Operation(op::CaptureCurrent{*provider, std::move(*label), std::move(*pool)});
}

Result<Operation> import_claude_swap(const CommandArgs& args) {
  LW_ARG_(pool, args.text("pool"));
  return Operation(op::ImportClaudeSwap{std::move(*pool)});
}

// The credential passes from the page into the operation and nowhere else.
Result<Operation> add_account(const CommandArgs& args) {
  LW_ARG_(label, args.text("label"));
  LW_ARG_(provider, args.provider("provider"));
  LW_ARG_(kind, args.account_kind("kind"));
  LW_ARG_(pool, args.text("pool"));
  LW_ARG_(secret, args.text("secret"));
  return Operation(op::Add{std::move(*label), *provider, *kind, std::move(*pool), std::move(*secret)});
}

// The window always names the group, although the operation's is optional.
Result<Operation> send_account(const CommandArgs& args) {
  LW_ARG_(id, args.text("id"));
  LW_ARG_(to, args.text("to"));
  LW_ARG_(pool, args.text("pool"));
  LW_ARG_(delegate, args.optional_flag("delegate"));
  LW_ARG_(lease_hours, args.optional_count("leaseHours"));
  op::SendAccount send;
  send.id = std::move(*id);
  send.to = std::move(*to);
  send.pool = std::move(*pool);
  send.delegate = delegate->value_or(false);
  send.lease_hours = *lease_hours;
  return Operation(std::move(send));
}

// The window continues an ended session in a new terminal window, whatever else the page sends.
Result<Operation> session_continue(const CommandArgs& args) {
  LW_ARG_(session_id, args.text("sessionId"));
  op::SessionContinue request;
  request.session_id = std::move(*session_id);
  return Operation(std::move(request));
}

// The window closes one copy of a session that runs twice: the given pid, or the quiet one.
Result<Operation> session_close_copy(const CommandArgs& args) {
  LW_ARG_(session_id, args.text("sessionId"));
  LW_ARG_(pid, args.optional_count("pid"));
  op::SessionCloseCopy request;
  request.session_id = std::move(*session_id);
  request.pid = *pid;
  return Operation(std::move(request));
}

#undef LW_ARG_

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"snapshot", kOp, nullptr, nullptr, snapshot},
    {"runtime_status", kOp, nullptr, nullptr, runtime_status},
    {"monitor_status", kOp, nullptr, nullptr, monitor_status},
    {"current_accounts", kOp, nullptr, nullptr, current_accounts, current_accounts_in_smoke_test},
    {"select_account", kOp, nullptr, nullptr, select_account},
    {"activate_native", kOp, nullptr, nullptr, activate_native},
    {"assign_account", kOp, nullptr, nullptr, assign_account},
    {"mark_elsewhere", kOp, nullptr, nullptr, mark_elsewhere},
    {"update_account", kOp, nullptr, nullptr, update_account},
    {"remove_account", kOp, nullptr, nullptr, remove_account},
    {"set_policy", kOp, nullptr, nullptr, set_policy},
    {"launch_account", kOp, nullptr, nullptr, launch_account},
    {"capture_current", kOp, nullptr, nullptr, capture_current},
    {"import_claude_swap", kOp, nullptr, nullptr, import_claude_swap},
    {"add_account", kOp, nullptr, nullptr, add_account},
    {"send_account", kOp, nullptr, nullptr, send_account},
    {"attention", kOp, nullptr, nullptr, attention},
    {"move_account", kOp, nullptr, nullptr, move_account},
    {"session_continue", kOp, nullptr, nullptr, session_continue},
    {"session_close_copy", kOp, nullptr, nullptr, session_close_copy},
};

}  // namespace

std::span<const CommandRow> account_command_rows() { return kRows; }

}  // namespace lanternwick
