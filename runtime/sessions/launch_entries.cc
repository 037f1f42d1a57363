#include "runtime/sessions/launch_entries.h"

#include <algorithm>

namespace lanternwick {
namespace {

LaunchOptions options_for(const LaunchTarget& target) {
  LaunchOptions options;
  options.data_dir = target.data_dir;
  options.store = target.store;
  options.proxy = target.proxy;
  options.account_id = target.account_id;
  options.mode = target.mode;
  options.working_folder = target.working_folder;
  options.scope = target.scope;
  options.login_path = target.login_path;
  options.env = target.env;
  return options;
}

// A launch without a dispatch record always ends in a terminal outcome.
Result<TerminalLaunch> terminal_result(Result<LaunchOutcome> outcome) {
  if (!outcome.ok()) return outcome.error();
  const TerminalOutcome& terminal = std::get<TerminalOutcome>(*outcome);
  return TerminalLaunch{terminal.tools, terminal.script};
}

}  // namespace

Result<TerminalLaunch> launch_in_terminal(const LaunchTarget& target, std::optional<LaunchHandover> handover,
                                          std::vector<std::string> agent_args, bool in_place, bool headless) {
  LaunchOptions options = options_for(target);
  options.handover = std::move(handover);
  options.agent_args = std::move(agent_args);
  options.in_place = in_place;
  options.by_caller = in_place;
  options.headless = headless;
  return terminal_result(launch_main(options));
}

Result<bool> launch_plain(const LaunchTarget& target) {
  LW_ASSIGN_OR_RETURN(const TerminalLaunch launched, launch_in_terminal(target, std::nullopt, {}, false, false));
  return launched.tools;
}

Result<bool> launch_plain_named(const LaunchTarget& target, LaunchHandover handover) {
  LW_ASSIGN_OR_RETURN(const TerminalLaunch launched,
                      launch_in_terminal(target, std::move(handover), {}, false, false));
  return launched.tools;
}

Result<TerminalLaunch> launch_variant(const LaunchTarget& target, std::vector<std::string> agent_args, bool headless) {
  return launch_in_terminal(target, std::nullopt, std::move(agent_args), true, headless);
}

Result<TerminalLaunch> launch_session(const LaunchTarget& target, LaunchHandover handover, bool by_caller) {
  LaunchOptions options = options_for(target);
  options.handover = std::move(handover);
  options.in_place = true;
  options.by_caller = by_caller;
  return terminal_result(launch_main(options));
}

bool valid_dispatch_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace lanternwick
