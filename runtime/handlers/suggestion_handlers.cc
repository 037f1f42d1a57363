#include "runtime/handlers/suggestion_handlers.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/organizations/group_changes.h"
#include "core/programs/repository_roots.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "platform/files.h"
#include "core/log/event_log.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/folder_classification.h"
#include "runtime/handlers/group_handlers.h"

namespace lanternwick {
namespace {

constexpr int64_t kRecentDay = 86400;

json::Value text(std::string s) { return json::Value::string(std::move(s)); }

bool is_existing_folder(const std::string& folder) {
  auto status = platform::file_status(folder);
  return status.ok() && status->is_directory();
}

// The folder's last component, repeated separators and single-dot components aside; the whole
// folder when that is no plain name (the root, "..").
std::string last_component(const std::string& folder) {
  std::string_view rest = folder;
  for (;;) {
    if (rest.size() > 1 && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest.size() > 2 && rest.ends_with("/.")) {
      rest.remove_suffix(2);
    } else {
      break;
    }
  }
  const size_t slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return utf8_lossy(folder);
  return utf8_lossy(name);
}

json::Value rows(const Snapshot& snapshot, const std::vector<Suggestion>& list) {
  json::Value::Items items;
  for (const Suggestion& s : list) items.push_back(folder_suggestion_values(snapshot, s));
  return json::Value::array(std::move(items));
}

void note_change(ProjectWatchState* watch) {
  if (watch != nullptr) watch->project_changes.fetch_add(1);
}

json::Value refusal_answer(SuggestionOutcome outcome) {
  return sorted_object({{"message", text(std::string(suggestion_outcome_sentence(outcome)))},
                        {"reason", text(std::string(suggestion_outcome_word(outcome)))},
                        {"suggested", json::Value::boolean(false)}});
}

}  // namespace

json::Value folder_suggestion_values(const Snapshot& snapshot, const Suggestion& suggestion) {
  const Project* group = find_group(snapshot, suggestion.pool);
  return sorted_object({{"first_seen", json::Value::signed_integer(suggestion.first_seen)},
                        {"folder", text(suggestion.folder)},
                        {"name", text(last_component(suggestion.folder))},
                        {"pool", text(suggestion.pool)},
                        {"project", group ? text(group->name) : json::Value::null()},
                        {"reason", text(std::string(suggestion_reason_word(suggestion.reason)))},
                        {"repository", text(suggestion.repository)}});
}

Result<std::vector<Suggestion>> run_project_suggestions(const std::filesystem::path& data_dir,
                                                        const Snapshot& snapshot) {
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> list, read_project_suggestions(data_dir));
  std::vector<Suggestion> offered;
  for (Suggestion& s : list) {
    if (s.state != SuggestionState::pending || s.reason == SuggestionReason::worked) continue;
    if (is_scratch_location(s.folder) || find_group(snapshot, s.pool) == nullptr) continue;
    if (resolve_group_for_folder(snapshot, s.folder) != nullptr || !is_existing_folder(s.folder)) continue;
    offered.push_back(std::move(s));
  }
  return offered;
}

Result<std::vector<Suggestion>> recent_suggestions(const std::filesystem::path& data_dir, SuggestionState state,
                                                   int64_t since) {
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> list, read_project_suggestions(data_dir));
  std::vector<Suggestion> recent;
  for (Suggestion& s : list) {
    if (s.state == state && s.first_seen >= since) recent.push_back(std::move(s));
  }
  std::stable_sort(recent.begin(), recent.end(),
                   [](const Suggestion& a, const Suggestion& b) { return a.first_seen < b.first_seen; });
  return recent;
}

Result<json::Value> apply_project_suggestion(AccountStore& store, const std::filesystem::path& data_dir,
                                             const Suggestion& suggestion, int64_t now) {
  if (!is_existing_folder(suggestion.folder)) return Error{suggestion_message::kFolderGone};
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(data_dir, suggestion.folder));
  LW_ASSIGN_OR_RETURN(Snapshot before, snapshot_copy(store));
  const Project* group = find_group(before, suggestion.pool);
  if (group == nullptr) return Error{group_message::kNotFound};
  std::vector<std::string> serving;
  for (const Account& account : before.accounts) {
    if (account_serves_group(before, account, group->pool)) serving.push_back(account.id);
  }
  LW_ASSIGN_OR_RETURN(Project saved, save_group(store, group->pool, group->name, {}, std::move(serving), std::nullopt,
                                                GroupSave::FolderDelta{{folder}, {}}));
  // The folder has joined the group whatever the suggestions file does.
  if (!mark_suggestions_added(data_dir, {suggestion.folder}, now).ok()) {
    log_event("project_suggestion", {{"remember", "failed"}});
  }
  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  const Project* now_group = find_group(after, saved.pool);
  return project_view(after, now_group ? *now_group : saved);
}

Result<json::Value> run_project_suggestions_answer(AccountStore& store, const std::filesystem::path& data_dir,
                                                   int64_t now) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> offered, run_project_suggestions(data_dir, snapshot));
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> added, recent_suggestions(data_dir, SuggestionState::added, now - kRecentDay));
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> gone, recent_suggestions(data_dir, SuggestionState::gone, now - kRecentDay));
  return sorted_object({{"added", rows(snapshot, added)},
                        {"removed", rows(snapshot, gone)},
                        {"suggestions", rows(snapshot, offered)}});
}

Result<json::Value> run_project_suggestion_accept(AccountStore& store, const std::filesystem::path& data_dir,
                                                  const std::string& folder, int64_t now, ProjectWatchState* watch) {
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> list, read_project_suggestions(data_dir));
  auto found = std::find_if(list.begin(), list.end(), [&](const Suggestion& s) {
    return s.folder == folder && s.state == SuggestionState::pending;
  });
  if (found == list.end()) return Error{suggestion_message::kNoSuchSuggestion};
  LW_ASSIGN_OR_RETURN(json::Value view, apply_project_suggestion(store, data_dir, *found, now));
  note_change(watch);
  return sorted_object({{"added", text(found->folder)}, {"project", std::move(view)}});
}

Result<json::Value> run_project_suggestion_dismiss(const std::filesystem::path& data_dir, const std::string& folder,
                                                   ProjectWatchState* watch) {
  LW_RETURN_IF_ERROR(edit_project_suggestions(data_dir, [&](std::vector<Suggestion>& list) -> Result<bool> {
    Suggestion* s = find_suggestion(list, folder);
    if (s == nullptr) return Error{suggestion_message::kNoSuchSuggestion};
    s->state = SuggestionState::dismissed;
    return true;
  }));
  note_change(watch);
  return sorted_object({{"dismissed", text(folder)}});
}

Result<std::optional<json::Value>> precheck_project_suggest(AccountStore& store, const std::filesystem::path& data_dir,
                                                            const std::string& folder) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const std::vector<GroupRepository> repositories = cached_group_repositories(snapshot);
  const FolderClassification classified = classify_folder(snapshot, repositories, folder);
  if (classified.claim) return std::optional<json::Value>();
  if (classified.outcome == SuggestionOutcome::in_project) return std::optional<json::Value>(refusal_answer(classified.outcome));
  LW_ASSIGN_OR_RETURN(SuggestionOutcome enclosing, classify_enclosing_repository(data_dir, snapshot, repositories, folder));
  return std::optional<json::Value>(refusal_answer(enclosing));
}

Result<json::Value> run_project_suggest(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::string& folder, int64_t now, ProjectWatchState* watch) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const std::vector<GroupRepository> repositories = collect_group_repositories(snapshot);
  const FolderClassification classified = classify_folder(snapshot, repositories, folder);
  SuggestionOutcome outcome = classified.outcome;
  Suggestion made;
  if (classified.claim) {
    LW_RETURN_IF_ERROR(edit_project_suggestions(data_dir, [&](std::vector<Suggestion>& list) -> Result<bool> {
      outcome = outcome_of(decide_suggestion(list, *classified.claim, now, &made));
      return outcome == SuggestionOutcome::suggested;
    }));
  } else if (outcome == SuggestionOutcome::not_ours) {
    LW_ASSIGN_OR_RETURN(outcome, classify_enclosing_repository(data_dir, snapshot, repositories, folder));
  }
  if (outcome != SuggestionOutcome::suggested) return refusal_answer(outcome);

  auto applied = apply_project_suggestion(store, data_dir, made, now);
  if (watch != nullptr) {
    log_event("project_suggestion", {{applied.ok() ? "added" : "found", static_cast<uint64_t>(1)}});
    note_change(watch);
  }
  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  const json::Value row = folder_suggestion_values(after, made);
  if (!applied.ok()) {
    return sorted_object({{"added", json::Value::boolean(false)},
                          {"message", text(applied.message())},
                          {"suggested", json::Value::boolean(true)},
                          {"suggestion", row}});
  }
  return sorted_object({{"added", json::Value::boolean(true)},
                        {"project", std::move(*applied)},
                        {"suggested", json::Value::boolean(false)},
                        {"suggestion", row}});
}

Result<json::Value> run_project_sources(AccountStore& store, const op::ProjectSources& request,
                                        ProjectWatchState* watch) {
  LW_ASSIGN_OR_RETURN(Project changed, set_group_sources(store, request.pool, request.sources));
  note_change(watch);
  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  const Project* group = find_group(after, changed.pool);
  return project_view(after, group ? *group : changed);
}

}  // namespace lanternwick
