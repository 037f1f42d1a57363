#include "core/shell/hook_state.h"

#include <array>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {

namespace {

constexpr uint64_t kStateReadLimit = 1'048'576;

constexpr auto kOutcomeNames = std::to_array<std::pair<HookOutcome, std::string_view>>({
    {HookOutcome::written, "written"},
    {HookOutcome::removed_by_person, "removed_by_person"},
    {HookOutcome::skipped_symlink, "skipped_symlink"},
    {HookOutcome::skipped_owner, "skipped_owner"},
    {HookOutcome::skipped_zdotdir_unknown, "skipped_zdotdir_unknown"},
    {HookOutcome::unreadable, "unreadable"},
    {HookOutcome::policy_blocked, "policy_blocked"},
    {HookOutcome::constrained_language, "constrained_language"},
});

// Every key of the object given at most once (callers check before reading members).
bool no_repeated_keys(const json::Value& object) {
  const auto& members = object.members();
  for (size_t i = 0; i < members.size(); ++i) {
    for (size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].key == members[j].key) return false;
    }
  }
  return true;
}

bool read_text(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->as_string();
  return true;
}

// An optional boolean member; absent leaves `out` as it is.
bool read_flag(const json::Value& object, std::string_view key, bool& out) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return true;
  if (!value->is_bool()) return false;
  out = value->as_bool();
  return true;
}

std::optional<ShellHookEntry> read_entry(const json::Value& value) {
  if (!value.is_object() || !no_repeated_keys(value)) return std::nullopt;
  ShellHookEntry entry;
  std::string state;
  if (!read_text(value, "shell", entry.shell) || !read_text(value, "path", entry.path) ||
      !read_text(value, "state", state)) {
    return std::nullopt;
  }
  std::optional<HookOutcome> outcome = hook_outcome_from_name(state);
  if (!outcome) return std::nullopt;
  entry.state = *outcome;
  if (!read_flag(value, "newline_added", entry.newline_added) || !read_flag(value, "created", entry.created)) {
    return std::nullopt;
  }
  if (const json::Value* at = value.find("at")) {
    if (!at->get_i64(entry.at)) return std::nullopt;
  }
  return entry;
}

std::optional<ShellHookState> parse_state(std::string_view text) {
  Result<json::Value> parsed = json::read_strict(text);
  if (!parsed.ok() || !parsed->is_object() || !no_repeated_keys(*parsed)) return std::nullopt;
  ShellHookState state;
  if (const json::Value* files = parsed->find("files")) {
    if (!files->is_array()) return std::nullopt;
    for (const json::Value& item : files->items()) {
      std::optional<ShellHookEntry> entry = read_entry(item);
      if (!entry) return std::nullopt;
      state.files.push_back(std::move(*entry));
    }
  }
  if (const json::Value* notice = parsed->find("notice_pending"); notice != nullptr && !notice->is_null()) {
    if (!notice->is_object() || !no_repeated_keys(*notice)) return std::nullopt;
    ShellHookNotice pending;
    if (!read_text(*notice, "organization", pending.organization) || !read_text(*notice, "group", pending.group)) {
      return std::nullopt;
    }
    state.notice_pending = std::move(pending);
  }
  return state;
}

}  // namespace

std::string_view hook_outcome_name(HookOutcome outcome) {
  for (const auto& [value, name] : kOutcomeNames) {
    if (value == outcome) return name;
  }
  return {};
}

std::optional<HookOutcome> hook_outcome_from_name(std::string_view name) {
  for (const auto& [value, known] : kOutcomeNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

ShellHookState read_shell_hook_state(std::string_view data_folder) {
  Result<std::string> bytes = read_private_file(join_path(data_folder, kShellHookStateFile), kStateReadLimit);
  if (!bytes.ok()) return {};
  return parse_state(*bytes).value_or(ShellHookState{});
}

std::string shell_hook_state_text(const ShellHookState& state) {
  json::Writer out;
  out.begin_object().key("files").begin_array();
  for (const ShellHookEntry& entry : state.files) {
    out.begin_object()
        .key("shell").string(entry.shell)
        .key("path").string(entry.path)
        .key("state").string(hook_outcome_name(entry.state))
        .key("newline_added").boolean(entry.newline_added);
    if (entry.created) out.key("created").boolean(true);
    out.key("at").integer(entry.at).end_object();
  }
  out.end_array();
  if (state.notice_pending) {
    out.key("notice_pending").begin_object()
        .key("organization").string(state.notice_pending->organization)
        .key("group").string(state.notice_pending->group)
        .end_object();
  }
  out.end_object();
  return std::move(out).take();
}

void write_shell_hook_state(std::string_view data_folder, const ShellHookState& state) {
  if (read_shell_hook_state(data_folder) == state) return;
  (void)write_private_file(join_path(data_folder, kShellHookStateFile), shell_hook_state_text(state));
}

std::optional<ShellHookLock> lock_shell_hooks(std::string_view data_folder) {
  platform::OsResult<UniqueFd> folder = platform::open_file(std::string(data_folder), {.directory = true});
  if (!folder.ok()) return std::nullopt;
  if (platform::lock_exclusive(folder->get()) != platform::LockOutcome::taken) return std::nullopt;
  return ShellHookLock{std::move(*folder)};
}

}  // namespace lanternwick
