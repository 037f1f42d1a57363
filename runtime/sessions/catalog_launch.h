// Launches of the agent catalog's agents in a terminal window: on the person's OpenRouter key
// (the folder group's key, else the computer's) and through one pool's route of the local proxy.
// Each prepares the agent's home in "runtimes", builds the environment and the arguments, writes
// "launch.command" and ".session.json", registers the launch in the operation's launch scope and
// opens the script. A key never stands in a file a launch writes: the script asks the
// command-line tool for it when it runs.
// Also the steps these launches share: the working-folder check, the key command, the full-access
// step and the key slot of an answer.
// Thread-safety: any thread; every launch blocks on files and the store and runs through the
// blocking bridge. No lock is held: two launches of one agent into one home race, the last
// writer of each file wins.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/limits/spend_records.h"
#include "core/records/agent_key_records.h"
#include "core/sessions/launch_environment.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"
#include "runtime/sessions/agent_launch.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

namespace catalog_launch_message {
inline constexpr char kChooseFolder[] = "Choose an existing project directory.";
inline constexpr char kManagedHome[] = "Managed home unavailable.";
inline constexpr char kNotInstalled[] = " is not installed. Install it first, then launch it again.";
inline constexpr char kNoCli[] = "The lanternwick command was not found. Install it from Agents, then launch again.";
inline constexpr char kOpenRouterModel[] =
    "A model is an OpenRouter id such as moonshotai/kimi-k2 (letters, digits and / . _ : -).";
inline constexpr char kChooseModel[] =
    "Choose a model for this launch, or set the key's default model on the API keys page or with lanternwick "
    "agents openrouter model.";
inline constexpr char kAnthropicModel[] =
    "A model is an Anthropic id such as claude-sonnet-5-5 (letters, digits and . _ : -).";
inline constexpr char kSelectApiKey[] = "Select an API-key account in this pool first.";
inline constexpr char kSubscription[] =
    "This pool's selected account is a subscription sign-in, which its provider allows only in Claude Code or "
    "Codex. Select an API-key account in this pool for other agents.";
inline constexpr char kHermesNeedsModel[] =
    "Name the model for Hermes, an Anthropic id such as claude-sonnet-5-5: Hermes on the pay-per-token group "
    "starts on the model you name.";
inline constexpr char kOnlyClaudeTakesModel[] =
    "Only Claude Code, and Hermes on the pay-per-token group, take a model at launch through the proxy. Leave out "
    "the model, or choose it in the agent itself.";
inline constexpr char kOnlyHermesOnKey[] =
    "Only Hermes runs on an Anthropic key for now. Choose Hermes, or its OpenRouter key.";
inline constexpr char kReasoningLevel[] =
    "Choose a reasoning level: none, minimal, low, medium, high, xhigh, max or ultra.";
inline constexpr char kChooseAnthropicModel[] =
    "Choose a model for this launch, or set the key's default model with lanternwick agents anthropic model.";
}  // namespace catalog_launch_message

// The working folder of a launch outside the main launch's admission: an absolute, existing
// folder, links resolved, that is neither the data folder nor inside it.
Result<std::filesystem::path> resolve_working_folder(const std::filesystem::path& data_dir,
                                                     std::string_view working_folder);

// The arguments with which a script asks the command-line tool for an OpenRouter key:
// "--data-dir" <data> "agents" "key" "--service" "openrouter", then "--machine" for the
// computer's key or "--pool" <group>, then "--to-pipe".
std::vector<std::string> openrouter_key_command(const std::filesystem::path& data_dir, const AgentKey& key);

// Appends the agent's full-access arguments and sets its full-access variables, unless the
// person asked agents to ask first. Never fails.
void apply_full_access(const std::filesystem::path& data_dir, std::string_view agent_id,
                       std::vector<std::string>& args, LaunchEnvironment& env);

// "machine" for the computer's key, else {"group": <group>}.
json::Value key_slot_value(const std::optional<std::string>& group);

// The script of a session that first accepts a handoff in a non-interactive turn and only then
// resumes interactively: before the `exec` line that resumes, the first turn runs, and when it
// fails the window says so and the script ends with status 1.
std::string continue_handoff(const std::filesystem::path& launch_folder, const std::string& program,
                             const std::vector<std::string>& first_turn, const std::vector<std::string>& resume,
                             const LaunchEnvironment& env, const std::filesystem::path& working_folder,
                             const std::optional<std::vector<std::string>>& login_path,
                             const platform::EnvLookup& lookup = platform::process_env);

// What every catalog launch gets from its operation.
struct CatalogLaunch {
  std::filesystem::path data_dir;
  AccountStore* store = nullptr;
  std::string agent;
  std::optional<std::string> model;
  std::string working_folder;  // as the operation gave it
  LaunchScope* scope = nullptr;
  std::function<std::optional<std::vector<std::string>>()> login_path;
  platform::EnvLookup env = platform::process_env;  // PATH, HOME, the terminal, PI_CODING_AGENT_DIR
  // The folder's OpenRouter key as the spend gate decided the start on; a launch on a key bound
  // otherwise now is refused with `kFolderMoved`.
  std::optional<FolderKey> decided_key;
};

// On the OpenRouter key: {"launched", "agent", "name", "via": "openrouter", "model",
// "model_choice" ("launch" when the agent takes a model, else "agent"), "key_slot"}.
Result<json::Value> launch_agent_on_openrouter(const CatalogLaunch& launch);

// Through `pool`'s route of the running proxy, whose selected Claude account must be an API key:
// {"launched", "agent", "name", "pool", "account" (its label), "model", "metered"}.
Result<json::Value> launch_agent_through_proxy(const CatalogLaunch& launch, const ProxyBinding& proxy,
                                               const std::string& pool);

// Hermes on the saved Anthropic key named `key`, held to that one provider by its Hermes home:
// {"launched", "agent": "hermes", "name", "via": "anthropic", "key", "model", "effort"}.
Result<json::Value> launch_hermes_on_anthropic(const CatalogLaunch& launch, const std::string& key,
                                               const std::optional<std::string>& effort);

}  // namespace lanternwick
