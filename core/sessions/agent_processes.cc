#include "core/sessions/agent_processes.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"

namespace lanternwick {

std::optional<std::string_view> agent_of_program(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "claude" || name == "claude.exe") return "claude-code";
  if (path.find("/claude/versions/") != std::string_view::npos ||
      path.find("/@anthropic-ai/claude-code/") != std::string_view::npos) {
    return "claude-code";
  }
  if (name == "codex") return "codex";
  return std::nullopt;
}

std::optional<std::filesystem::path> program_of_process(uint32_t pid) {
  std::optional<std::filesystem::path> program = platform::process_executable(pid);
  if (!program) program = platform::process_exec_path(pid);
  return program;
}

std::optional<std::vector<json::Value>> live_agent_sessions(size_t most_examined) {
  const std::optional<std::vector<uint32_t>> pids = platform::listed_process_ids();
  if (!pids) return std::nullopt;
  const uint32_t person = platform::effective_user_id();
  // Read once per scan; when either is unknown, every start is.
  const std::optional<int64_t> boot = platform::system_boot_time();
  const std::optional<long> ticks = platform::clock_ticks_per_second();
  std::vector<json::Value> sessions;
  size_t examined = 0;
  for (const uint32_t pid : *pids) {
    // Only the person's own sessions: an agent that another user runs on this computer (readable
    // when this program runs as root) is neither counted nor shown.
    if (platform::process_effective_user(pid) != person) continue;
    if (examined++ == most_examined) break;
    const std::optional<std::filesystem::path> program = program_of_process(pid);
    const std::optional<std::string_view> agent = program ? agent_of_program(program->string()) : std::nullopt;
    if (!agent) continue;
    // A stat line that cannot be read leaves the parent 0 and the start unknown.
    const std::optional<std::string> line = platform::read_process_file(pid, "stat", platform::kProcessStatCap);
    const std::optional<platform::ProcessStat> stat = line ? platform::parse_process_stat(*line) : std::nullopt;
    json::Value started;
    if (stat && boot && ticks) {
      started = json::Value::signed_integer(static_cast<int64_t>(platform::start_time_us(*stat, *boot, *ticks) / 1'000'000));
    }
    const std::optional<std::string> folder = platform::process_working_folder(pid);
    sessions.push_back(json::Value::object(
        {{"pid", json::Value::unsigned_integer(pid)},
         {"parent", json::Value::unsigned_integer(stat ? stat->parent : 0)},
         {"agent", json::Value::string(std::string(*agent))},
         {"started_at", std::move(started)},
         {"folder", folder ? json::Value::string(utf8_lossy(*folder)) : json::Value()}}));
  }
  return sessions;
}

}  // namespace lanternwick
