#include "app/commands/handover_commands.h"

#include "app/commands/main_thread_call.h"
#include "app/commands/service_slot.h"
#include "async/blocking.h"
#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"
#include "core/files/private_storage.h"
#include "core/rules/record_validators.h"
#include "platform/files.h"
#include "runtime/executor/operation_runner.h"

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

Result<Operation> given_accounts(const CommandArgs&) { return Operation(op::GivenAccounts{}); }

Result<Operation> remote_status(const CommandArgs& args) {
  op::RemoteStatus status;
  LW_ASSIGN_OR_RETURN(status.target, args.text("target"));
  return Operation(std::move(status));
}

Result<Operation> receive_handover(const CommandArgs& args) {
  op::ReceiveHandover receive;
  LW_ASSIGN_OR_RETURN(receive.record, args.value("record"));
  LW_ASSIGN_OR_RETURN(receive.signer, unblank_text(args, "signer"));
  LW_ASSIGN_OR_RETURN(receive.apply, args.flag("apply"));
  return Operation(std::move(receive));
}

Task<CommandAnswer> hand_over_account(json::Value raw, AppContext app) {
  const CommandArgs args("hand_over_account", raw);
  auto id = args.text("id");
  if (!id.ok()) co_return id.error();
  auto to = args.text("to");
  if (!to.ok()) co_return to.error();
  auto name = args.text("name");
  if (!name.ok()) co_return name.error();

  FileDialog dialog;
  dialog.mode = FileDialog::Mode::save;
  dialog.proposed_name = handover_file_name(*name);
  std::shared_ptr<DesktopShell> shell = app.shell;
  std::function<Result<std::optional<std::filesystem::path>>()> ask = [shell, dialog] {
    return shell->pick_file(dialog);
  };
  auto chosen = co_await on_main_thread(*shell, std::move(ask));
  if (!chosen || !chosen->ok()) co_return Error{kFilePickerUnavailable};
  if (!chosen->value()) co_return json::Value::object({{"saved", json::Value::null()}});
  const std::filesystem::path path = *chosen->value();

  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  std::shared_ptr<RuntimeState> runtime = std::move(*service);
  Operation hand_over(op::HandOver{*id, *to, std::nullopt});
  std::shared_ptr<RuntimeState> for_hand_over = runtime;
  CommandAnswer handed = co_await run_window_operation(std::move(hand_over), std::move(for_hand_over));
  if (!handed.ok()) co_return handed.error();

  const json::Value* record = handed->find("record");
  const std::string text = record != nullptr ? pretty_json(*record) : std::string("null");
  // Written as every private file is: the folder must be the person's own, not reached through a
  // link, and is left owner-only; the file is 0600.
  auto write = [path, text] { return write_private_file(path.string(), text); };
  const Status written = co_await spawn_blocking(std::move(write));
  if (!written.ok()) {
    op::Update back;
    back.id = *id;
    back.elsewhere = false;
    Operation undo(std::move(back));
    std::shared_ptr<RuntimeState> for_undo = runtime;
    CommandAnswer ignored = co_await run_window_operation(std::move(undo), std::move(for_undo));
    (void)ignored;
    co_return Error{kHandoverNotSaved};
  }
  Operation signer_operation(op::SettingsSigner{});
  std::shared_ptr<RuntimeState> for_signer = runtime;
  // The receiver cannot apply the record without this computer's key, so a key that cannot be
  // loaded fails the call; the file stays written and the account stays marked elsewhere.
  CommandAnswer signer = co_await run_window_operation(std::move(signer_operation), std::move(for_signer));
  if (!signer.ok()) co_return signer.error();
  const json::Value* location = handed->find("location");
  const json::Value* public_key = signer->find("public_key");
  co_return json::Value::object({{"saved", json::Value::string(utf8_lossy(path.string()))},
                                 {"location", location != nullptr ? *location : json::Value::null()},
                                 {"public_key", public_key != nullptr ? *public_key : json::Value::null()}});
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
    {"given_accounts", kOp, nullptr, nullptr, given_accounts},
    {"open_handover", CommandKind::task, nullptr, nullptr, nullptr, nullptr, open_handover},
    {"receive_handover", kOp, nullptr, nullptr, receive_handover},
    {"hand_over_account", CommandKind::task, nullptr, nullptr, nullptr, nullptr, hand_over_account},
};

}  // namespace

std::span<const CommandRow> handover_command_rows() { return kRows; }

std::string handover_file_name(std::string_view name) {
  std::string stem;
  size_t characters = 0;
  for (size_t at = 0; at < name.size() && characters < 40; ++characters) {
    const unsigned char lead = static_cast<unsigned char>(name[at]);
    // One character: its whole UTF-8 sequence (a byte that begins none counts alone).
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    length = std::min(length, name.size() - at);
    const bool kept = length == 1 && ((lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z') ||
                                      (lead >= '0' && lead <= '9'));
    stem += kept ? static_cast<char>(lead) : '-';
    at += length;
  }
  return stem + ".lanternwick-handover.json";
}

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
