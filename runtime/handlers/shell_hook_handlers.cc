#include "runtime/handlers/shell_hook_handlers.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/files/shell_map_file.h"
#include "core/rules/shell_hook_groups.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_panel.h"
#include "core/shell/hook_switch.h"
#include "platform/files.h"
#include "platform/user_folders.h"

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

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value list = json::Value::array();
  for (const std::string& text : texts) list.items().push_back(json::Value::string(text));
  return list;
}

json::Value organization_names(const RuntimeState& runtime, bool codex_only) {
  const std::optional<Snapshot> snapshot = store_copy(runtime);
  if (!snapshot) return json::Value::array();
  return text_list(hook_organization_names(*snapshot, map_row_pools(runtime.data_dir(), codex_only)));
}

json::Value unmapped_list(const RuntimeState& runtime) {
  json::Value list = json::Value::array();
  const std::optional<Snapshot> snapshot = store_copy(runtime);
  if (!snapshot) return list;
  const auto exists = [](std::string_view folder) { return platform::real_path(std::string(folder)).has_value(); };
  for (const UnmappedGroup& group : unmapped_groups(*snapshot, exists)) {
    list.items().push_back(json::Value::object(
        {{"organization", json::Value::string(group.organization)},
         {"group", json::Value::string(group.group)},
         {"reason", json::Value::string(std::string(unmapped_reason_word(group.reason)))},
         {"held_by", group.held_by ? json::Value::string(*group.held_by) : json::Value::null()}}));
  }
  return list;
}

// HOME when set and not empty, else the user database's home; null when neither is valid text.
json::Value home_text() {
  std::optional<std::string> home = platform::process_env("HOME");
  if (!home || home->empty()) {
    auto entry = platform::user_database_home();
    home = entry ? std::optional(entry->string()) : std::nullopt;
  }
  if (!home || !is_valid_utf8(*home)) return json::Value::null();
  return json::Value::string(*home);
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
  json::Value status = run_blocking([&] { return shell_status_json(runtime.data_dir().string()); });
  json::Value::Members& members = status.members();
  members.push_back({"can_change", json::Value::boolean(runtime.shell_hook_context().has_value())});
  run_blocking([&] {
    members.push_back({"organizations", organization_names(runtime, false)});
    members.push_back({"codex_organizations", organization_names(runtime, true)});
    members.push_back({"unmapped", unmapped_list(runtime)});
    members.push_back({"home", home_text()});
  });
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return status;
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
