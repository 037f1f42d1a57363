// The environment an agent session starts with: the variables a launch sets, the variables removed
// before every agent starts, the first lines of every launch and resume script, and the folders
// its PATH gets.
// Every value a script writes goes through `shell_quote` (base/text.h): single quotes, an inner
// quote written as '\''; nothing else is escaped.
// Thread-safety: pure functions and a plain value type; any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The variables removed before every agent starts, in the order of the script's `unset` line:
// the agents' keys, tokens, base URLs and headers, the cloud switches, the agents' home
// variables and this program's own session, launch and dispatch variables.
inline constexpr std::array<const char*, 28> kLaunchScrubList = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS",
    "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_FOUNDRY_API_KEY", "ANTHROPIC_FOUNDRY_BASE_URL", "ANTHROPIC_FOUNDRY_RESOURCE", "OPENAI_API_KEY",
    "OPENAI_BASE_URL", "CODEX_API_KEY", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_CONFIG_PATH",
    "CLAUDE_SECURESTORAGE_CONFIG_DIR", "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB", "LANTERNWICK_LOCAL_TOKEN",
    "LANTERNWICK_SESSION", "LANTERNWICK_CLAUDE_SOURCE_DIR", "LANTERNWICK_CONTEXT", "LANTERNWICK_LAUNCH_ID",
    "ORVANE_DISPATCH_WORKFLOW", "ORVANE_DISPATCH_HANDOFF", "ORVANE_DISPATCH_REQUEST", "ORVANE_DISPATCH_ID"};

// True when `name` is on the scrub list.
bool is_scrubbed_launch_variable(std::string_view name);

// The variables a launch sets, one value per name, in ascending byte order of the name (the
// order scripts write them in). Names are fixed upper-case words; values are any text.
class LaunchEnvironment {
 public:
  // Replaces the value of a name already present.
  void set(std::string name, std::string value);
  const std::map<std::string, std::string>& entries() const { return entries_; }
  std::optional<std::string> find(const std::string& name) const;

 private:
  std::map<std::string, std::string> entries_;
};

// A map made of its first two entries; of two with the same name the second stays.
LaunchEnvironment set_launch_env(std::pair<std::string, std::string> first, std::pair<std::string, std::string> second);

// "#!/bin/sh", "set +x" (no value is ever traced) and the `unset` line of the scrub list, each
// ending in a line feed.
std::string render_script_head();

// One "export NAME='value'" line per entry, in map order.
std::string render_env_exports(const LaunchEnvironment& env);

// The entries joined with ":"; "path_entry_colon" when an entry holds ":".
Result<std::string> join_path_list(const std::vector<std::string>& entries);

// The folders of an agent's PATH joined with ":": the program's folder, the person's login-shell
// PATH (`login_path`, none when unknown), this process's PATH, "$HOME/.local/bin" and the fixed
// program folders "/opt/homebrew/bin" and "/usr/local/bin"; empty entries dropped, each folder
// once (compared component by component), first place kept. Empty when an entry holds ":".
std::string launch_path_entries(std::string_view program, const std::optional<std::vector<std::string>>& login_path,
                                const platform::EnvLookup& env = platform::process_env);

// The script's PATH line: the program's folder first, then the PATH the script inherited, then the
// other folders of `launch_path_entries`; ends in a line feed.
std::string render_path_export(std::string_view program, const std::optional<std::vector<std::string>>& login_path,
                               const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
