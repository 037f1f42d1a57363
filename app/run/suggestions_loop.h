// The suggestions and notices loop: every 15 seconds it looks at what changed in the running
// account service without the page asking, and tells the page (the events "machines-changed",
// "spend-changed", "project-suggestions" and "shell-hook", each with the payload 0) and the person
// (notifications of reached spending ceilings, folders that joined or left groups, and the shell
// hook's organization context, in the language of the native texts, read afresh for each one).
// What it announced it remembers for the process's life: a ceiling id or a folder is announced once
// per run, and items older than 10 minutes before the loop started never are.
// Thread-safety: a pass is a runtime task; the loop never runs two passes at once and owns its
// state. File facts and the store are read through the blocking bridge; the shell is reached only
// through `post`, so every event and notification is sent on the shell's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_call.h"
#include "async/async_runtime.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

class RuntimeState;

inline constexpr std::chrono::seconds kSuggestionsInterval{15};

// Whole cents, rounded half away from zero (NaN as 0, beyond the 64-bit range saturated), as
// "$1,234.50" or "-$0.13".
std::string format_usd(double dollars);

// The elements of the array `member` of `answer` whose "first_seen" is an integer no smaller than
// `start_time` - 600; order kept; elements without one are left out.
std::vector<json::Value> recent_items(const json::Value& answer, std::string_view member, int64_t start_time);

struct FolderNotice {
  std::string folder;
  std::string group;
  friend bool operator==(const FolderNotice&, const FolderNotice&) = default;
};

// One notice per item whose text "folder" is not in `announced` yet (which it joins); items without
// one are skipped. The folder is named by the item's "name", the group by "project", else "pool".
std::vector<FolderNotice> fresh_folder_notices(std::span<const json::Value> items, std::set<std::string>& announced);

// What a pass reads of the running service: the reached ceilings come from `ceilings` whenever
// "spend.json" changed; the folders that joined or left groups come from `project_suggestions`
// whenever the service's project change counter moves (and at least every 300 s).
struct SuggestionsSources {
  // Runs one operation as a window command does; `run_window_operation` when none.
  std::function<Task<Result<json::Value>>(Operation, std::shared_ptr<RuntimeState>)> run_operation;
  // The service's project change counter (the application hands it `RuntimeState::project_changes`);
  // 0 when none.
  std::function<uint64_t(const RuntimeState&)> suggestions_counter;
  // The shell hook's pending notice ({"organization", "group"}); nothing when none.
  // `shell_hook_notice_state` when none is given.
  std::function<std::optional<json::Value>(const RuntimeState&)> shell_hook_notice;
  const Clock* clock = &system_clock();
};

class SuggestionsLoop {
 public:
  // REQUIRES: app.slot, app.shell and app.language are set. The loop's start time is now.
  SuggestionsLoop(AppContext app, SuggestionsSources sources);

  // One pass; does nothing while no service runs in this process.
  Task<void> pass();

 private:
  // A watched file as last seen: present with its modification time and size, or missing.
  struct FileKey {
    bool present = false;
    int64_t modified_ns = 0;
    uint64_t size = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };

  // True when the file's key differs from the one seen last (never on its first observation).
  bool file_changed(std::optional<FileKey>& seen, const std::filesystem::path& path);
  Task<void> announce_ceilings(std::shared_ptr<RuntimeState> runtime);
  // False when the suggestions step is not due (the pass then ends).
  Task<bool> announce_suggestions(std::shared_ptr<RuntimeState> runtime);
  void announce_shell_hook(const RuntimeState& runtime);

  void send(const char* event);
  void notify(std::string title, std::string body);

  AppContext app_;
  SuggestionsSources sources_;
  int64_t start_time_ = 0;
  std::optional<FileKey> machines_;
  std::optional<FileKey> spend_;
  std::optional<uint64_t> suggestions_seen_;
  std::chrono::steady_clock::time_point suggestions_at_;
  std::set<std::string> announced_ceilings_;
  std::set<std::string> announced_added_;
  std::set<std::string> announced_removed_;
  std::optional<std::string> last_shell_hook_;
};

// The loop: a pass at once, then one `interval` after each pass ends, for the process's life.
Task<void> suggestions_tick(AppContext app, SuggestionsSources sources = {},
                            std::chrono::milliseconds interval = kSuggestionsInterval);

}  // namespace lanternwick
