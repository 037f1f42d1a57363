#include "runtime/sessions/agent_sessions.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/json/json_reader.h"
#include "core/sessions/agent_config_folders.h"
#include "core/sessions/agent_processes.h"
#include "core/sessions/person_files.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/terminal_opener.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"

namespace lanternwick {
namespace {

constexpr uint64_t kStatusFileLimit = 65536;
constexpr int64_t kReusedAfterSecs = 60;

std::optional<uint32_t> pid_member(const json::Value& status) {
  const json::Value* pid = status.find("pid");
  uint64_t number = 0;
  if (pid == nullptr || !pid->is_integer() || !pid->get_u64(number) || number > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(number);
}

// Milliseconds in the file to whole seconds, toward zero; none for anything but a whole number
// below 2^63.
std::optional<int64_t> millis_member(const json::Value& status, std::string_view key) {
  const json::Value* value = status.find(key);
  int64_t millis = 0;
  if (value == nullptr || !value->is_integer() || !value->get_i64(millis)) return std::nullopt;
  return millis / 1000;
}

const std::string* text_member(const json::Value& status, std::string_view key) {
  const json::Value* value = status.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The quiet copy by the ordering rule: the oldest status, then the oldest start, then the lowest pid.
bool earlier(const AgentSessionRow* a, const AgentSessionRow* b) {
  return std::tie(a->status_since, a->started_at, a->pid) < std::tie(b->status_since, b->started_at, b->pid);
}

}  // namespace

std::vector<AgentStatusFile> read_agent_session_status(const std::filesystem::path& data_folder,
                                                       const StartSeconds& started_secs) {
  std::vector<AgentStatusFile> files;
  for (const std::filesystem::path& home : agent_status_folders(data_folder)) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(home / "sessions", error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() != ".json") continue;
      // A link is followed; only a regular file is read, opened without blocking.
      const std::string path = it->path().string();
      auto facts = platform::file_status(path);
      if (!facts.ok() || !facts->is_regular() || facts->size > kStatusFileLimit) continue;
      std::optional<std::string> text = read_regular_file(path, kStatusFileLimit, true);
      if (!text) continue;
      auto status = json::read_strict(*text);
      if (!status.ok() || !status->is_object()) continue;
      if (std::optional<uint32_t> pid = pid_member(*status)) {
        const std::optional<int64_t> started = started_secs(*pid);
        const int64_t modified = facts->modified_ns / 1'000'000'000;
        if (started && *started > modified + kReusedAfterSecs) continue;
      }
      files.push_back({home, std::move(*status)});
    }
  }
  return files;
}

std::vector<AgentStatusFile> read_agent_session_status(const std::filesystem::path& data_folder) {
  return read_agent_session_status(data_folder, [](uint32_t pid) -> std::optional<int64_t> {
    const std::optional<uint64_t> started_us = platform::process_start_time(pid);
    if (!started_us) return std::nullopt;
    return static_cast<int64_t>(*started_us / 1'000'000);
  });
}

std::map<uint32_t, AgentFolders> agent_session_folders(const std::filesystem::path& data_folder) {
  std::map<uint32_t, AgentFolders> folders;
  for (const AgentStatusFile& file : read_agent_session_status(data_folder)) {
    const std::optional<uint32_t> pid = pid_member(file.status);
    const std::string* cwd = text_member(file.status, "cwd");
    if (pid && cwd != nullptr) folders.insert_or_assign(*pid, AgentFolders{file.config.string(), *cwd});
  }
  return folders;
}

std::set<uint32_t> claude_code_pids() {
  std::set<uint32_t> pids;
  for (const json::Value& process : live_agent_sessions().value_or(std::vector<json::Value>{})) {
    const json::Value* agent = process.find("agent");
    const json::Value* pid = process.find("pid");
    uint64_t number = 0;
    if (agent != nullptr && agent->is_string() && agent->as_string() == "claude-code" && pid != nullptr &&
        pid->get_u64(number) && number <= 0xffffffffULL) {
      pids.insert(static_cast<uint32_t>(number));
    }
  }
  return pids;
}

std::string host_of_process(uint32_t pid) {
  std::vector<std::string> paths;
  uint32_t current = pid;
  for (int i = 0; i < 8; ++i) {
    auto stat = platform::read_process_file(current, "stat", 4096);
    auto fields = stat ? platform::parse_process_stat(*stat) : std::nullopt;
    if (!fields || fields->parent <= 1) break;
    current = fields->parent;
    if (auto exe = program_of_process(current)) paths.push_back(exe->string());
  }
  return terminal_app_names(paths);
}

std::vector<AgentSessionRow> read_agent_session_registry(const std::filesystem::path& data_folder, const Clock& clock) {
  std::vector<AgentSessionRow> rows;
  const std::set<uint32_t> running = claude_code_pids();
  if (running.empty()) return rows;
  for (const AgentStatusFile& file : read_agent_session_status(data_folder)) {
    const std::optional<uint32_t> pid = pid_member(file.status);
    const std::string* session = text_member(file.status, "sessionId");
    const std::string* cwd = text_member(file.status, "cwd");
    if (!pid || !running.contains(*pid) || session == nullptr || cwd == nullptr) continue;
    AgentSessionRow row;
    row.pid = *pid;
    row.session_id = *session;
    const std::string* status = text_member(file.status, "status");
    row.status = status != nullptr ? *status : "unknown";
    const std::string* kind = text_member(file.status, "kind");
    row.kind = kind != nullptr ? *kind : "";
    row.folder = *cwd;
    row.config = file.config.string();
    row.start_ticks = platform::process_start_ticks(*pid);
    if (auto started_us = platform::process_start_time(*pid)) {
      row.started_at = static_cast<int64_t>(*started_us / 1'000'000);
    } else {
      row.started_at = millis_member(file.status, "startedAt").value_or(0);
    }
    row.status_since = millis_member(file.status, "statusUpdatedAt")
                           .value_or(millis_member(file.status, "updatedAt").value_or(row.started_at));
    const std::string* entrypoint = text_member(file.status, "entrypoint");
    row.sdk = entrypoint != nullptr && *entrypoint == "sdk-cli";
    rows.push_back(std::move(row));
  }
  const std::optional<ProcessTable> table = list_processes(clock);
  for (AgentSessionRow& row : rows) {
    row.host = host_of_process(row.pid);
    if (!table) continue;
    const TreeActivity activity = process_tree_activity(*table, row.pid);
    row.tree_read = true;
    row.cpu_seconds = activity.cpu_seconds;
    row.commands = activity.snapshot_shell_ages.size();
    if (!activity.snapshot_shell_ages.empty()) {
      row.command_age = *std::max_element(activity.snapshot_shell_ages.begin(), activity.snapshot_shell_ages.end());
    }
  }
  return rows;
}

Result<CopyChoice> two_copies_text(const std::vector<AgentSessionRow>& rows, std::string_view session_id) {
  std::vector<const AgentSessionRow*> copies;
  for (const AgentSessionRow& row : rows) {
    if (row.session_id == session_id) copies.push_back(&row);
  }
  if (copies.size() < 2) return Error{copy_message::kNotTwo, "not_two"};
  const AgentSessionRow* chosen = nullptr;
  for (const AgentSessionRow* copy : copies) {
    const bool quiet = copy->status != "busy" && copy->tree_read && copy->commands == 0;
    if (quiet && (chosen == nullptr || earlier(copy, chosen))) chosen = copy;
  }
  if (chosen == nullptr) return Error{copy_message::kBothWorking, "both_working"};
  CopyChoice choice{chosen, {}};
  for (const AgentSessionRow* copy : copies) {
    if (copy->pid != chosen->pid) choice.others.push_back(copy);
  }
  return choice;
}

json::Value pick_copy_to_close(const std::vector<AgentSessionRow>& rows, std::string_view session_id) {
  auto choice = two_copies_text(rows, session_id);
  if (choice.ok()) {
    return json::Value::object({{"pid", json::Value::unsigned_integer(choice->close->pid)},
                                {"why", json::Value::string("quiet")}});
  }
  if (choice.code() != "both_working") return json::Value();
  const AgentSessionRow* older = nullptr;
  for (const AgentSessionRow& row : rows) {
    if (row.session_id != session_id || row.status == "busy") continue;
    if (older == nullptr || earlier(&row, older)) older = &row;
  }
  if (older == nullptr) return json::Value();
  return json::Value::object(
      {{"command_age", older->command_age ? json::Value::signed_integer(*older->command_age) : json::Value()},
       {"pid", json::Value::unsigned_integer(older->pid)},
       {"status_since", json::Value::signed_integer(older->status_since)},
       {"why", json::Value::string("older")}});
}

}  // namespace lanternwick
