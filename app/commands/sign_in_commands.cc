#include "app/commands/sign_in_commands.h"

namespace lanternwick {
namespace {

// A sign-in the window starts is always carried out by the person.
Result<Operation> begin_login(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(Provider provider, args.provider("provider"));
  LW_ASSIGN_OR_RETURN(auto label, args.text("label"));
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  return Operation(op::BeginLogin{provider, std::move(label), std::move(pool), false});
}

template <class Variant>
Result<Operation> by_login_id(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto login_id, args.text("loginId"));
  return Operation(Variant{std::move(login_id)});
}

Result<Operation> pending_logins(const CommandArgs&) { return Operation(op::PendingLogins{}); }

Result<Operation> own_sign_in(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto on, args.optional_flag("on"));
  return Operation(op::OwnSignIn{on});
}

Result<Operation> probe_usage(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto id, args.text("id"));
  return Operation(op::Usage{std::move(id)});
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"begin_login", kOp, nullptr, nullptr, begin_login},
    {"finish_login", kOp, nullptr, nullptr, by_login_id<op::FinishLogin>},
    {"login_status", kOp, nullptr, nullptr, by_login_id<op::LoginStatus>},
    {"pending_logins", kOp, nullptr, nullptr, pending_logins},
    {"cancel_login", kOp, nullptr, nullptr, by_login_id<op::CancelLogin>},
    {"own_sign_in", kOp, nullptr, nullptr, own_sign_in},
    {"probe_usage", kOp, nullptr, nullptr, probe_usage},
};

}  // namespace

std::span<const CommandRow> sign_in_command_rows() { return kRows; }

}  // namespace lanternwick
