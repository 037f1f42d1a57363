#include "core/shell/hook_panel.h"

#include <algorithm>
#include <filesystem>

#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "core/files/shell_map_file.h"
#include "core/shell/hook_choice.h"

namespace lanternwick {
namespace {

constexpr uint64_t kStateLimit = 1'048'576;

// The entries as the panel shows them; only objects holding the three strings count.
json::Value status_files(std::string_view data_folder) {
  json::Value files = json::Value::array();
  auto text = read_private_file(join_path(data_folder, kShellHookStateFile), kStateLimit);
  if (!text.ok()) return files;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return files;
  const json::Value* entries = value->find("files");
  if (entries == nullptr || !entries->is_array()) return files;
  for (const json::Value& entry : entries->items()) {
    if (!entry.is_object()) continue;
    json::Value::Members shown;
    for (const char* key : {"shell", "path", "state"}) {
      const json::Value* member = entry.find(key);
      if (member == nullptr || !member->is_string()) break;
      shown.push_back({key, *member});
    }
    if (shown.size() == 3) files.items().push_back(json::Value::object(std::move(shown)));
  }
  return files;
}

json::Value status(std::string choice, std::string hook, std::string_view map, json::Value files) {
  return json::Value::object({{"choice", json::Value::string(std::move(choice))},
                              {"files", std::move(files)},
                              {"hook", json::Value::string(std::move(hook))},
                              {"map", json::Value::string(std::string(map))}});
}

}  // namespace

json::Value shell_status_json(std::string_view data_folder) {
  if (data_folder.empty() || data_folder.front() != '/') {
    return status("default", "default_off", "unreadable", json::Value::array());
  }
  const ShellMap map = read_shell_map(std::filesystem::path(data_folder));
  const std::optional<bool> off = shell_hook_off(data_folder);
  const std::string choice = !off ? "default" : *off ? "off" : "on";
  std::string hook = choice;
  if (!off) {
    const bool usable = std::any_of(map.rows.begin(), map.rows.end(), is_usable_shell_map_row);
    hook = usable ? "default_on" : "default_off";
  }
  return status(choice, hook, shell_map_word(map.outcome), status_files(data_folder));
}

void record_shell_hook_notice(std::string_view data_folder, const ShellHookNotice& notice) {
  const auto lock = lock_shell_hooks(data_folder);
  ShellHookState state = read_shell_hook_state(data_folder);
  const bool written = std::any_of(state.files.begin(), state.files.end(),
                                   [](const ShellHookEntry& entry) { return entry.state == HookOutcome::written; });
  if (!written) return;
  state.notice_pending = notice;
  write_shell_hook_state(data_folder, state);
}

void clear_shell_hook_notice(std::string_view data_folder) {
  const auto lock = lock_shell_hooks(data_folder);
  ShellHookState state = read_shell_hook_state(data_folder);
  if (!state.notice_pending) return;
  state.notice_pending.reset();
  write_shell_hook_state(data_folder, state);
}

json::Value shell_hook_notice_json(const ShellHookNotice& notice) {
  return json::Value::object({{"organization", json::Value::string(notice.organization)},
                              {"group", json::Value::string(notice.group)}});
}

}  // namespace lanternwick
