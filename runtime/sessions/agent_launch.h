// The main launch: one agent session of a stored Claude Code or Codex account in a working
// folder, in a terminal window, handed to a caller that runs its script in place, or started as
// a dispatched child process. One pass checks the agent arguments, admits the launch, chooses the
// launch group, the agent program and the agent home, reserves the home, fills it, gives the
// agent its access (the account's own route or sign-in when isolated, the group's proxy route
// when managed), builds the environment and the arguments, registers the launch, starts it, hands
// the reservation over and records the store event "launch".
// Every failure ends the pass with one message for the person; what earlier steps wrote stays in
// the home, except the reservation marker of a failed launch, which goes.
// Thread-safety: any thread; the pass blocks on files, the store and child processes, so the
// service runs it through the blocking bridge. It holds no lock across its steps: two launches
// into one home are kept apart by the reservation marker alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/agent_command_line.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

namespace launch_message {
inline constexpr char kAgentArguments[] =
    "Agent arguments are at most 16 plain values of up to 1024 characters each.";
inline constexpr char kNoProgram[] = "Provider CLI not found. Install the official CLI and retry.";
inline constexpr char kExpired[] = "Credential expired; reauthenticate this account";
inline constexpr char kSelectFirst[] = "Select this account before launching managed mode.";
}  // namespace launch_message

// The running proxy as agents reach it: "127.0.0.1:<port>" and its capability token.
struct ProxyBinding {
  std::string address;
  std::string token;
};

// A Brindlepost workflow hand-over that the launch continues.
struct LaunchHandover {
  std::string workflow_id;
  std::string handoff_id;
  std::string mcp_command;  // the key-vault tool's MCP server
  std::vector<std::string> mcp_args;
  std::optional<std::string> previous_agent;
};

// A dispatched session of the task board: a prompted, unattended run with no terminal.
struct DispatchLaunch {
  std::string program;  // the agent program; no search is made
  std::string workflow_id;
  std::string handoff_id;
  std::string request_id;
  PromptRecord prompt;  // its texts, MCP profile and whether it runs without permission prompts
  json::Value request;  // the board's request record
  int64_t deadline = 0;
  uint32_t time_limit_minutes = 0;
};

struct LaunchOptions {
  std::filesystem::path data_dir;
  AccountStore* store = nullptr;
  ProxyBinding proxy;
  std::string account_id;
  std::string mode;            // "managed" or "isolated"; the admission refuses anything else
  std::string working_folder;  // as the caller gave it
  std::optional<LaunchHandover> handover;
  std::vector<std::string> agent_args;
  bool in_place = false;   // no window: the caller runs the script itself
  bool by_caller = false;  // with in_place, the marker says the caller runs the session
  std::optional<DispatchLaunch> dispatch;
  bool headless = false;  // nobody watches this launch
  LaunchScope* scope = nullptr;  // the operation's launch scope; none outside one
  // The person's login-shell PATH for the script; none when unknown.
  std::function<std::optional<std::vector<std::string>>()> login_path;
  platform::EnvLookup env = platform::process_env;  // HOME, PATH, the terminal and the agents' folders
};

struct TerminalOutcome {
  std::optional<std::filesystem::path> script;  // present exactly for an in-place launch
  bool tools = false;                           // whether the `lanternwick` tool was found
};

struct DispatchedOutcome {
  bool tools = false;
  std::string launch_id;
  std::string account_id;
  int32_t pid = -1;  // leads the session's process group; the caller reaps it
};

using LaunchOutcome = std::variant<TerminalOutcome, DispatchedOutcome>;

// Succeeds for at most 16 arguments of at most 1024 bytes each, none holding a control
// character (U+0000 to U+001F, U+007F to U+009F); else kAgentArguments.
Status check_agent_arguments(const std::vector<std::string>& args);

// The whole launch. A refusal's message is the person's; its word is "launch_refused" for the
// launch's own refusals and the called service's otherwise.
Result<LaunchOutcome> launch_main(const LaunchOptions& options);

// The refusal a headless launch gets when a group's folder rule refused it: the rule's text, the
// account's label and the folder (under HOME written with "~"), within 290 bytes.
std::string detailed_group_refusal(std::string_view refusal, const std::optional<std::string>& account_label,
                                   std::string_view folder, const std::optional<std::string>& home);

}  // namespace lanternwick
