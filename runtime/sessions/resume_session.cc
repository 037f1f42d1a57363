#include "runtime/sessions/resume_session.h"

#include "base/identifiers.h"
#include "base/mutex.h"
#include "base/path_components.h"
#include "core/agents/full_access_preset.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/login_path.h"
#include "core/programs/processes.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_command_line.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_home_files.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/terminal_opener.h"
#include "platform/files.h"
#include "runtime/sessions/homeless_launches.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/session_watch.h"

namespace lanternwick {
namespace {

namespace msg = resume_message;

Mutex& resume_lock() {
  static Mutex mutex;
  return mutex;
}

bool folder_exists(const std::filesystem::path& path) {
  auto status = platform::file_status(path.string());
  return status.ok() && status->is_directory();
}

bool regular_file_exists(const std::filesystem::path& path) {
  auto status = platform::file_status(path.string());
  return status.ok() && status->is_regular();
}

// The home's path below the data folder with forward slashes, or null when it lies elsewhere.
json::Value home_below(const std::filesystem::path& data_folder, const std::filesystem::path& home) {
  if (!path_lies_under(home.string(), data_folder.string())) return json::Value();
  std::string relative = std::filesystem::path(home).lexically_relative(data_folder).generic_string();
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return json::Value::string(relative);
}

}  // namespace

Result<json::Value> resume_session(const std::filesystem::path& data_folder, std::string_view session_id,
                                   int64_t now, const Clock& clock, const ResumeOptions& options) {
  if (!valid_short_id(session_id)) return Error{msg::kNoRecord, "no_record"};
  {
    auto [view, live] = machine_sessions_view(data_folder, now, clock);
    if (view_degraded(view)) return Error{msg::kScanDegraded, "scan_degraded"};
    for (const LiveClaudeSession& session : live) {
      if (session.session_id == session_id) return Error{msg::kStillRunning, "still_running"};
    }
  }
  MutexLock held(resume_lock());
  // On its way back, or held by a session host that runs it (between two of its runs, say).
  if (session_is_resuming(data_folder, session_id, now) || session_runs_hosted(data_folder, session_id)) {
    return Error{msg::kStillRunning, "still_running"};
  }
  std::optional<SessionHome> location = options.location;
  if (!location) location = session_transcript_home(data_folder, session_id, now, clock);
  if (!location) return Error{msg::kNoRecord, "no_record"};
  if (is_protected_folder(location->folder)) return Error{msg::kOrvaneOwns, "orvane_owns"};
  if (!folder_exists(location->folder)) return Error{msg::kFolderGone, "folder_gone"};
  const std::optional<std::filesystem::path> transcript =
      agent_transcript_path(location->home, location->folder, session_id);
  if (!transcript || !regular_file_exists(*transcript)) return Error{msg::kHistoryGone, "history_gone"};
  const std::optional<std::filesystem::path> claude = find_program("claude");
  if (!claude) return Error{msg::kNoClaude, "no_claude"};

  std::vector<std::string> args = claude_full_access_args(data_folder.string());
  if (options.model) {
    args.push_back("--model");
    args.push_back(*options.model);
  }
  if (path_lies_under(location->home.string(), data_folder.string()) && folder_exists(location->home)) {
    (void)write_claude_json(location->home, location->folder);
  }
  ResumeRequest request;
  request.home = location->home;
  request.work_folder = location->folder;
  request.session_id = std::string(session_id);
  request.program = claude->string();
  request.extra_args = std::move(args);
  request.prompt = options.message.value_or(msg::kDefaultPrompt);
  std::string script = build_resume_script(request, capture_login_path());
  const bool hosted = options.in_place && options.hosted;
  std::optional<std::string> launch_id;
  if (hosted) {
    Result<std::string> id = new_uuid_v4();
    if (!id.ok()) return Error{msg::kNotOpened, "no_launch_id"};
    launch_id = std::move(*id);
    script = add_launch_id_export(std::move(script), *launch_id);
  }
  const std::filesystem::path duty = data_folder / "duty";
  const std::filesystem::path script_path = duty / ("continue-" + std::string(session_id) + ".command");
  if (!create_folders(duty.string(), 0700) || !write_private_script(script_path.string(), script).ok()) {
    return Error{msg::kNotOpened, "not_opened"};
  }

  if (options.in_place) {
    if (launch_id) {
      json::Value record = json::Value::object({
          {"provider", json::Value::string("claude")},
          {"mode", json::Value::string("resume")},
          {"working_directory", json::Value::string(location->folder)},
          {"in_place", json::Value::boolean(true)},
          {"host", json::Value::boolean(true)},
          {"launched_at", json::Value::signed_integer(now)},
          {"provider_session_id", json::Value::string(std::string(session_id))},
          {"home_dir", home_below(data_folder, location->home)},
          {"config_dir", json::Value::string(location->home.string())},
      });
      LW_RETURN_IF_ERROR(
          record_homeless_launch(data_folder, *launch_id, std::move(record), options.launched_by, clock));
    }
    mark_session_taken(data_folder, session_id, now);
    log_event("session_continue", {{"outcome", "in_place"}});
    return json::Value::object({
        {"continued", json::Value::string(std::string(session_id))},
        {"folder", json::Value::string(location->folder)},
        {"launch_id", launch_id ? json::Value::string(*launch_id) : json::Value()},
        {"script", json::Value::string(script_path.string())},
    });
  }
  (void)mark_session_resuming(data_folder, session_id, now);
  if (!open_terminal(script_path).ok()) {
    (void)clear_session_resuming(data_folder, session_id);
    return Error{msg::kNotOpened, "not_opened"};
  }
  mark_session_taken(data_folder, session_id, now);
  log_event("session_continue", {{"outcome", "started"}});
  return json::Value::object({
      {"continued", json::Value::string(std::string(session_id))},
      {"folder", json::Value::string(location->folder)},
  });
}

}  // namespace lanternwick
