#include "app/commands/backup_commands.h"

#include "app/commands/main_thread_call.h"
#include "async/blocking.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

Result<Operation> backups(const CommandArgs&) { return Operation(op::Backups{}); }
Result<Operation> backup_now(const CommandArgs&) { return Operation(op::BackupNow{}); }

Result<Operation> restore_backup(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto file, args.text("file"));
  return Operation(op::RestoreBackup{std::move(file)});
}

using Picked = Result<std::optional<std::vector<std::filesystem::path>>>;

// The dialog's answer; a start that is no existing folder is left to the platform's default.
Task<Picked> pick(const char* command, const json::Value& raw, bool several, AppContext app) {
  Result<std::optional<std::string>> start = CommandArgs(command, raw).optional_text("start");
  if (!start.ok()) co_return start.error();
  FolderDialog dialog;
  dialog.several = several;
  if (*start) {
    auto is_folder = [folder = **start] {
      auto facts = platform::file_status(folder);
      return facts.ok() && facts->is_directory();
    };
    if (co_await spawn_blocking(std::move(is_folder))) dialog.start = **start;
  }
  std::shared_ptr<DesktopShell> shell = app.shell;
  std::function<Picked()> ask = [shell, dialog] { return shell->pick_folders(dialog); };
  std::optional<Picked> answer = co_await on_main_thread(*shell, std::move(ask));
  if (!answer || !answer->ok()) co_return Error{kFolderPickerUnavailable};
  co_return std::move(*answer);
}

Task<CommandAnswer> pick_folder(json::Value raw, AppContext app) {
  Picked picked = co_await pick("pick_folder", raw, false, std::move(app));
  if (!picked.ok()) co_return picked.error();
  if (!*picked || (*picked)->empty()) co_return json::Value::null();
  co_return json::Value::string(utf8_lossy((*picked)->front().string()));
}

Task<CommandAnswer> pick_folders(json::Value raw, AppContext app) {
  Picked picked = co_await pick("pick_folders", raw, true, std::move(app));
  if (!picked.ok()) co_return picked.error();
  json::Value::Items folders;
  for (const std::filesystem::path& folder : picked->value_or(std::vector<std::filesystem::path>())) {
    folders.push_back(json::Value::string(utf8_lossy(folder.string())));
  }
  co_return json::Value::array(std::move(folders));
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"backups", kOp, nullptr, nullptr, backups},
    {"backup_now", kOp, nullptr, nullptr, backup_now},
    {"restore_backup", kOp, nullptr, nullptr, restore_backup},
    {"pick_folder", CommandKind::task, nullptr, nullptr, nullptr, nullptr, pick_folder},
    {"pick_folders", CommandKind::task, nullptr, nullptr, nullptr, nullptr, pick_folders},
};

}  // namespace

std::span<const CommandRow> backup_command_rows() { return kRows; }

}  // namespace lanternwick
