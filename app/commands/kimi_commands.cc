#include "app/commands/kimi_commands.h"

namespace lanternwick {
namespace {

Result<Operation> kimi_accounts(const CommandArgs&) { return Operation(op::KimiAccounts{}); }

Result<Operation> kimi_login_begin(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto label, args.text("label"));
  LW_ASSIGN_OR_RETURN(auto region, args.text("region"));
  return Operation(op::KimiLoginBegin{std::move(label), std::move(region)});
}

// The commands that name one sign-in or account by "id".
template <class Variant>
Result<Operation> by_id(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto id, args.text("id"));
  return Operation(Variant{std::move(id)});
}

Result<Operation> kimi_launch(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto id, args.text("id"));
  LW_ASSIGN_OR_RETURN(auto folder, args.text("workingDirectory"));
  return Operation(op::KimiLaunch{std::move(id), std::move(folder)});
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"kimi_accounts", kOp, nullptr, nullptr, kimi_accounts},
    {"kimi_login_begin", kOp, nullptr, nullptr, kimi_login_begin},
    {"kimi_login_status", kOp, nullptr, nullptr, by_id<op::KimiLoginStatus>},
    {"kimi_login_finish", kOp, nullptr, nullptr, by_id<op::KimiLoginFinish>},
    {"kimi_login_cancel", kOp, nullptr, nullptr, by_id<op::KimiLoginCancel>},
    {"kimi_sign_in_again", kOp, nullptr, nullptr, by_id<op::KimiSignInAgain>},
    {"kimi_launch", kOp, nullptr, nullptr, kimi_launch},
    {"kimi_remove", kOp, nullptr, nullptr, by_id<op::KimiRemove>},
};

}  // namespace

std::span<const CommandRow> kimi_command_rows() { return kRows; }

}  // namespace lanternwick
