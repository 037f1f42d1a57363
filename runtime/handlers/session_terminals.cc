#include "runtime/handlers/session_terminals.h"

#include "base/identifiers.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/programs/program_lookup.h"
#include "core/programs/remote_command.h"
#include "core/sessions/launch_script.h"
#include "core/sessions/session_scripts.h"
#include "platform/files.h"
#include "runtime/sessions/session_end.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

json::Value opened_answer(const std::string& opened, const std::optional<std::string>& target) {
  return json::Value::object({{"opened", json::Value::string(opened)},
                              {"target", target ? json::Value::string(*target) : json::Value()}});
}

// Writes the script as the open folder's "launch.command" and opens it in a terminal window.
Status open_in_terminal(const fs::path& data_dir, const std::string& script, const platform::EnvLookup& env) {
  const fs::path open = data_dir / "open";
  if (!ensure_private_dir(open.string()).ok()) return Error{session_terminal_message::kNoTool};
  return open_launch_script(open, script, env);
}

}  // namespace

Result<json::Value> session_attach_answer(const fs::path& data_dir, const std::string& launch_id,
                                          const std::optional<std::string>& target, const platform::EnvLookup& env) {
  if (!valid_short_id(launch_id)) return Error{session_end_message::kNoLaunch};
  if (target) {
    if (std::optional<std::string> refused = check_machine_name(*target)) return Error{std::move(*refused)};
  }
  const std::optional<fs::path> tool = locate_cli_binary(env);
  if (!tool) return Error{session_terminal_message::kNoTool};
  const std::string script =
      session_attach_script(utf8_lossy(tool->string()), utf8_lossy(data_dir.string()), launch_id, target);
  LW_RETURN_IF_ERROR(open_in_terminal(data_dir, script, env));
  return opened_answer(launch_id, target);
}

Result<json::Value> session_terminal_answer(const fs::path& data_dir, const std::string& folder,
                                            const std::optional<std::string>& target, const platform::EnvLookup& env) {
  if (target) {
    if (std::optional<std::string> refused = check_machine_name(*target)) return Error{std::move(*refused)};
  } else {
    platform::OsResult<platform::FileStatus> facts = platform::file_status(folder);
    if (!facts.ok() || !facts->is_directory()) return Error{session_script_message::kFolderUnknown};
  }
  LW_ASSIGN_OR_RETURN(std::string script, open_terminal_in_folder(folder, target));
  LW_RETURN_IF_ERROR(open_in_terminal(data_dir, script, env));
  return opened_answer(folder, target);
}

}  // namespace lanternwick
