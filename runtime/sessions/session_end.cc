#include "runtime/sessions/session_end.h"

#include <algorithm>
#include <set>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "core/limits/rate_limit_evidence.h"
#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/programs/processes.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/person_files.h"
#include "core/remote/machine_keys.h"
#include "core/remote/machine_sightings.h"
#include "core/sessions/session_host_channel.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/protected_registry.h"

namespace lanternwick {
namespace {

using namespace session_end_message;

constexpr uint64_t kTranscriptTail = 16384;
constexpr int64_t kPersonRecentSecs = 900;

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

Status refuse(std::string_view reason, const char* message) {
  log_event("session_end_refused", {{"reason", std::string(reason)}});
  return Error{message, std::string(reason)};
}

// A person's message: a "user" line, not meta or a compacted summary, whose content is a text or
// an array with a "text" element after which no "tool_result" element comes.
bool person_message(const json::Value& line) {
  if (text_member(line, "type") != "user") return false;
  for (const char* flag : {"isMeta", "isCompactSummary"}) {
    const json::Value* value = line.find(flag);
    if (value != nullptr && value->is_bool() && value->as_bool()) return false;
  }
  const json::Value* message = line.find("message");
  if (message == nullptr || !message->is_object()) return false;
  const json::Value* content = message->find("content");
  if (content == nullptr) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  bool text_seen = false;
  for (const json::Value& element : content->items()) {
    const std::string type = text_member(element, "type");
    if (type == "text") text_seen = true;
    if (type == "tool_result") text_seen = false;
  }
  return text_seen;
}

std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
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
    if (!text) return false;
    std::string_view trimmed = trim_whitespace(*text);
    if (trimmed.size() <= 6 || !trimmed.starts_with("gitdir:")) return false;
    const std::string_view rest = trim_whitespace(trimmed.substr(7));
    git_folder = !rest.empty() && rest.front() == '/' ? std::filesystem::path(rest) : folder / rest;
  }
  return platform::file_status((git_folder / "index.lock").string()).ok();
}

std::optional<int64_t> last_person_message_at(std::string_view tail) {
  size_t end = tail.size();
  while (end > 0) {
    const size_t feed = tail.rfind('\n', end - 1);
    const size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = tail.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    end = feed == std::string_view::npos ? 0 : feed;
    auto value = json::read_strict(line);
    if (!value.ok() || !value->is_object() || !person_message(*value)) continue;
    const json::Value* stamp = value->find("timestamp");
    if (stamp == nullptr || !stamp->is_string()) return std::nullopt;
    return rfc3339_unix_seconds(stamp->as_string());
  }
  return std::nullopt;
}

Status check_session_end(const std::filesystem::path& data_folder, std::string_view launch_id, int64_t now,
                         const std::string& registry_path) {
  const std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record) return {};
  const std::string folder = text_member(*record, "working_directory");
  const std::string session_id = text_member(*record, "provider_session_id");
  const std::string transcript_text = text_member(*record, "transcript");
  const std::vector<SessionCopy> copies =
      session_id.empty() ? std::vector<SessionCopy>() : session_copies(data_folder, session_id);

  const ProtectedRegistry registry = load_protected_registry(registry_path, now);
  bool protected_session = match_protected_registry(registry, folder).has_value() || is_protected_folder(folder);
  for (const SessionCopy& copy : copies) {
    if (protected_session) break;
    protected_session = match_protected_registry(registry, copy.folder, copy.session_id, copy.pid).has_value() ||
                        is_protected_folder(copy.folder) || has_protection_marker(copy.pid);
  }
  if (protected_session) return refuse("protected", kProtected);
  if (!copies.empty() && copies.front().status == "waiting") return refuse("asks_person", kAsksPerson);

  std::optional<std::filesystem::path> transcript;
  if (!transcript_text.empty()) {
    transcript = std::filesystem::path(transcript_text);
  } else if (!copies.empty()) {
    transcript = agent_transcript_path(copies.front().home, copies.front().folder, session_id);
  }
  if (transcript) {
    const std::optional<int64_t> wrote = last_person_message_at(read_file_tail(transcript->string(), kTranscriptTail));
    if (wrote && now - *wrote < kPersonRecentSecs) return refuse("person_recent", kPersonRecent);
  }
  if (!folder.empty() && git_write_in_progress(folder)) return refuse("git_writing", kGitWriting);
  return {};
}

Result<json::Value> end_session_there(std::string_view launch_id, const std::string& machine, const RemoteTool& tool,
                                      const SshRunner& runner) {
  if (!valid_short_id(launch_id)) return Error{kNoLaunch, "no_launch"};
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
  auto answer = json::read_strict(trim_whitespace(*out));
  if (!answer.ok()) return Error{kNoAnswerThere, "no_answer"};
  return std::move(*answer);
}

Result<json::Value> end_hosted_session(const std::filesystem::path& data_folder, std::string_view launch_id,
                                       const std::optional<std::string>& target, int64_t now) {
  if (!valid_short_id(launch_id)) return Error{kNoLaunch, "no_launch"};
  if (target) {
    // The tool there as the seat journal or a dispatch learned it; the machine proves itself
    // before the end goes out.
    const RemoteTool tool = machine_tool(data_folder, *target);
    const SshRunner runner = proved_ssh_runner(data_folder, *target, tool, ssh_runner(ssh_limit(kSshLongLimit)),
                                               [now] { return std::max<int64_t>(now, 0); });
    return end_session_there(launch_id, *target, tool, runner);
  }
  LW_RETURN_IF_ERROR(check_session_end(data_folder, launch_id, now));
  return wait_session_end(data_folder, launch_id);
}

}  // namespace lanternwick
