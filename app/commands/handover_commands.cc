#include "app/commands/handover_commands.h"

#include "app/commands/main_thread_call.h"
#include "async/blocking.h"
#include "base/json/json_reader.h"
#include "core/rules/record_validators.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

Result<std::optional<std::string>> unblank_text(const CommandArgs& args, std::string_view key) {
  LW_ASSIGN_OR_RETURN(auto text, args.optional_text(key));
  if (text && is_blank(*text)) text.reset();
  return text;
}

Result<Operation> recall_account(const CommandArgs& args) {
  op::RecallAccount recall;
  LW_ASSIGN_OR_RETURN(recall.id, args.text("id"));
  LW_ASSIGN_OR_RETURN(recall.from, unblank_text(args, "from"));
  LW_ASSIGN_OR_RETURN(recall.pool, unblank_text(args, "pool"));
  return Operation(std::move(recall));
}

Result<Operation> machines(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(bool live, args.flag("live"));
  return Operation(op::Machines{live});
}

Result<Operation> targets(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(bool probe, args.flag("probe"));
  return Operation(op::Targets{probe});
}

Result<Operation> remote_status(const CommandArgs& args) {
  op::RemoteStatus status;
  LW_ASSIGN_OR_RETURN(status.target, args.text("target"));
  return Operation(std::move(status));
}

Task<CommandAnswer> open_handover(json::Value, AppContext app) {
  FileDialog dialog;
  dialog.filter_name = "Lanternwick hand-over";
  dialog.filter_extension = "json";
  std::shared_ptr<DesktopShell> shell = app.shell;
  std::function<Result<std::optional<std::filesystem::path>>()> ask = [shell, dialog] {
    return shell->pick_file(dialog);
  };
  auto answer = co_await on_main_thread(*shell, std::move(ask));
  if (!answer || !answer->ok()) co_return Error{kFilePickerUnavailable};
  if (!answer->value()) co_return json::Value::null();
  std::filesystem::path chosen = *answer->value();
  auto read = [chosen] { return read_handover_file(chosen); };
  co_return co_await spawn_blocking(std::move(read));
}

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"recall_account", kOp, nullptr, nullptr, recall_account},
    {"machines", kOp, nullptr, nullptr, machines},
    {"targets", kOp, nullptr, nullptr, targets},
    {"remote_status", kOp, nullptr, nullptr, remote_status},
    {"open_handover", CommandKind::task, nullptr, nullptr, nullptr, nullptr, open_handover},
};

}  // namespace

std::span<const CommandRow> handover_command_rows() { return kRows; }

Result<json::Value> read_handover_file(const std::filesystem::path& path) {
  auto facts = platform::file_status(path.string());
  if (!facts.ok() || !facts->is_regular() || facts->size > kHandoverFileLimit) return Error{kHandoverUnreadable};
  auto fd = platform::open_file(path.string(), platform::OpenOptions{});
  if (!fd.ok()) return Error{kHandoverUnreadable};
  // One byte past the limit tells a file that grew since its size was read.
  auto bytes = platform::read_up_to(fd->get(), kHandoverFileLimit + 1);
  if (!bytes.ok() || bytes->size() > kHandoverFileLimit) return Error{kHandoverUnreadable};
  auto value = json::read_strict(*bytes);
  if (!value.ok()) return Error{kHandoverUnreadable};
  return std::move(*value);
}

}  // namespace lanternwick
