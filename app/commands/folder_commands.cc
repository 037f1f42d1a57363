#include "app/commands/folder_commands.h"

namespace lanternwick {
namespace {

Result<Operation> openrouter_models(const CommandArgs&) { return Operation(op::OpenrouterModels{}); }
Result<Operation> project_suggestions(const CommandArgs&) { return Operation(op::ProjectSuggestions{}); }

template <class Variant>
Result<Operation> by_folder(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto folder, args.text("folder"));
  return Operation(Variant{std::move(folder)});
}

Result<Operation> github_owners(const CommandArgs&) { return Operation(op::GithubOwners{}); }

Result<Operation> github_repositories(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto owner, args.text("owner"));
  return Operation(op::GithubRepositories{std::move(owner)});
}

Result<Operation> github_clone(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto owner, args.text("owner"));
  LW_ASSIGN_OR_RETURN(auto name, args.text("name"));
  LW_ASSIGN_OR_RETURN(auto into, args.text("into"));
  return Operation(op::GithubClone{std::move(owner), std::move(name), std::move(into)});
}

Result<Operation> project_sources(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  LW_ASSIGN_OR_RETURN(auto sources, args.text_list("sources"));
  return Operation(op::ProjectSources{std::move(pool), std::move(sources)});
}

Result<Operation> set_project_rule(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto path, args.text("path"));
  LW_ASSIGN_OR_RETURN(auto account_id, args.text("accountId"));
  LW_ASSIGN_OR_RETURN(auto target, args.text("target"));
  LW_ASSIGN_OR_RETURN(bool enabled, args.flag("enabled"));
  LW_ASSIGN_OR_RETURN(auto expires_at, args.optional_whole("expiresAt"));
  return Operation(op::SetProjectRule{std::move(path), std::move(account_id), std::move(target), enabled, expires_at});
}

Result<Operation> remove_project_rule(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto path, args.text("path"));
  LW_ASSIGN_OR_RETURN(Provider provider, args.provider("provider"));
  return Operation(op::RemoveProjectRule{std::move(path), provider});
}

// The window never moves accounts out of their groups on a save.
Result<Operation> save_project(const CommandArgs& args) {
  op::SaveProject save;
  LW_ASSIGN_OR_RETURN(save.pool, args.optional_text("pool"));
  LW_ASSIGN_OR_RETURN(save.name, args.text("name"));
  LW_ASSIGN_OR_RETURN(save.folders, args.text_list("folders"));
  LW_ASSIGN_OR_RETURN(save.account_ids, args.text_list("accountIds"));
  LW_ASSIGN_OR_RETURN(save.base_folders, args.optional_text_list("baseFolders"));
  LW_ASSIGN_OR_RETURN(save.organization, args.optional_text("organization"));
  LW_ASSIGN_OR_RETURN(save.organizations, args.optional_text_list("organizations"));
  return Operation(std::move(save));
}

Result<Operation> agent_connect(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto agent, args.text("agent"));
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  return Operation(op::AgentConnect{std::move(agent), std::move(pool)});
}

// The route defaults to the proxy; the window sets no reasoning effort.
Result<Operation> launch_agent(const CommandArgs& args) {
  static constexpr std::string_view kRoutes[] = {"proxy", "openrouter", "anthropic"};
  op::LaunchAgent launch;
  LW_ASSIGN_OR_RETURN(launch.agent, args.text("agent"));
  LW_ASSIGN_OR_RETURN(launch.pool, args.text("pool"));
  LW_ASSIGN_OR_RETURN(launch.working_directory, args.text("workingDirectory"));
  LW_ASSIGN_OR_RETURN(auto via, args.optional_word("via", kRoutes));
  LW_ASSIGN_OR_RETURN(launch.model, args.optional_text("model"));
  LW_ASSIGN_OR_RETURN(launch.key, args.optional_text("key"));
  if (via == "openrouter") launch.via = op::AgentVia::openrouter;
  else if (via == "anthropic") launch.via = op::AgentVia::anthropic;
  else launch.via = op::AgentVia::proxy;
  return Operation(std::move(launch));
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"openrouter_models", kOp, nullptr, nullptr, openrouter_models},
    {"project_suggestions", kOp, nullptr, nullptr, project_suggestions},
    {"accept_project_suggestion", kOp, nullptr, nullptr, by_folder<op::ProjectSuggestionAccept>},
    {"dismiss_project_suggestion", kOp, nullptr, nullptr, by_folder<op::ProjectSuggestionDismiss>},
    {"github_owners", kOp, nullptr, nullptr, github_owners},
    {"github_repositories", kOp, nullptr, nullptr, github_repositories},
    {"github_clone", kOp, nullptr, nullptr, github_clone},
    {"project_sources", kOp, nullptr, nullptr, project_sources},
    {"set_project_rule", kOp, nullptr, nullptr, set_project_rule},
    {"remove_project_rule", kOp, nullptr, nullptr, remove_project_rule},
    {"save_project", kOp, nullptr, nullptr, save_project},
    {"agent_connect", kOp, nullptr, nullptr, agent_connect},
    {"launch_agent", kOp, nullptr, nullptr, launch_agent},
};

}  // namespace

std::span<const CommandRow> folder_command_rows() { return kRows; }

}  // namespace lanternwick
