#include "app/commands/organization_commands.h"

namespace lanternwick {
namespace {

Result<Operation> organization_add(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto name, args.text("name"));
  LW_ASSIGN_OR_RETURN(auto domains, args.text_list("domains"));
  return Operation(op::OrganizationAdd{std::move(name), std::move(domains)});
}

Result<Operation> organization_edit(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto id, args.text("id"));
  LW_ASSIGN_OR_RETURN(auto name, args.optional_text("name"));
  LW_ASSIGN_OR_RETURN(auto domains, args.optional_text_list("domains"));
  return Operation(op::OrganizationEdit{std::move(id), std::move(name), std::move(domains)});
}

Result<Operation> organization_remove(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto id, args.text("id"));
  return Operation(op::OrganizationRemove{std::move(id)});
}

Result<Operation> organization_assign(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto account, args.text("account"));
  LW_ASSIGN_OR_RETURN(auto choice, args.optional_text("choice"));
  LW_ASSIGN_OR_RETURN(auto organizations, args.optional_text_list("organizations"));
  LW_ASSIGN_OR_RETURN(auto also, args.optional_text_list("also"));
  LW_ASSIGN_OR_RETURN(auto team, args.optional_flag("team"));
  return Operation(op::OrganizationAssign{std::move(account), std::move(choice), std::move(organizations),
                                          std::move(also).value_or(std::vector<std::string>()), team.value_or(false)});
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"organization_add", kOp, nullptr, nullptr, organization_add},
    {"organization_edit", kOp, nullptr, nullptr, organization_edit},
    {"organization_remove", kOp, nullptr, nullptr, organization_remove},
    {"organization_assign", kOp, nullptr, nullptr, organization_assign},
};

}  // namespace

std::span<const CommandRow> organization_command_rows() { return kRows; }

}  // namespace lanternwick
