// The shell script an agent session or a sign-in runs in its launch folder, "launch.command":
// it starts from the scrubbed environment, sets the launch's variables, records its own pid in
// ".session-pid", gives up the reservation marker and replaces itself by the agent program (a
// sign-in waits for its program instead and leaves ".completed" after a success). Also writing the
// script as the folder's private, executable "launch.command" and opening it in a terminal window.
// Every value the script holds goes through `shell_quote`; paths become text with bytes that are
// not UTF-8 replaced.
// Thread-safety: no state; any thread. `launch_command_path` and `open_launch_script` block on the
// file system and run through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sessions/launch_environment.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace launch_script_message {
inline constexpr char kKeyUnreadable[] =
    "Lanternwick could not read the OpenRouter key. Check it on the API keys page, then launch again.";
}  // namespace launch_script_message

// A variable the script fills from a program's output when it runs, so that the value (an API
// key) never stands in the script file.
struct KeyCommand {
  std::string variable;
  std::string program;
  std::vector<std::string> args;
};

struct LaunchScript {
  std::filesystem::path folder;  // the launch folder: holds the script and the markers
  std::string program;           // the agent's or the sign-in's program
  std::vector<std::string> args;
  LaunchEnvironment env;
  std::optional<KeyCommand> key_command;
  bool sign_in = false;
  std::filesystem::path work_folder;  // where the agent runs; unused by a sign-in
  std::optional<std::vector<std::string>> login_path;  // the person's login-shell PATH, when known
};

// The script's text: the script head, the PATH line, the exports, the key command, the marker
// lines run in the launch folder, then `exec` of the program in the work folder, or for a sign-in
// the program followed by the lines that keep its status and mark a success. Every line ends in
// a line feed. `env` is the environment PATH is taken from.
std::string render_launch_script(const LaunchScript& script, const platform::EnvLookup& env = platform::process_env);

// Writes `text` as the folder's "launch.command" with `write_private_script` (replacing an old one
// at once, executable by its owner alone). The script's path, or that write's error.
Result<std::filesystem::path> launch_command_path(const std::filesystem::path& folder, std::string_view text);

// `launch_command_path`, then `open_terminal` on the script (`env` as there). The first error.
Status open_launch_script(const std::filesystem::path& folder, std::string_view text,
                          const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
