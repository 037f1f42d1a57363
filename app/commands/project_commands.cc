#include "app/commands/project_commands.h"

#include <exception>

#include "app/commands/service_slot.h"
#include "async/blocking.h"
#include "core/programs/repository_roots.h"
#include "runtime/executor/operation_runner.h"

namespace lanternwick {
namespace {

Result<Operation> repository_map(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto under, args.text_list("under"));
  return Operation(op::RepositoryMap{std::move(under)});
}

// The window never asks for one session's figures.
Result<Operation> statistics(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(int64_t days, args.whole("days"));
  op::Statistics statistics;
  statistics.days = days;
  return Operation(std::move(statistics));
}

Result<Operation> codex_route(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto enabled, args.optional_flag("enabled"));
  return Operation(op::CodexRoute{enabled});
}

// Empty lists and no `allNew` only ask; `allNew` false is a change.
Result<Operation> balance(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto add, args.text_list("add"));
  LW_ASSIGN_OR_RETURN(auto remove, args.text_list("remove"));
  LW_ASSIGN_OR_RETURN(auto all_new, args.optional_flag("allNew"));
  LW_ASSIGN_OR_RETURN(auto backup_add, args.optional_text_list("backupAdd"));
  LW_ASSIGN_OR_RETURN(auto backup_remove, args.optional_text_list("backupRemove"));
  op::Balance change;
  change.groups_add = std::move(add);
  change.groups_remove = std::move(remove);
  change.all_new = all_new;
  change.backup_add = std::move(backup_add).value_or(std::vector<std::string>());
  change.backup_remove = std::move(backup_remove).value_or(std::vector<std::string>());
  if (change.groups_add.empty() && change.groups_remove.empty() && !change.all_new && change.backup_add.empty() &&
      change.backup_remove.empty()) {
    return Operation(op::BalanceStatus{});
  }
  return Operation(std::move(change));
}

// The feed's settings when any is given (`on` false counts), else what the feed does.
Result<Operation> feed(const CommandArgs& args) {
  op::Feed change;
  LW_ASSIGN_OR_RETURN(change.pool, args.optional_text("pool"));
  LW_ASSIGN_OR_RETURN(change.on, args.optional_flag("on"));
  LW_ASSIGN_OR_RETURN(change.priority, args.optional_count("priority"));
  LW_ASSIGN_OR_RETURN(change.ready, args.optional_count("ready"));
  LW_ASSIGN_OR_RETURN(change.lookahead_minutes, args.optional_count("lookaheadMinutes"));
  if (!change.pool && !change.on && !change.priority && !change.ready && !change.lookahead_minutes) {
    return Operation(op::FeedStatus{});
  }
  return Operation(std::move(change));
}

Result<Operation> remove_project(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  return Operation(op::RemoveProject{std::move(pool), op::Requester::window});
}

Result<Operation> project_switch(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  LW_ASSIGN_OR_RETURN(bool on, args.flag("on"));
  return Operation(op::GroupSwitch{std::move(pool), on});
}

Result<Operation> move_root(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto folder, args.text("folder"));
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  LW_ASSIGN_OR_RETURN(auto also, args.optional_flag("also"));
  LW_ASSIGN_OR_RETURN(auto from, args.optional_text("from"));
  return Operation(op::MoveRoot{std::move(folder), std::move(pool), std::move(from), also.value_or(false)});
}

Result<Operation> project_add_accounts(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto pool, args.text("pool"));
  LW_ASSIGN_OR_RETURN(auto accounts, args.text_list("accounts"));
  op::ProjectEdit edit;
  edit.pool = std::move(pool);
  edit.add_accounts = std::move(accounts);
  return Operation(std::move(edit));
}

json::Value branch_value(const std::optional<std::string>& branch) {
  return branch ? json::Value::string(*branch) : json::Value::null();
}

json::Value root_object(const RepositoryRoot& root) {
  json::Value::Items derived;
  for (const DerivedFolder& d : root.derived) {
    derived.push_back(json::Value::object({{"folder", json::Value::string(d.folder)},
                                           {"kind", json::Value::string(d.kind)},
                                           {"branch", branch_value(d.branch)}}));
  }
  json::Value object = json::Value::object({{"folder", json::Value::string(root.folder)},
                                            {"name", json::Value::string(root.name)},
                                            {"branch", branch_value(root.branch)},
                                            {"derived", json::Value::array(std::move(derived))}});
  if (root.remote) json::put_member(object, "remote", json::Value::string(*root.remote));
  return object;
}

using GroupFolders = std::vector<std::pair<std::string, std::vector<std::string>>>;

Task<std::optional<json::Value>> walk_roots(GroupFolders groups) {
  try {
    auto job = [groups = std::move(groups)] { return project_roots_answer(groups); };
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<CommandAnswer> project_roots(json::Value, AppContext app) {
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  std::shared_ptr<RuntimeState> runtime = std::move(*service);
  Operation snapshot(op::Snapshot{});
  CommandAnswer answer = co_await run_window_operation(std::move(snapshot), std::move(runtime));
  if (!answer.ok()) co_return answer.error();
  std::optional<json::Value> roots = co_await walk_roots(snapshot_group_folders(*answer));
  if (!roots) co_return Error{kProjectFoldersUnread};
  co_return std::move(*roots);
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"repository_map", kOp, nullptr, nullptr, repository_map},
    {"statistics", kOp, nullptr, nullptr, statistics},
    {"codex_route", kOp, nullptr, nullptr, codex_route},
    {"balance", kOp, nullptr, nullptr, balance},
    {"feed", kOp, nullptr, nullptr, feed},
    {"remove_project", kOp, nullptr, nullptr, remove_project},
    {"project_switch", kOp, nullptr, nullptr, project_switch},
    {"move_root", kOp, nullptr, nullptr, move_root},
    {"project_add_accounts", kOp, nullptr, nullptr, project_add_accounts},
    {"project_roots", CommandKind::task, nullptr, nullptr, nullptr, nullptr, project_roots},
};

}  // namespace

std::span<const CommandRow> project_command_rows() { return kRows; }

GroupFolders snapshot_group_folders(const json::Value& snapshot) {
  GroupFolders groups;
  const json::Value* projects = snapshot.is_object() ? snapshot.find("projects") : nullptr;
  if (projects == nullptr || !projects->is_array()) return groups;
  for (const json::Value& project : projects->items()) {
    std::pair<std::string, std::vector<std::string>> group;
    if (project.is_object()) {
      const json::Value* pool = project.find("pool");
      if (pool != nullptr && pool->is_string()) group.first = pool->as_string();
      const json::Value* folders = project.find("folders");
      if (folders != nullptr && folders->is_array()) {
        for (const json::Value& folder : folders->items()) {
          if (folder.is_string()) group.second.push_back(folder.as_string());
        }
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

json::Value project_roots_answer(const GroupFolders& groups) {
  json::Value answer = json::Value::object();
  for (const auto& group : groups) {
    json::Value::Items roots;
    for (const RepositoryRoot& root : discover_repository_roots(group.second)) roots.push_back(root_object(root));
    json::put_member(answer, group.first, json::Value::array(std::move(roots)));
  }
  return answer;
}

}  // namespace lanternwick
