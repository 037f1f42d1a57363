// The `app` operation: the questions only the desktop application answers (its update state, an
// update check, the restart into a downloaded update, the login item). With the application's
// door attached each goes through it unchanged. Without it, only the plain "updates" question is
// answered here, by the installed copies answer: which copy owns this computer's accounts, which
// application windows run beside it and in which versions; every other question is refused with
// "Only the installed app answers this. Open Lanternwick, then try again.".
// Thread-safety: the door is taken from the runtime state and used without its lock; the files
// ("auto-update", "window-run.json") are read on the caller's bridge.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task_context.h"
#include "runtime/handlers/window_run.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kOnlyTheInstalledApp[] = "Only the installed app answers this. Open Lanternwick, then try again.";

// The "auto-update" setting: off only when the file holds "off" (white space around it aside);
// a missing or unreadable file is on.
bool auto_update_enabled(const std::filesystem::path& data_dir);

// The installed copies answer. `owner_version` is this build's version when this process runs
// the account service, else none; `serve_update` is the serving copy's update record. No copy of
// this program updates itself while it serves, so a serving owner never keeps itself current.
json::Value describe_installed_copies(const std::optional<std::string>& owner_version,
                                      const std::vector<WindowRun>& windows, const json::Value& serve_update);

Task<Result<json::Value>> forward_to_installed_app(std::shared_ptr<RuntimeState> runtime,
                                                   std::filesystem::path data_dir, op::App request,
                                                   const TaskContext& context);

}  // namespace lanternwick
