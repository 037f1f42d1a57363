// The entries through which operations start a main launch: four small wrappers that fix the
// options an operation does not carry itself and keep of the outcome what its answer needs, and
// the rule for a dispatch id. Dispatch calls `launch_main` itself, with options of its own.
// Thread-safety: any thread; each wrapper blocks as `launch_main` does and runs through the
// blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/sessions/agent_launch.h"

namespace lanternwick {

// What every wrapper passes to the launch unchanged.
struct LaunchTarget {
  std::filesystem::path data_dir;
  AccountStore* store = nullptr;
  ProxyBinding proxy;
  std::string account_id;
  std::string mode;
  std::string working_folder;
  LaunchScope* scope = nullptr;
  std::function<std::optional<std::vector<std::string>>()> login_path;
  platform::EnvLookup env = platform::process_env;
};

// A launch in a terminal or in place: the tools flag and, for an in-place launch, its script.
struct TerminalLaunch {
  bool tools = false;
  std::optional<std::filesystem::path> script;
};

// The common body of the terminal and variant wrappers: by_caller equals in_place, no dispatch.
Result<TerminalLaunch> launch_in_terminal(const LaunchTarget& target, std::optional<LaunchHandover> handover,
                                          std::vector<std::string> agent_args, bool in_place, bool headless);

// In a new terminal window, without and with a workflow hand-over.
Result<bool> launch_plain(const LaunchTarget& target);
Result<bool> launch_plain_named(const LaunchTarget& target, LaunchHandover handover);

// In place, run by the caller: with the person's arguments, and with a hand-over (`by_caller`
// false leaves the marker handed to a terminal).
Result<TerminalLaunch> launch_variant(const LaunchTarget& target, std::vector<std::string> agent_args, bool headless);
Result<TerminalLaunch> launch_session(const LaunchTarget& target, LaunchHandover handover, bool by_caller);

// 1 to 64 bytes, each an ASCII letter or digit, '-', '.' or '_'.
bool valid_dispatch_id(std::string_view text);

}  // namespace lanternwick
