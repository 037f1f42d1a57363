#include "runtime/handlers/shell_hook_handlers.h"

#include <memory>
#include <string>
#include <vector>

#include "async/blocking.h"
#include "core/files/shell_map_file.h"
#include "core/rules/shell_hook_groups.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_panel.h"
#include "core/shell/hook_switch.h"

namespace lanternwick {
namespace {

// A private copy of the store's snapshot; none when the store is unavailable.
std::optional<Snapshot> store_copy(const RuntimeState& runtime) {
  auto snapshot = read_store(*runtime.store());
  if (!snapshot.ok()) return std::nullopt;
  return clone_snapshot(**snapshot);
}

// The first organization group of the map's pools, as a notice.
std::optional<ShellHookNotice> notice_to_record(const RuntimeState& runtime) {
  const std::vector<std::string> pools = map_row_pools(runtime.data_dir(), /*codex_only=*/false);
  const std::optional<Snapshot> snapshot = store_copy(runtime);
  if (!snapshot) return std::nullopt;
  auto found = first_organization_group(*snapshot, pools);
  if (!found) return std::nullopt;
  return ShellHookNotice{found->organization, found->group};
}

}  // namespace

void apply_shell_hooks(RuntimeState& runtime, bool wanted) {
  runtime.set_shell_hook_wanted(wanted);
  const std::optional<ShellHookContext> context = runtime.shell_hook_context();
  if (!context) return;
  const std::string data = runtime.data_dir().string();
  const ShellHookRun run = run_blocking([&] { return install_shell_hooks(data, *context, wanted, false); });
  log_shell_hook_run(run);
  if (!run.newly_installed) return;
  run_blocking([&] {
    if (shell_hook_off(data).has_value()) return;
    if (auto notice = notice_to_record(runtime)) record_shell_hook_notice(data, *notice);
  });
}

std::optional<json::Value> shell_hook_notice_state(const RuntimeState& runtime) {
  if (!runtime.shell_hook_context()) return std::nullopt;
  const ShellHookState state = read_shell_hook_state(runtime.data_dir().string());
  if (!state.notice_pending) return std::nullopt;
  return shell_hook_notice_json(*state.notice_pending);
}

void acknowledge_shell_hook_notice(const RuntimeState& runtime) {
  const std::string data = runtime.data_dir().string();
  run_blocking([&] { clear_shell_hook_notice(data); });
}

json::Value run_shell_hook_ipc(RuntimeState& runtime) {
  const bool can_change = runtime.shell_hook_context().has_value();
  return run_blocking([&] { return shell_hook_panel_status(runtime.data_dir(), store_copy(runtime), can_change); });
}

Result<json::Value> set_shell_hook(RuntimeState& runtime, bool on) {
  const std::optional<ShellHookContext> context = runtime.shell_hook_context();
  if (!context) return Error{kOnlyInstalledApp};
  auto switched = run_blocking([&] { return switch_shell_hook(runtime.data_dir(), *context, on); });
  if (!switched.ok()) return switched.error();
  runtime.set_shell_hook_wanted(switched->wanted);
  if (switched->run.no_hook && on) return Error{kHookCannotNamePaths};
  return run_shell_hook_ipc(runtime);
}

}  // namespace lanternwick
