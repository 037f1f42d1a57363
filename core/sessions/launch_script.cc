#include "core/sessions/launch_script.h"

#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/terminal_opener.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// The shell records its own pid, which `exec` hands on to the agent, and gives up the marker.
constexpr char kMarkerLines[] =
    "(umask 077; printf '%s' \"$$\" > .session-pid)\n"
    "rm -f .launch-pending\n";

constexpr char kSignInTail[] =
    "result=$?\n"
    "if [ \"$result\" -eq 0 ]; then\n"
    "  (umask 077; printf 'complete' > .completed)\n"
    "fi\n"
    "exit \"$result\"\n";

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

std::string command_words(const std::string& program, const std::vector<std::string>& args) {
  std::string line = shell_quote(program);
  for (const std::string& arg : args) line += " " + shell_quote(arg);
  return line;
}

// Stops the script with the message when the key program fails or prints nothing.
std::string key_command_lines(const KeyCommand& key) {
  const std::string& name = key.variable;
  return name + "=\"$(" + command_words(key.program, key.args) + ")\" && [ -n \"$" + name +
         "\" ] || { printf '%s\\n' " + shell_quote(launch_script_message::kKeyUnreadable) + " >&2; exit 1; }\n" +
         "export " + name + "\n";
}

}  // namespace

std::string render_launch_script(const LaunchScript& script, const platform::EnvLookup& env) {
  std::string text = render_script_head();
  text += render_path_export(script.program, script.login_path, env);
  text += render_env_exports(script.env);
  if (script.key_command) text += key_command_lines(*script.key_command);
  text += "cd " + shell_quote(path_text(script.folder)) + " || exit 1\n";
  text += kMarkerLines;
  if (script.sign_in) {
    text += command_words(script.program, script.args) + "\n";
    text += kSignInTail;
  } else {
    text += "cd " + shell_quote(path_text(script.work_folder)) + " || exit 1\n";
    text += "exec " + command_words(script.program, script.args) + "\n";
  }
  return text;
}

Result<fs::path> launch_command_path(const fs::path& folder, std::string_view text) {
  const fs::path script = folder / "launch.command";
  LW_RETURN_IF_ERROR(write_private_script(script.string(), text));
  return script;
}

Status open_launch_script(const fs::path& folder, std::string_view text, const platform::EnvLookup& env) {
  LW_ASSIGN_OR_RETURN(fs::path script, launch_command_path(folder, text));
  return open_terminal(script, env);
}

}  // namespace lanternwick
