// Workflow continuations on the person's OpenRouter key: OpenCode and Hermes take over a
// Brindlepost workflow in its folder, with the hand-over prompt as their first prompt and the
// key-vault tool as their MCP server. Each workflow has its own folder in "runtimes/opencode-continue"
// or "runtimes/hermes-continue"; a week-old folder whose session has ended is pruned. The key never
// stands in a file: the script asks the command-line tool for it when it runs.
// Thread-safety: any thread; every call blocks on files, the store and (for Hermes's model) the
// `hermes` program, and runs through the blocking bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/sessions/agent_command_line.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

namespace continuation_message {
inline constexpr char kNotWorkflowId[] = "Not a workflow id: it looks like wf_ and 16 hex digits.";
}  // namespace continuation_message

// What a `continue` hands a continuation: the workflow's hand-over and the key-vault tool's MCP
// server command.
struct ContinuationRequest {
  HandOver hand_over;  // its workflow id names the workflow
  std::string mcp_program;
  std::vector<std::string> mcp_args;
};

// What the operation does with the written script: open it in a terminal, or nothing when the
// continuation runs in place.
using TerminalStep = std::function<Status(const std::filesystem::path& script)>;

struct ContinuationTarget {
  std::filesystem::path data_dir;
  AccountStore* store = nullptr;
  std::string working_folder;
  ContinuationRequest request;
  TerminalStep terminal;
  LaunchScope* scope = nullptr;
  std::function<std::optional<std::vector<std::string>>()> login_path;  // none known when unset
  platform::EnvLookup env = platform::process_env;
};

// Removes the workflow folders of `folder` older than seven days whose session has ended. A folder
// is moved aside before it goes and checked again there, so a session that starts in it meanwhile
// keeps it (it is moved back), and so does one whose removal fails part-way, for the next prune;
// links inside are removed, never followed. Ages and the sessions' markers are judged at `clock`'s
// time. Never fails.
void prune_workflow_folders(const std::filesystem::path& folder, const Clock& clock);

// The key-vault tool's command as Hermes's configuration writes a text: in double quotes, '"' and
// '\' escaped, every character outside U+0020..U+007E as \uXXXX or \UXXXXXXXX.
std::string hermes_config_quote(std::string_view text);

// OpenCode on the key's default model: {"launched", "agent": "opencode", "via": "openrouter",
// "model", "model_from": "key", "script", "key_slot"}.
Result<json::Value> continue_with_opencode(const ContinuationTarget& target);

// Hermes on the offered model (Hermes's own, when its provider is OpenRouter), else the key's:
// the script and {"launched", "agent": "hermes", "via", "model", "model_from", "script", "key_slot"}.
Result<std::pair<std::filesystem::path, json::Value>> continue_with_hermes(const ContinuationTarget& target,
                                                                           const std::filesystem::path& hermes,
                                                                           const std::filesystem::path& cli,
                                                                           const std::optional<std::string>& model);

// The model Hermes is set to when its provider is "openrouter" and the model is an OpenRouter id;
// none otherwise, also when Hermes is missing or does not answer within `limit`.
std::optional<std::string> hermes_openrouter_model(const platform::EnvLookup& env = platform::process_env,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(5));

// The checks of a Hermes continuation: Hermes ready, the computer's OpenRouter key, and a model
// from Hermes (`model`) or the key.
Status check_hermes_continuation(const AccountStore& store, const std::optional<std::string>& model);

// `check_hermes_continuation`, then `continue_with_hermes` and the terminal step on its script.
Result<json::Value> launch_hermes_on_openrouter(const ContinuationTarget& target, const std::optional<std::string>& model);

}  // namespace lanternwick
