// Kimi Code sessions on a stored account: `kimi_launch` opens the Kimi Code tool in a terminal, in
// the person's project folder, with KIMI_CODE_HOME on the account's home; the hand-over launch
// first adds the workflow's MCP server to the account's "mcp.json" and runs the hand-over's first
// turn before the session goes on. One session per account: each launch reserves the account's
// launch folder ("kimi/sessions/<id>"), which holds the script, the markers and ".session.json".
// Thread-safety: no state; any thread. Blocks on the file system; the executor runs it through the
// blocking bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/kimi/kimi_homes.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

struct KimiLaunchContext {
  std::filesystem::path data_folder;
  AccountStore* store = nullptr;
  KimiSettings settings;
  platform::EnvLookup env = platform::process_env;  // PATH for "kimi", LANTERNWICK_TERMINAL
  std::function<std::optional<std::vector<std::string>>()> login_path;  // none known when unset
  LaunchScope* scope = nullptr;  // the operation's launch scope, when it runs in one
};

// {"launched": true, "account": the label}.
Result<json::Value> kimi_launch(const KimiLaunchContext& context, const std::string& id,
                                const std::string& working_directory);

// The checks of a launch on account `id` before anything is written: Kimi Code installed, the
// account here and signed in, its home and launch folder usable, the project folder outside the
// data folder.
Status kimi_account_home(const KimiLaunchContext& context, const std::string& id, const std::string& working_directory);

struct KimiHandOver {
  std::string workflow_id;
  std::string hand_over_id;
  std::optional<std::string> previous_agent;
  std::string mcp_command;
  std::vector<std::string> mcp_args;
};

// {"launched": true, "account": the label, "script": the script's path}. With `hosted` the caller
// runs the script itself; otherwise a terminal does. The reservation is handed over to the caller
// when `by_caller`.
Result<json::Value> kimi_launch_command(const KimiLaunchContext& context, const std::string& id,
                                        const std::string& working_directory, const KimiHandOver& hand_over,
                                        bool hosted, bool by_caller);

}  // namespace lanternwick
