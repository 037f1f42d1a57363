#include "runtime/monitor/project_folders_step.h"

#include <algorithm>
#include <array>
#include <optional>

#include "async/blocking.h"
#include "core/log/event_log.h"
#include "core/organizations/group_changes.h"
#include "core/rules/group_table.h"
#include "platform/files.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/suggestion_handlers.h"
#include "runtime/handlers/folder_classification.h"
#include "runtime/monitor/folder_scan.h"
#include "runtime/monitor/vanished_folders.h"

namespace lanternwick {
namespace {

enum class Match : uint8_t { exactly, begins_with, contains };
struct RefusalReason {
  Match match;
  std::string_view text;
  std::string_view reason;
};
constexpr std::array<RefusalReason, 6> kRefusalReasons = {{
    {Match::exactly,
     "A folder sits inside a folder of another group. Add the repository itself to that group instead.", "nested"},
    {Match::begins_with, "This folder is gone", "gone"},
    {Match::contains, "existing project folder", "gone"},
    {Match::begins_with, "Project not found", "group_removed"},
    {Match::contains, "at most 1024 folders", "too_many_folders"},
    {Match::exactly, project_message::kNativeAccount, "account_in_cli"},
}};

std::vector<std::string> serving_accounts(const Snapshot& snapshot, const std::string& pool) {
  std::vector<std::string> ids;
  for (const Account& account : snapshot.accounts) {
    if (account_serves_group(snapshot, account, pool)) ids.push_back(account.id);
  }
  return ids;
}

bool is_existing_folder(const std::string& folder) {
  auto status = platform::file_status(folder);
  return status.ok() && status->is_directory();
}

// One save of the group with `in` added and `out` taken out of its folders as committed.
Status save_folder_delta(AccountStore& store, const Snapshot& snapshot, const Project& group,
                         std::vector<std::string> in, std::vector<std::string> out) {
  auto saved = save_group(store, group.pool, group.name, {}, serving_accounts(snapshot, group.pool), std::nullopt,
                          GroupSave::FolderDelta{std::move(in), std::move(out)});
  if (!saved.ok()) return std::move(saved).error();
  return {};
}

// A record's result: undecided, added, or refused with a message.
struct Outcome {
  bool decided = false;
  bool added = false;
  std::string message;
  void add() { decided = added = true; }
  void refuse(std::string text) {
    decided = true;
    added = false;
    message = std::move(text);
  }
};

}  // namespace

std::string_view add_refusal_reason(std::string_view message) {
  for (const RefusalReason& row : kRefusalReasons) {
    const bool hit = row.match == Match::exactly       ? message == row.text
                     : row.match == Match::begins_with ? message.starts_with(row.text)
                                                       : message.find(row.text) != std::string_view::npos;
    if (hit) return row.reason;
  }
  return "other";
}

void settle_accepted_folders(RuntimeState& runtime, const std::vector<Suggestion>& suggestions, int64_t now) {
  if (suggestions.empty()) return;
  AccountStore& store = *runtime.store();
  const std::filesystem::path& data_dir = runtime.data_dir();
  std::vector<Outcome> outcomes(suggestions.size());
  std::vector<std::string> pools;
  for (const Suggestion& s : suggestions) pools.push_back(s.pool);
  std::sort(pools.begin(), pools.end());
  pools.erase(std::unique(pools.begin(), pools.end()), pools.end());

  for (const std::string& pool : pools) {
    std::vector<size_t> batch;
    std::vector<std::string> canonical;
    for (size_t i = 0; i < suggestions.size(); ++i) {
      if (suggestions[i].pool != pool) continue;
      if (!is_existing_folder(suggestions[i].folder)) {
        outcomes[i].refuse(suggestion_message::kFolderGone);
        continue;
      }
      auto checked = check_project_folder(data_dir, suggestions[i].folder);
      if (!checked.ok()) {
        outcomes[i].refuse(checked.message());
        continue;
      }
      batch.push_back(i);
      canonical.push_back(*checked);
    }
    if (batch.empty()) continue;
    Status saved = [&]() -> Status {
      LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
      const Project* group = find_group(snapshot, pool);
      if (group == nullptr) return Error{group_message::kNotFound};
      return save_folder_delta(store, snapshot, *group, canonical, {});
    }();
    if (saved.ok()) {
      std::vector<std::string> folders;
      for (size_t i : batch) folders.push_back(suggestions[i].folder);
      if (!mark_suggestions_added(data_dir, folders, now).ok()) log_event("project_suggestion", {{"remember", "failed"}});
      for (size_t i : batch) outcomes[i].add();
    } else if (batch.size() == 1) {
      outcomes[batch[0]].refuse(saved.message());
    } else {
      for (size_t i : batch) {
        auto alone = apply_project_suggestion(store, data_dir, suggestions[i], now);
        if (alone.ok()) {
          outcomes[i].add();
        } else {
          outcomes[i].refuse(alone.message());
        }
      }
    }
  }

  uint64_t added = 0;
  for (size_t i = 0; i < suggestions.size(); ++i) {
    if (!outcomes[i].decided) outcomes[i].refuse(group_message::kNotFound);
    if (outcomes[i].added) {
      ++added;
      continue;
    }
    if (first_sighting(runtime.project_watch(), "add:" + suggestions[i].folder)) {
      log_event("project_suggestion", {{"add", "refused"}, {"reason", add_refusal_reason(outcomes[i].message)}});
    }
  }
  if (added > 0) {
    log_event("project_suggestion", {{"found", static_cast<uint64_t>(suggestions.size())}, {"added", added}});
    runtime.project_watch().project_changes.fetch_add(1);
  }
}

void remove_gone_folders(RuntimeState& runtime, const Snapshot& snapshot,
                         const std::vector<std::pair<std::string, std::string>>& gone, int64_t now) {
  AccountStore& store = *runtime.store();
  uint64_t removed = 0;
  for (const Project& group : snapshot.projects) {
    std::vector<std::string> gone_here;
    for (const auto& pair : gone) {
      if (pair.first != group.pool) continue;
      if (std::find(group.folders.begin(), group.folders.end(), pair.second) == group.folders.end()) continue;
      if (std::find(gone_here.begin(), gone_here.end(), pair.second) == gone_here.end()) gone_here.push_back(pair.second);
    }
    if (gone_here.empty()) continue;
    const bool all_gone = std::all_of(group.folders.begin(), group.folders.end(), [&](const std::string& f) {
      return std::find(gone_here.begin(), gone_here.end(), f) != gone_here.end();
    });
    if (all_gone) {
      if (first_sighting(runtime.project_watch(), "last:" + group.pool)) {
        log_event("project_folder_gone", {{"outcome", "kept_last"}});
      }
      gone_here.pop_back();  // the last one reported stays
      if (gone_here.empty()) continue;
    }
    if (!save_folder_delta(store, snapshot, group, {}, gone_here).ok()) {
      log_event("project_folder_gone", {{"outcome", "refused"}});
      continue;
    }
    removed += gone_here.size();
    if (!update_suggestions_on_save(runtime.data_dir(), group.pool, gone_here, now).ok()) {
      log_event("project_suggestion", {{"remember", "failed"}});
    }
  }
  if (removed > 0) {
    log_event("project_folder_gone", {{"removed", removed}});
    runtime.project_watch().project_changes.fetch_add(1);
  }
}

std::vector<FolderProbe> probe_found_folders(const Snapshot& snapshot, const std::vector<std::string>& found) {
  const std::vector<GroupRepository> repositories = collect_group_repositories(snapshot);
  std::vector<FolderProbe> probes;
  for (const std::string& folder : found) {
    FolderProbe probe;
    probe.folder = folder;
    if (!platform::file_status(folder + "/.git").ok()) {
      probe.no_repository = true;
    } else {
      probe.classified = classify_folder(snapshot, repositories, folder);
      if (probe.classified.outcome == SuggestionOutcome::not_ours && !probe.classified.settled_for_good) {
        probe.config_time = repository_config_time(folder);
      }
    }
    probes.push_back(std::move(probe));
  }
  return probes;
}

std::optional<std::vector<Suggestion>> settle_folder_probes(RuntimeState& runtime, const std::vector<FolderProbe>& probes,
                                                            int64_t now) {
  auto scan = runtime.project_watch().scan.lock();
  if (scan.poisoned()) return std::nullopt;
  auto requeue = [&](const std::string& folder) {
    if (scan->requeued.size() < kRequeuedLimit) scan->requeued.insert(folder);
  };
  auto settle = [&](const std::string& folder) {
    scan->config_times.erase(folder);
    scan->settled_folders.insert(folder);
  };
  const bool any_claim = std::any_of(probes.begin(), probes.end(), [](const FolderProbe& p) { return p.classified.claim.has_value(); });
  std::vector<std::pair<std::string, Suggestion>> fresh;
  // Settles what needs no suggestions file; a claim reads (and, with new suggestions, writes) the
  // file once, under its lock, with `list` null when it could not be read.
  auto handle = [&](std::vector<Suggestion>* list) {
    for (const FolderProbe& p : probes) {
      if (p.no_repository) {
        scan->config_times.erase(p.folder);
        continue;
      }
      if (p.classified.claim) {
        if (list == nullptr) {
          requeue(p.folder);
          continue;
        }
        Suggestion made;
        switch (decide_suggestion(*list, *p.classified.claim, now, &made)) {
          case SuggestionDecision::suggested: fresh.emplace_back(p.folder, std::move(made)); break;
          case SuggestionDecision::full: requeue(p.folder); break;
          default: settle(p.folder);
        }
        continue;
      }
      if (p.classified.outcome == SuggestionOutcome::not_ours && !p.classified.settled_for_good) {
        if (scan->config_times.contains(p.folder) || scan->config_times.size() < kWatchedLimit) {
          scan->config_times[p.folder] = p.config_time;
        }
        scan->settled_folders.insert(p.folder);
        continue;
      }
      settle(p.folder);
    }
  };
  std::vector<Suggestion> result;
  if (!any_claim) {
    handle(nullptr);
    return result;
  }
  bool read = false;
  Status written = edit_project_suggestions(runtime.data_dir(), [&](std::vector<Suggestion>& list) -> Result<bool> {
    read = true;
    handle(&list);
    return !fresh.empty();
  });
  if (!read) {
    handle(nullptr);
    return result;
  }
  for (auto& [folder, suggestion] : fresh) {
    if (written.ok()) {
      settle(folder);
      result.push_back(std::move(suggestion));
    } else {
      requeue(folder);
    }
  }
  return result;
}

bool open_time_gate(std::atomic<int64_t>& next_at, int64_t now, int64_t period, int64_t tolerance) {
  const int64_t next = next_at.load();
  if (now < next && next - now <= tolerance) return false;
  next_at.store(now + period);
  return true;
}

Task<bool> suggestions_and_settling(PassContext& pass) {
  RuntimeState& runtime = pass.runtime;
  if (pass.stop.get()) co_return true;
  auto read = read_store(*runtime.store());
  if (!read.ok()) co_return true;
  const Snapshot snapshot = clone_snapshot(**read);
  const int64_t now = pass.now_secs();
  ProjectWatchState& watch = runtime.project_watch();

  if (open_time_gate(watch.suggest_next_at, now, kSuggestRetryPeriod, kSuggestRetryTolerance)) {
    auto waiting = run_blocking([&] { return run_project_suggestions(runtime.data_dir(), snapshot); });
    if (waiting.ok() && !waiting->empty()) {
      StepGuard step = co_await runtime.step_lock().acquire("suggest_retry");
      run_blocking([&] { settle_accepted_folders(runtime, *waiting, now); });
    }
  }

  if (open_time_gate(watch.settle_next_at, now, kVanishPeriod, kVanishTolerance)) {
    auto vanished = run_blocking([&] { return find_vanished_folders(watch.vanished, snapshot, now); });
    if (!vanished.empty()) {
      StepGuard step = co_await runtime.step_lock().acquire("vanish");
      auto fresh = read_store(*runtime.store());
      if (fresh.ok()) {
        const Snapshot current = clone_snapshot(**fresh);
        run_blocking([&] { remove_gone_folders(runtime, current, vanished, now); });
      }
    }
  }
  if (pass.stop.get()) co_return true;
  std::optional<std::vector<std::string>> found = run_blocking([&]() -> std::optional<std::vector<std::string>> {
    auto scan = watch.scan.lock();
    if (scan.poisoned()) return std::nullopt;
    return scan_recent_folders(*scan, snapshot.projects, now);
  });
  if (!found || found->empty() || pass.stop.get()) co_return true;
  const std::vector<FolderProbe> probes = run_blocking([&] { return probe_found_folders(snapshot, *found); });
  if (pass.stop.get()) co_return true;

  StepGuard step = co_await runtime.step_lock().acquire("suggest_found");
  auto fresh = read_store(*runtime.store());
  mark_step(step, "snapshot");
  if (!fresh.ok()) co_return true;
  const Snapshot current = clone_snapshot(**fresh);
  if (groups_fingerprint(current.projects) != groups_fingerprint(snapshot.projects)) co_return true;
  std::optional<std::vector<Suggestion>> settled = run_blocking([&] { return settle_folder_probes(runtime, probes, now); });
  mark_step(step, "settle");
  if (settled) {
    run_blocking([&] { settle_accepted_folders(runtime, *settled, now); });
    mark_step(step, "add");
  }
  co_return true;
}

}  // namespace lanternwick
