#include "core/remote/recalled_account.h"

#include <vector>

#include "base/json/json_reader.h"
#include "core/accounts/account_edits.h"

namespace lanternwick {
namespace {

Result<std::string> run_there(const std::string& machine, const RemoteTool& tool,
                              const std::vector<std::string>& args, const SshRunner& runner) {
  return runner(ssh_args(machine, remote_command_line(tool, args)), std::nullopt);
}

// Nothing when the removal answered done; else its error: the other machine's, the run's own
// failure text when it carries no reply line (it may be empty), or "ssh failed." for an answer
// that is neither JSON nor a reply line.
std::optional<std::string> removal_error(const Result<std::string>& ran) {
  if (!ran.ok()) return parse_remote_reply_line(ran.message()).value_or(ran.message());
  auto value = json::read_strict(*ran);
  if (!value.ok()) return parse_remote_reply_line(*ran).value_or(kRemovalUnanswered);
  const json::Value* ok = value->is_object() ? value->find("ok") : nullptr;
  if (ok && ok->is_bool() && !ok->as_bool()) return parse_remote_reply_line(*ran).value_or(kRemovalUnanswered);
  return std::nullopt;
}

bool lists_no(const Result<std::string>& listed, const std::string& account_id) {
  if (!listed.ok()) return false;
  auto value = json::read_strict(*listed);
  if (!value.ok() || !value->is_object()) return false;
  const json::Value* accounts = value->find("accounts");
  if (!accounts || !accounts->is_array()) return false;
  for (const json::Value& a : accounts->items()) {
    const json::Value* id = a.is_object() ? a.find("id") : nullptr;
    if (id && id->is_string() && id->as_string() == account_id) return false;
  }
  return true;
}

}  // namespace

json::Value remove_recalled_account(const std::string& machine, const std::string& account_id,
                                    const std::optional<std::string>& sender_key, const RemoteTool& tool,
                                    const SshRunner& runner) {
  std::vector<std::string> removal{"--json", "accounts", "remove", account_id};
  if (sender_key) removal.insert(removal.end(), {"--sender-key", *sender_key});
  const std::optional<std::string> error = removal_error(run_there(machine, tool, removal, runner));
  const bool proved = !error && lists_no(run_there(machine, tool, {"--json", "accounts", "list"}, runner), account_id);
  json::Value::Members members{{"proved", json::Value::boolean(proved)}, {"recalled", json::Value::boolean(true)}};
  if (error) members.push_back({"remove_error", json::Value::string(*error)});
  members.push_back({"removed_there", json::Value::boolean(!error)});
  members.push_back({"target", json::Value::string(machine)});
  return json::Value::object(std::move(members));
}

Status run_surrender_on_machine(AccountStore& store, const std::string& account_id, const std::string& machine,
                                const std::string& remote_id, const std::optional<std::string>& sender_key,
                                const RemoteTool& tool, const SshRunner& runner, int64_t now) {
  LW_RETURN_IF_ERROR(set_account_elsewhere(store, account_id, true, now, machine));
  std::vector<std::string> undo{"--json", "accounts", "surrender", remote_id, "--undo"};
  if (sender_key) undo.insert(undo.end(), {"--sender-key", *sender_key});
  (void)run_there(machine, tool, undo, runner);
  return {};
}

}  // namespace lanternwick
