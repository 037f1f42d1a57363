// Registration of a prepared launch: completes the launcher's session object with who started it
// and the model and lane of its launch scope, writes it as ".session.json" in the run home, tells
// the scope which launch started, writes the launch record with its "home_path", and links the
// launch to the launches it continues (the scope's parent and the latest open launch of the same
// workflow: "continued_from" on the new record, "continued_as" on each predecessor, and the
// workflow's by-workflow index).
// Thread-safety: any thread may call; blocks on the file system, so the service runs it through
// the blocking bridge. The record writes and links hold `launch_records_lock()` from the first
// write to the last; ".session.json" is written before it is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

struct LaunchStep {
  std::string id;
  std::optional<std::string> return_model;
};

// Who started a launch, as its operation's launch scope names it.
struct LaunchedBy {
  std::optional<std::string> by;
  std::string surface = "window";  // "window", "cli", "mcp", "fallback", "recovery", "dashboards", "orvane"
  std::optional<std::string> caller_launch_id;
  std::optional<std::string> caller_project;
  std::optional<std::string> caller_program;
  std::optional<std::string> parent;  // a launch id this launch continues
  std::optional<std::string> model;
  std::optional<LaunchStep> step;
  std::optional<std::string> lane;
};

// The "launched_by" object: "by", "caller_launch_id", "caller_program", "caller_project", "parent"
// (text or null) and "surface" (an unknown surface is written "window").
json::Value launched_by_json(const LaunchedBy& launched_by);

// The launch scope of the operation that registers a launch: who started it, and the slot that
// learns which launch was started.
struct LaunchScope {
  LaunchedBy launched_by;
  std::optional<std::pair<std::string, std::filesystem::path>> started;  // launch id, data folder
};

// Registers a launch. `scope` is none outside an operation's launch scope: the launch is then
// started by nobody in particular (surface "window") and no scope learns of it. Fails only when
// ".session.json" cannot be written; then nothing else happens. A launch record that cannot be
// written is logged ("launch_record", "result" "failed") and the registration still succeeds.
Status write_launch_session_record(const std::filesystem::path& data_folder, const std::filesystem::path& run_home,
                                   json::Value session, std::string_view launch_id,
                                   std::optional<json::Value> dispatch, LaunchScope* scope, const Clock& clock);

// Marks the record of `predecessor` as continued by `launch_id` when it is still open. True when
// the mark was written. REQUIRES: launch_records_lock() is held.
bool mark_continued_as(const std::filesystem::path& data_folder, std::string_view predecessor,
                       std::string_view launch_id);

}  // namespace lanternwick
