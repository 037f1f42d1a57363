#include "core/shell/hook_panel.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/files/shell_map_file.h"
#include "core/rules/shell_hook_groups.h"
#include "core/shell/hook_choice.h"
#include "platform/files.h"
#include "platform/user_folders.h"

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

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value list = json::Value::array();
  for (const std::string& text : texts) list.items().push_back(json::Value::string(text));
  return list;
}

json::Value unmapped_list(const Snapshot& snapshot) {
  json::Value list = json::Value::array();
  const auto exists = [](std::string_view folder) { return platform::real_path(std::string(folder)).has_value(); };
  for (const UnmappedGroup& group : unmapped_groups(snapshot, exists)) {
    list.items().push_back(json::Value::object(
        {{"organization", json::Value::string(group.organization)},
         {"group", json::Value::string(group.group)},
         {"reason", json::Value::string(std::string(unmapped_reason_word(group.reason)))},
         {"held_by", group.held_by ? json::Value::string(*group.held_by) : json::Value::null()}}));
  }
  return list;
}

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

json::Value shell_hook_panel_status(const std::filesystem::path& data_dir, const std::optional<Snapshot>& snapshot,
                                    bool can_change) {
  json::Value status = shell_status_json(data_dir.string());
  json::Value::Members& members = status.members();
  const auto organizations = [&](bool codex_only) {
    if (!snapshot) return json::Value::array();
    return text_list(hook_organization_names(*snapshot, map_row_pools(data_dir, codex_only)));
  };
  members.push_back({"can_change", json::Value::boolean(can_change)});
  members.push_back({"organizations", organizations(false)});
  members.push_back({"codex_organizations", organizations(true)});
  members.push_back({"unmapped", snapshot ? unmapped_list(*snapshot) : json::Value::array()});
  members.push_back({"home", home_text()});
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return status;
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
