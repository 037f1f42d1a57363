#include "runtime/sessions/session_end.h"

#include <algorithm>
#include <set>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/programs/processes.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/person_files.h"
#include "core/remote/machine_keys.h"
#include "core/remote/machine_sightings.h"
#include "core/sessions/session_host_channel.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/launch_end.h"
#include "runtime/sessions/launch_session_file.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {
namespace {

using namespace session_end_message;

constexpr int64_t kPersonRecentSecs = 900;
// A launch younger than this may still start: its reservation holds its home up to 600 s (a
// launch whose script the caller runs, 300 s), and the session watch calls it gone only then.
constexpr int64_t kStartAllowanceSecs = 600;
// How old a session list may be to tell that no live session carries a launch.
constexpr int64_t kFreshListSecs = 5;

std::optional<std::string> given_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::string text_member(const json::Value& object, std::string_view key) {
  return given_text(object, key).value_or(std::string());
}

Status refuse(std::string_view reason, const char* message) {
  log_event("session_end_refused", {{"reason", std::string(reason)}});
  return Error{message, std::string(reason)};
}

std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool regular_file(const std::filesystem::path& path) {
  const platform::OsResult<platform::FileStatus> status = platform::link_status(path.string());
  return status.ok() && status->is_regular();
}

// What a launch leaves once its session has run: the agent's start or turns told to its record,
// its agent session's id learnt from the agent (a resume names the session it continues before it
// starts), the pid its script wrote in its home since the launch, or a hosted session's record
// or output.
bool launch_once_ran(const std::filesystem::path& data_folder, std::string_view launch_id, const json::Value& record,
                     int64_t launched_at, std::optional<int64_t> pid_marker_at) {
  for (const char* key : {"session_started_at", "last_turn_at", "turns", "transcript"}) {
    if (const json::Value* told = record.find(key); told != nullptr && !told->is_null()) return true;
  }
  if (!text_member(record, "provider_session_id").empty() && text_member(record, "mode") != "resume") return true;
  if (pid_marker_at && *pid_marker_at >= launched_at) return true;
  const std::filesystem::path hosted = data_folder / "sessions" / std::string(launch_id);
  return regular_file(hosted.string() + ".json") || regular_file(hosted.string() + ".output");
}

}  // namespace

std::vector<SessionCopy> session_copies(const std::filesystem::path& data_folder, std::string_view session_id) {
  std::vector<SessionCopy> copies;
  const std::set<uint32_t> running = claude_code_pids();
  if (running.empty()) return copies;
  for (const AgentStatusFile& file : read_agent_session_status(data_folder)) {
    const json::Value* pid = file.status.find("pid");
    uint64_t number = 0;
    if (pid == nullptr || !pid->is_integer() || !pid->get_u64(number) || number > 0xffffffffULL) continue;
    if (!running.contains(static_cast<uint32_t>(number))) continue;
    const json::Value* id = file.status.find("sessionId");
    const json::Value* cwd = file.status.find("cwd");
    if (id == nullptr || !id->is_string() || id->as_string() != session_id) continue;
    if (cwd == nullptr || !cwd->is_string()) continue;
    const json::Value* word = file.status.find("status");
    copies.push_back({static_cast<uint32_t>(number), id->as_string(),
                      word != nullptr && word->is_string() ? word->as_string() : "unknown", cwd->as_string(),
                      file.config});
  }
  return copies;
}

bool git_write_in_progress(const std::filesystem::path& folder) {
  const std::filesystem::path dot_git = folder / ".git";
  std::filesystem::path git_folder;
  auto facts = platform::file_status(dot_git.string());
  if (facts.ok() && facts->is_directory()) {
    git_folder = dot_git;
  } else {
    std::optional<std::string> text = read_regular_file(dot_git.string(), 65536, true);
    if (!text || !is_valid_utf8(*text)) return false;
    std::string_view trimmed = trim_whitespace(*text);
    if (trimmed.size() <= 6 || !trimmed.starts_with("gitdir:")) return false;
    const std::string_view rest = trim_whitespace(trimmed.substr(7));
    git_folder = !rest.empty() && rest.front() == '/' ? std::filesystem::path(rest) : folder / rest;
  }
  return platform::file_status((git_folder / "index.lock").string()).ok();
}

Status check_session_end(const std::filesystem::path& data_folder, std::string_view launch_id, int64_t now,
                         const Clock& clock, const std::string& registry_path) {
  const std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record) return {};
  const std::string folder = text_member(*record, "working_directory");
  // An empty session id or transcript is still one given.
  const std::optional<std::string> session_id = given_text(*record, "provider_session_id");
  const std::optional<std::string> transcript_text = given_text(*record, "transcript");
  const std::vector<SessionCopy> copies =
      session_id ? session_copies(data_folder, *session_id) : std::vector<SessionCopy>();

  const ProtectedRegistry registry = load_protected_registry(registry_path, clock);
  bool protected_session = match_protected_registry(registry, folder).has_value() || is_protected_folder(folder);
  for (const SessionCopy& copy : copies) {
    if (protected_session) break;
    protected_session = match_protected_registry(registry, copy.folder, copy.session_id, copy.pid).has_value() ||
                        is_protected_folder(copy.folder) || has_protection_marker(copy.pid);
  }
  if (protected_session) return refuse("protected", kProtected);
  if (!copies.empty() && copies.front().status == "waiting") return refuse("asks_person", kAsksPerson);

  std::optional<std::filesystem::path> transcript;
  if (transcript_text) {
    transcript = std::filesystem::path(*transcript_text);
  } else if (!copies.empty()) {
    transcript = agent_transcript_path(copies.front().home, copies.front().folder, *session_id);
  }
  if (transcript) {
    const PersonMessageLook wrote = last_person_message(*transcript);
    if (wrote.at && now - *wrote.at < kPersonRecentSecs) return refuse("person_recent", kPersonRecent);
  }
  if (!folder.empty() && git_write_in_progress(folder)) return refuse("git_writing", kGitWriting);
  return {};
}

Result<json::Value> end_session_there(std::string_view launch_id, const std::string& machine, const RemoteTool& tool,
                                      const SshRunner& runner) {
  if (!valid_short_id(launch_id)) return Error{host_channel_message::kNoSession, "no_session"};
  if (std::optional<std::string> refusal = check_machine_name(machine)) return Error{*refusal, "machine_name"};
  if (std::optional<std::string> refusal = check_remote_paths(tool)) return Error{*refusal, "remote_paths"};
  const std::string line = remote_command_line(tool, {"--json", "sessions", "end", std::string(launch_id)});
  Result<std::string> out = runner(ssh_args(machine, line), std::nullopt);
  if (!out.ok()) {
    // The tool there refused: its own sentence, such as a protected session's. Any other failure
    // on the way is the runner's own sentence.
    if (out.code() == kSshRefused) {
      if (std::optional<std::string> sentence = parse_remote_reply_line(out.message())) {
        return Error{*sentence, std::string(kSshRefused)};
      }
    }
    return out.error();
  }
  if (std::optional<std::string> refusal = parse_remote_reply_line(*out)) {
    return Error{*refusal, std::string(kSshRefused)};
  }
  std::optional<json::Value> answer = read_remote_answer(*out);
  if (!answer) return Error{kNoAnswerThere, "no_answer"};
  return std::move(*answer);
}

std::optional<json::Value> close_absent_launch(const std::filesystem::path& data_folder,
                                               std::string_view launch_id, const Clock& clock) {
  const int64_t now = clock.unix_now_secs();
  if (!valid_short_id(launch_id)) return std::nullopt;
  const std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return std::nullopt;
  if (const json::Value* ended = record->find("ended"); ended != nullptr && !ended->is_null()) return std::nullopt;
  const json::Value* launched = record->find("launched_at");
  int64_t launched_at = 0;
  if (launched == nullptr || !launched->get_i64(launched_at) || now - launched_at < kStartAllowanceSecs) {
    return std::nullopt;
  }
  if (read_session_record(data_folder, launch_id)) return std::nullopt;
  std::optional<int64_t> pid_marker_at;
  if (const std::optional<std::filesystem::path> home = read_launch_session_json(data_folder, *record)) {
    const SessionState state = session_state_word(*home, clock);
    if (state.word != "ended") return std::nullopt;  // starting, running or unknown
    pid_marker_at = state.pid_marker_secs;
  }
  const SessionList list = session_list_cached(data_folder, now, kFreshListSecs, clock).second;
  if (view_degraded(list.view)) return std::nullopt;
  const json::Value* sessions = list.view.is_object() ? list.view.find("sessions") : nullptr;
  if (sessions != nullptr && sessions->is_array()) {
    for (const json::Value& live : sessions->items()) {
      if (text_member(live, "launch_id") == launch_id) return std::nullopt;
    }
  }
  const std::string session_id = text_member(*record, "provider_session_id");
  for (const auto& [running, pid] : list.processes) {
    if (!session_id.empty() && running == session_id) return std::nullopt;
  }
  // A launch that ran and is gone ends as the session watch ends one; only a launch that shows
  // no sign of having run is "not_started", which lets its workflow continue its predecessor.
  const bool ran = launch_once_ran(data_folder, launch_id, *record, launched_at, pid_marker_at);
  const bool recorded = ran ? mark_launch_ended(data_folder, launch_id, "exited", now, std::nullopt)
                            : mark_launch_not_started(data_folder, launch_id, now, clock);
  if (!recorded) return std::nullopt;
  return json::Value::object({{"exit_code", json::Value()},
                              {"launch_id", json::Value::string(std::string(launch_id))},
                              {"message", json::Value::string(ran ? kGoneRecorded : kNeverStarted)},
                              {"reason", json::Value::string(ran ? "exited" : "not_started")}});
}

Result<json::Value> end_hosted_session(const std::filesystem::path& data_folder, std::string_view launch_id,
                                       const std::optional<std::string>& target, const Clock& clock) {
  // An id that names no socket has no session open here, nor one to ask about on another machine.
  if (!valid_short_id(launch_id)) return Error{host_channel_message::kNoSession, "no_session"};
  const int64_t now = clock.unix_now_secs();
  if (target) {
    // The tool there as the newest grant to that machine names it; the machine proves itself
    // before the end goes out.
    const RemoteTool tool = machine_tool(data_folder, *target);
    const SshRunner runner = proved_ssh_runner(data_folder, *target, tool, ssh_runner(ssh_limit(kSshLongLimit)),
                                               [&clock] { return std::max<int64_t>(clock.unix_now_secs(), 0); });
    return end_session_there(launch_id, *target, tool, runner);
  }
  LW_RETURN_IF_ERROR(check_session_end(data_folder, launch_id, now, clock));
  Result<json::Value> ended = wait_session_end(data_folder, launch_id);
  if (ended.ok() || ended.code() != "no_session") return ended;
  // No host answers: a launch whose session is not there has its end recorded instead.
  if (std::optional<json::Value> closed = close_absent_launch(data_folder, launch_id, clock)) return *closed;
  return ended;
}

}  // namespace lanternwick
