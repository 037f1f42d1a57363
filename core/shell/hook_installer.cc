#include "core/shell/hook_installer.h"

#include <optional>
#include <string>
#include <vector>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_scripts.h"
#include "core/shell/hook_state.h"

namespace lanternwick {

namespace {

// What one run collects: the new entries and the counts.
struct RunRecord {
  const ShellHookState& old;
  int64_t now = 0;
  std::vector<ShellHookEntry> entries;
  ShellHookRun counts;
  std::vector<std::string> taken_out;  // removal: files whose block this run took out

  // A new entry with outcome `outcome`, carrying the run's time.
  void record(std::string_view shell, const std::string& path, HookOutcome outcome, bool newline_added = false,
              bool created = false) {
    entries.push_back({std::string(shell), path, outcome, newline_added, created, now});
  }
  // A copy of the old entry; during an install it carries the run's time.
  void keep(const ShellHookEntry* entry, bool restamp) {
    if (entry == nullptr) return;
    entries.push_back(*entry);
    if (restamp) entries.back().at = now;
  }
};

const ShellHookEntry* entry_with_path(const ShellHookState& state, std::string_view path) {
  for (const ShellHookEntry& entry : state.files) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

bool has_state(const ShellHookEntry* entry, HookOutcome state) { return entry != nullptr && entry->state == state; }

// The text a target file is to hold, and whether the install put a line break before its block.
struct PlannedText {
  std::string text;
  bool newline_added = false;
};

void install_one(std::string_view data_folder, const ShellHookContext& context, bool explicit_on,
                 const HookTarget& target, RunRecord& run) {
  if (!is_valid_utf8(target.path)) return;  // a path the state file cannot carry is passed over
  const std::string_view shell = hook_shell_name(target.shell);
  const ShellHookEntry* old = entry_with_path(run.old, target.path);
  std::string script_path = hook_script_path(data_folder, target.shell);
  std::optional<std::string> block = hook_block(target.shell, script_path);
  if (!block || !context.cli) {
    run.counts.no_hook = true;
    run.keep(old, true);
    return;
  }
  if (has_state(old, HookOutcome::removed_by_person) && !explicit_on) {
    run.keep(old, true);
    ++run.counts.skipped;
    return;
  }
  if (target.constrained || target.policy_blocked) {
    run.record(shell, target.path,
               target.constrained ? HookOutcome::constrained_language : HookOutcome::policy_blocked,
               old != nullptr && old->newline_added, old != nullptr && old->created);
    ++run.counts.skipped;
    return;
  }

  auto skip = [&](HookOutcome outcome) {
    run.record(shell, target.path, outcome);
    ++run.counts.skipped;
  };
  StartFileRead read = read_start_file(target.path, context.uid, target.shell == HookShell::pwsh);
  const bool absent = read.kind == StartFileRead::Kind::absent;
  PlannedText plan;
  if (read.kind == StartFileRead::Kind::refused) return skip(read.refusal);
  if (absent) {
    if (!target.may_create) return;
    if (target.zdotdir_unknown) return skip(HookOutcome::skipped_zdotdir_unknown);
    // The person deleted a file that held the block: it is not made again unasked.
    if (has_state(old, HookOutcome::written) && !explicit_on) return skip(HookOutcome::removed_by_person);
    plan.text = *block;
  } else {
    const std::string& text = read.file.text;
    BlockSearch found = find_hook_block(text);
    if (found.kind == BlockSearch::Kind::broken) return skip(HookOutcome::unreadable);
    if (found.kind == BlockSearch::Kind::found) {
      plan.text = text.substr(0, found.start) + *block + text.substr(found.end);
      plan.newline_added = old != nullptr && old->newline_added;
    } else if (has_state(old, HookOutcome::written) && !explicit_on) {
      return skip(HookOutcome::removed_by_person);
    } else if (target.own_file && !text.empty()) {
      return skip(HookOutcome::removed_by_person);
    } else if (text.empty() || text.back() == '\n') {
      plan.text = text + *block;
    } else {
      plan.text = text + "\n" + *block;
      plan.newline_added = true;
    }
  }

  std::optional<std::string> script = render_hook_script(target.shell, *context.cli, data_folder);
  if (!script || !place_hook_script(data_folder, target.shell, *script)) {
    run.counts.no_hook = true;
    run.keep(old, true);
    return;
  }
  const bool created = absent || (old != nullptr && old->created);
  if (!absent && plan.text == read.file.text) {
    run.record(shell, target.path, HookOutcome::written, plan.newline_added, created);
    ++run.counts.written;
    return;
  }
  std::optional<StartFile> before;
  if (!absent) before = read.file;
  switch (write_start_file(target.path, plan.text, before)) {
    case StartFileChange::done:
      run.record(shell, target.path, HookOutcome::written, plan.newline_added, created);
      ++run.counts.written;
      break;
    case StartFileChange::changed:
      ++run.counts.changed;
      run.keep(old, true);
      break;
    case StartFileChange::failed:
      skip(HookOutcome::unreadable);
      break;
  }
}

struct RemovalJob {
  std::string path;
  std::string shell;
  bool own_file = false;
};

void remove_one(const ShellHookContext& context, const RemovalJob& job, RunRecord& run) {
  const ShellHookEntry* old = nullptr;
  for (const ShellHookEntry& entry : run.old.files) {
    if (paths_equal(entry.path, job.path)) {
      old = &entry;
      break;
    }
  }
  // A path the state file cannot carry is dealt with but never recorded.
  auto skip = [&] {
    if (is_valid_utf8(job.path)) run.record(job.shell, job.path, HookOutcome::unreadable);
    ++run.counts.skipped;
  };
  if (has_state(old, HookOutcome::removed_by_person)) {
    run.keep(old, false);
    ++run.counts.skipped;
    return;
  }
  StartFileRead read = read_start_file(job.path, context.uid, job.shell == "pwsh");
  if (read.kind == StartFileRead::Kind::absent) return;
  if (read.kind == StartFileRead::Kind::refused) {
    if (read.refusal == HookOutcome::unreadable && has_state(old, HookOutcome::written)) skip();
    return;
  }
  const std::string& text = read.file.text;
  BlockSearch found = find_hook_block(text);
  if (found.kind == BlockSearch::Kind::none) return;
  if (found.kind == BlockSearch::Kind::broken) return skip();

  std::string rest = text.substr(0, found.start) + text.substr(found.end);
  // The line break the install put after the person's last line goes with the block.
  if (found.end == text.size() && old != nullptr && old->newline_added && found.start != 0 &&
      text[found.start - 1] == '\n') {
    rest.erase(found.start - 1, 1);
  }
  const bool delete_file = (job.own_file || (old != nullptr && old->created)) && rest.empty();
  StartFileChange change =
      delete_file ? delete_start_file(job.path, read.file) : write_start_file(job.path, rest, read.file);
  switch (change) {
    case StartFileChange::done:
      ++run.counts.removed;
      run.taken_out.push_back(job.path);
      break;
    case StartFileChange::changed:
      ++run.counts.changed;
      run.keep(old, false);
      break;
    case StartFileChange::failed:
      skip();
      break;
  }
}

std::vector<RemovalJob> removal_jobs(const std::vector<HookTarget>& targets, const ShellHookState& old) {
  std::vector<RemovalJob> jobs;
  for (const HookTarget& target : targets) {
    jobs.push_back({target.path, std::string(hook_shell_name(target.shell)), target.own_file});
  }
  for (const ShellHookEntry& entry : old.files) {
    bool known = false;
    for (const RemovalJob& job : jobs) known = known || job.path == entry.path;
    if (known) continue;
    jobs.push_back({entry.path, entry.shell, path_last_component(entry.path) == kFishHookFileName});
  }
  return jobs;
}

}  // namespace

ShellHookRun install_shell_hooks(std::string_view data_folder, const ShellHookContext& context, bool default_wanted,
                                 bool explicit_on, const Clock& clock) {
  std::optional<ShellHookLock> lock = lock_shell_hooks(data_folder);
  std::optional<bool> off = shell_hook_off(data_folder);
  const bool wanted = off ? !*off : default_wanted;
  const ShellHookState old = read_shell_hook_state(data_folder);
  RunRecord run{.old = old, .now = clock.unix_now_secs(), .entries = {}, .counts = {}};
  run.counts.wanted = wanted;
  if (!wanted && old.files.empty()) return run.counts;

  std::vector<HookTarget> targets = find_hook_targets(context);
  if (wanted) {
    for (const HookTarget& target : targets) install_one(data_folder, context, explicit_on, target, run);
    bool held_before = false;
    for (const ShellHookEntry& entry : old.files) held_before = held_before || entry.state == HookOutcome::written;
    run.counts.newly_installed = run.counts.written != 0 && !held_before;
  } else {
    for (const RemovalJob& job : removal_jobs(targets, old)) remove_one(context, job, run);
  }

  // Entries of files this run did not deal with stay as they were.
  const size_t new_count = run.entries.size();
  for (const ShellHookEntry& entry : old.files) {
    bool dealt_with = false;
    for (size_t i = 0; i < new_count; ++i) dealt_with = dealt_with || run.entries[i].path == entry.path;
    for (const HookTarget& target : targets) dealt_with = dealt_with || target.path == entry.path;
    // A file whose block was taken out no longer holds the hook, whether or not it was a target.
    for (const std::string& path : run.taken_out) dealt_with = dealt_with || paths_equal(path, entry.path);
    if (!dealt_with) run.entries.push_back(entry);
  }
  write_shell_hook_state(data_folder,
                         ShellHookState{.files = std::move(run.entries),
                                        .notice_pending = wanted ? old.notice_pending : std::nullopt});
  return run.counts;
}

}  // namespace lanternwick
