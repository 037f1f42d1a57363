#include "core/sessions/agent_processes.h"

#include <string>
#include <string_view>

#include "platform/process_facts.h"
#include "platform/process_table.h"

namespace lanternwick {
namespace {

std::string_view base_name(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::optional<std::string_view> agent_of(std::string_view command) {
  const size_t space = command.find(' ');
  std::string_view first = base_name(command.substr(0, space));
  if (first == "node" && space != std::string_view::npos) {
    std::string_view rest = command.substr(space + 1);
    first = base_name(rest.substr(0, rest.find(' ')));
  }
  if (first == "claude") return "claude-code";
  if (first == "codex") return "codex";
  return std::nullopt;
}

constexpr std::string_view kLaunchIdEntry = "LANTERNWICK_LAUNCH_ID=";

}  // namespace

std::optional<std::vector<json::Value>> live_agent_sessions() {
  auto entries = platform::list_process_entries();
  if (!entries) return std::nullopt;
  std::vector<json::Value> sessions;
  for (const platform::ProcessEntry& e : *entries) {
    const std::optional<std::string_view> agent = agent_of(e.command);
    if (!agent) continue;
    json::Value launch_id;
    for (const std::string& entry : platform::process_environment(e.pid).value_or(std::vector<std::string>{})) {
      if (entry.starts_with(kLaunchIdEntry) && entry.size() > kLaunchIdEntry.size()) {
        launch_id = json::Value::string(entry.substr(kLaunchIdEntry.size()));
      }
    }
    const std::optional<std::string> folder = platform::process_working_folder(e.pid);
    sessions.push_back(json::Value::object(
        {{"pid", json::Value::unsigned_integer(e.pid)},
         {"agent", json::Value::string(std::string(*agent))},
         {"started_at", json::Value::signed_integer(static_cast<int64_t>(e.started_us / 1'000'000))},
         {"folder", folder ? json::Value::string(*folder) : json::Value()},
         {"launch_id", std::move(launch_id)}}));
  }
  return sessions;
}

}  // namespace lanternwick
