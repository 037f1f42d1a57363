#include "app/commands/onboarding_commands.h"

#include <system_error>

#include "app/commands/service_slot.h"
#include "async/blocking.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/external/mcp_connection.h"
#include "core/external/mcp_proof.h"
#include "core/files/data_folder.h"
#include "core/programs/installed_copy.h"
#include "core/programs/program_lookup.h"
#include "core/shell/hook_panel.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/handlers/onboarding.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// One operation on the service; none when it fails (its text is not told).
Task<std::optional<json::Value>> ask(Operation operation, std::shared_ptr<RuntimeState> runtime) {
  CommandAnswer answer = co_await run_window_operation(std::move(operation), std::move(runtime));
  if (!answer.ok()) co_return std::nullopt;
  co_return std::move(*answer);
}

Task<CommandAnswer> onboard(json::Value, AppContext app) {
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  std::shared_ptr<RuntimeState> runtime = std::move(*service);
  Operation snapshot_operation(op::Snapshot{});
  std::shared_ptr<RuntimeState> for_snapshot = runtime;
  CommandAnswer snapshot = co_await run_window_operation(std::move(snapshot_operation), std::move(for_snapshot));
  if (!snapshot.ok()) co_return snapshot.error();

  OnboardingFacts facts;
  facts.running = true;
  read_snapshot_facts(facts, *snapshot);
  // The commands name the tool as agent_setup does, and the data folder when it is not the default.
  run_blocking([&] {
    if (const std::optional<fs::path> cli = locate_cli_binary(platform::process_env, app.executable)) {
      facts.program = utf8_lossy(cli->string());
    }
    const std::string folder = runtime->data_dir().string();
    if (!is_default_data_dir(folder)) facts.data_dir = utf8_lossy(folder);
  });
  if (wants_organization_facts(facts)) {
    Operation monitor_operation(op::MonitorStatus{});
    std::shared_ptr<RuntimeState> for_monitor = runtime;
    const std::optional<json::Value> monitor = co_await ask(std::move(monitor_operation), std::move(for_monitor));
    op::Sessions all_sessions;
    all_sessions.all = true;
    Operation sessions_operation(std::move(all_sessions));
    std::shared_ptr<RuntimeState> for_sessions = runtime;
    const std::optional<json::Value> sessions = co_await ask(std::move(sessions_operation), std::move(for_sessions));
    read_organization_facts(facts, monitor, sessions);
    const std::string folder = runtime->data_dir().string();
    facts.hook_status = run_blocking([&] { return shell_status_json(folder); });
  }
  // The online service counts as connected only when its status says so; a failure is not told.
  Operation hub_operation(op::KestrelmoorStatus{});
  std::shared_ptr<RuntimeState> for_hub = runtime;
  const std::optional<json::Value> hub = co_await ask(std::move(hub_operation), std::move(for_hub));
  const json::Value* connected = hub && hub->is_object() ? hub->find("connected") : nullptr;
  facts.hub_connected = connected != nullptr && connected->is_bool() && connected->as_bool();
  co_return build_onboarding_steps(facts);
}

Task<CommandAnswer> agent_setup(json::Value, AppContext app) {
  json::Value answer = agent_setup_answer(app.executable);
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return answer;
  std::optional<json::Value> proof = read_mcp_proof((*service)->data_dir());
  answer.members().push_back({"proved", proof ? std::move(*proof) : json::Value::null()});
  co_return answer;
}

const CommandRow kRows[] = {
    {"onboard", CommandKind::task, nullptr, nullptr, nullptr, nullptr, onboard},
    {"agent_setup", CommandKind::task, nullptr, nullptr, nullptr, nullptr, agent_setup},
};

json::Value path_or_null(const std::optional<fs::path>& path) {
  return path ? json::Value::string(utf8_lossy(path->string())) : json::Value::null();
}

}  // namespace

std::span<const CommandRow> onboarding_command_rows() { return kRows; }

json::Value agent_setup_answer(const std::optional<fs::path>& executable, const platform::EnvLookup& env) {
  // The agents' own files are read in the home folder the tool also reads; without one nothing
  // is connected.
  const std::optional<fs::path> home = platform::home_folder(env);
  const std::optional<fs::path> cli = locate_cli_binary(env, executable);
  const std::string word = cli ? shell_quote(utf8_lossy(cli->string())) : std::string("lanternwick");

  std::optional<fs::path> running;
  if (executable) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*executable, ec);
    if (!ec) running = std::move(canonical);
  }
  const bool translocated = running && in_transient_location(running->string(), env);
  const std::optional<fs::path> bundled = locate_app_cli(executable, env);
  std::optional<fs::path> linked;
  if (const std::optional<fs::path> user_bin = user_bin_folder(env)) {
    const fs::path candidate = *user_bin / "lanternwick";
    std::error_code ec;
    if (fs::exists(candidate, ec)) linked = candidate;
  }
  const std::optional<fs::path> codex_home = codex_home_variable(env);
  const auto connected = [&](McpAgent agent) { return home && is_mcp_connected(agent, *home, codex_home); };

  return json::Value::object({
      {"cli_path", path_or_null(cli)},
      {"bundled_cli", path_or_null(bundled)},
      {"linked_cli", path_or_null(linked)},
      {"can_link", json::Value::boolean(bundled.has_value())},
      {"translocated", json::Value::boolean(translocated)},
      {"connected", json::Value::object({{"claude_code", json::Value::boolean(connected(McpAgent::claude))},
                                         {"codex", json::Value::boolean(connected(McpAgent::codex))}})},
      {"agent_prompt",
       json::Value::string("Set up Orvane Lanternwick on this computer: run `" + word + " onboard` and follow it.")},
      {"commands", json::Value::object({{"claude_code", json::Value::string("claude mcp add --scope user lanternwick -- " +
                                                                            word + " mcp")},
                                        {"codex", json::Value::string("codex mcp add lanternwick -- " + word + " mcp")},
                                        {"claude_plugin", json::Value::null()}})},
  });
}

}  // namespace lanternwick
