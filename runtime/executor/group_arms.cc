// The arms of organizations and groups: organizations and their assignment here, group saves,
// edits and removals checked against the ordinary tools' sign-ins, folder rules and rotation
// policies, the launch account and provenance, account and root moves (a nested `project_edit`
// through `dispatch`), the repository map, project suggestions and the GitHub command-line tool.
// Thread-safety: called through `dispatch` on the thread of the run; see executor_arms.h.
#include "runtime/executor/executor_arms.h"

#include <algorithm>

#include "core/hub/hub_connection.h"
#include "core/limits/limit_evidence.h"
#include "core/organizations/folder_rules.h"
#include "core/organizations/launch_account.h"
#include "core/organizations/organization_changes.h"
#include "core/organizations/repository_walk.h"
#include "core/programs/repository_roots.h"
#include "core/rules/provenance.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/account_moves.h"
#include "runtime/handlers/github.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/hub_tokens.h"
#include "runtime/handlers/organization_handlers.h"
#include "runtime/handlers/project_apply.h"
#include "runtime/handlers/rule_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/handlers/suggestion_handlers.h"
#include "runtime/operations/reply_records.h"
#include "runtime/sessions/launch_history.h"

namespace lanternwick::executor_arms {

// Organizations. An edit, a removal and an isolation name the organization by its id; only an
// assignment takes a name as well (`run_organization_assign`).
namespace {

Answer organization_object(const Organization& o) {
  LW_ASSIGN_OR_RETURN(json::Value organization, organization_answer(o));
  return sorted_object({{"organization", std::move(organization)}});
}

}  // namespace

Answer arm(Frame& f, op::Organizations&) {
  LW_ASSIGN_OR_RETURN(json::Value listing, organizations_answer(*f.store));
  json::Value::Members m = std::move(listing.members());
  // The online account service's connection; null when its record cannot be read.
  auto hub = hub_connection_status(f.data_dir, hub_base());
  m.push_back({"kestrelmoor", hub.ok() ? std::move(*hub) : json::Value()});
  return sorted_object(std::move(m));
}

Answer arm(Frame& f, op::OrganizationAdd& o) {
  LW_ASSIGN_OR_RETURN(Organization added, add_organization(*f.store, o.name, o.domains));
  return organization_object(added);
}

Answer arm(Frame& f, op::OrganizationEdit& o) {
  LW_ASSIGN_OR_RETURN(Organization edited, edit_organization(*f.store, o.id, o.name, o.domains));
  return organization_object(edited);
}

Answer arm(Frame& f, op::OrganizationRemove& o) {
  LW_ASSIGN_OR_RETURN(Organization removed, remove_organization(*f.store, o.id));
  return sorted_object({{"name", json::Value::string(removed.name)}, {"removed", json::Value::string(removed.id)}});
}

Answer arm(Frame& f, op::OrganizationIsolate& o) {
  return isolate_organization(*f.store, f.data_dir, f.runtime.get(), o.id, o.isolated);
}

// The assignment here; the operation runner carries it to a machine the account was granted to.
Answer arm(Frame& f, op::OrganizationAssign& o) { return run_organization_assign(*f.store, o); }

// Groups.
// The ordinary tools' sign-ins a group save is checked against, and the service's counter.
namespace {

// The sign-ins are read when the save asks, after its organization and folder checks.
GroupChangeContext group_change_context(Frame& f) {
  GroupChangeContext context;
  if (f.runtime) {
    context.current_accounts = [&f]() -> Result<json::Value> {
      auto current = cached_current_accounts(*f.runtime, f.native);
      if (!current.ok()) return Error{project_message::kCurrentAccountUnavailable};
      return std::move(*current);
    };
    context.watch = &f.runtime->project_watch();
  } else {
    context.current_accounts = [&f]() -> Result<json::Value> { return current_accounts_reply(*f.store, f.native); };
  }
  return context;
}

}  // namespace
Answer arm(Frame& f, op::SaveProject& o) { return run_save_project(*f.store, f.data_dir, o, group_change_context(f)); }
Answer arm(Frame& f, op::ProjectEdit& o) { return run_project_edit(*f.store, f.data_dir, o, group_change_context(f)); }
Answer arm(Frame& f, op::RemoveProject& o) {
  GroupChangeContext context;
  if (f.runtime) context.watch = &f.runtime->project_watch();
  return run_remove_project(*f.store, f.data_dir, o, context);
}
Answer arm(Frame& f, op::GroupSwitch& o) { return run_group_switch(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::SetSubscriptionsOnly& o) { return run_set_subscriptions_only(*f.store, o.pool, o.on); }

// Folder rules and rotation policies.
namespace {

Answer rule_answer(Frame& f, const ProjectRule& rule) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  return project_rule_view(s, rule, f.store->clock().unix_now_secs());
}

}  // namespace

Answer arm(Frame& f, op::SetProjectRule& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.path));
  LW_ASSIGN_OR_RETURN(ProjectRule rule, store_project_rule(*f.store, folder, o.account_id, o.target, o.enabled, o.expires_at));
  return rule_answer(f, rule);
}

Answer arm(Frame& f, op::RemoveProjectRule& o) {
  // The rule of a folder that is gone can still be removed: an absolute path at which nothing
  // exists is taken as written.
  std::string folder = o.path;
  if (auto checked = check_project_folder(f.data_dir, o.path); checked.ok()) {
    folder = std::move(*checked);
  } else {
    std::error_code ec;
    const bool gone = !o.path.empty() && o.path[0] == '/' && !std::filesystem::exists(std::filesystem::symlink_status(o.path, ec));
    if (!gone) return checked.error();
  }
  LW_ASSIGN_OR_RETURN(ProjectRule rule, drop_project_rule(*f.store, folder, o.provider));
  return rule_answer(f, rule);
}

// The account a launch of the provider in the folder would use; nothing is launched.
Answer arm(Frame& f, op::LaunchAccount& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.working_directory));
  LW_ASSIGN_OR_RETURN(std::string id,
                      choose_launch_account(*f.store, o.provider, folder, f.store->clock().unix_now_secs()));
  return json::Value::object({{"id", json::Value::string(std::move(id))}});
}

Answer arm(Frame& f, op::ResolveProject& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.path));
  return run_resolve_project(*f.store, folder, f.store->clock().unix_now_secs());
}

// Runs through the bridge: the launch record is read from its file in place.
Answer arm(Frame& f, op::Provenance& o) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  std::optional<json::Value> launch;
  if (o.launch_id) {
    LW_ASSIGN_OR_RETURN(json::Value history, launch_history(f.data_dir, *o.launch_id, f.store->clock()));
    json::Value* record = json::find_member(history, "launch");
    launch = record ? std::move(*record) : json::Value();
  }
  // The service's limit evidence, none without the service.
  std::vector<json::Value> evidence;
  if (f.runtime) {
    evidence = snapshot_limit_evidence(f.runtime->limit_evidence(), std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
  }
  return run_provenance(snapshot, o.provider, o.pool, launch, evidence);
}

Answer arm(Frame& f, op::SetPolicy& o) {
  LW_RETURN_IF_ERROR(save_rotation_policy(*f.store, o.policy));
  return json::Value();
}

// Bringing a running session in line with its folder's rules, with this operation's access to
// the own sign-ins (inert while own sign-in is off).
Answer arm(Frame& f, op::ApplyProject& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.path));
  return run_apply_project(*f.store, f.runtime.get(), f.native, folder, o.session, o.global);
}

// Moving an account between groups: the group changes are a nested `project_edit`, run through
// this dispatch point in the same frame (already on the bridge).
Answer arm(Frame& f, op::MoveAccount& o) {
  return run_move_account(*f.store, o.id, o.pool, [&f](const op::ProjectEdit& edit) {
    Operation nested(edit);
    return dispatch(f, nested);
  });
}

Answer arm(Frame& f, op::MoveRoot& o) {
  return run_move_root(*f.store, o, [&f](const op::ProjectEdit& edit) {
    Operation nested(edit);
    return dispatch(f, nested);
  });
}

// The repositories below the chosen folders, or below the home folder.
Answer arm(Frame& f, op::RepositoryMap& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  std::vector<std::string> under = o.under;
  if (under.empty()) {
    std::optional<std::string> home = home_dir_from_env();
    if (!home) return Error{"Home folder unavailable. Choose a folder."};
    under.push_back(std::move(*home));
  }
  const RepositoryWalk walk = walk_repository_folders(under, s);
  if (walk.unreadable) return Error{"Repositories could not be listed."};  // never a partial map
  return repository_walk_json(walk);
}

// Project suggestions: the offers, accepting, dismissing, and the sources a project watches.
namespace {

ProjectWatchState* project_watch_of(Frame& f) { return f.runtime ? &f.runtime->project_watch() : nullptr; }

}  // namespace
Answer arm(Frame& f, op::ProjectSuggestions&) {
  return run_project_suggestions_answer(*f.store, f.data_dir, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::ProjectSuggestionAccept& o) {
  return run_project_suggestion_accept(*f.store, f.data_dir, o.folder, f.store->clock().unix_now_secs(),
                                       project_watch_of(f));
}
Answer arm(Frame& f, op::ProjectSuggestionDismiss& o) {
  return run_project_suggestion_dismiss(f.data_dir, o.folder, project_watch_of(f));
}
Answer arm(Frame& f, op::ProjectSuggest& o) {
  return run_project_suggest(*f.store, f.data_dir, o.folder, f.store->clock().unix_now_secs(), project_watch_of(f));
}
Answer arm(Frame& f, op::ProjectSources& o) { return run_project_sources(*f.store, o, project_watch_of(f)); }

// The GitHub command-line tool: owners, an owner's repositories and clones.
Answer arm(Frame&, op::GithubOwners&) { return list_github_owners(); }
Answer arm(Frame& f, op::GithubRepositories& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  return list_github_repositories(o.owner, s);
}
Answer arm(Frame&, op::GithubClone& o) { return clone_github_repository(o.owner, o.name, o.into); }

}  // namespace lanternwick::executor_arms
