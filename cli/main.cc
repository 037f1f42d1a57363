// The `lanternwick` command-line tool: a client of the account service's control channel, and
// with `serve` the account service itself in the foreground.
//
//   lanternwick [--data-dir DIR] [--json] [--reveal-isolated] COMMAND
//     serve                 run the account service as the store's owner until SIGTERM or SIGINT
//     op JSON | op -        run one operation (JSON text, or read from standard input)
//     status                the status answer
//     capacity              how full this computer is, with the board's room here and on overflow
//                           machines (the capacity operation, read only)
//     project list          the groups with their repository roots, accounts and shared accounts
//                           (from the snapshot operation)
//     vault use file|native choose where sign-in secrets live
//     watchdog --once       one watchdog check of the store's owner (what the watchdog job runs)
//     accounts add --provider claude|codex --kind api-key|setup-token|oauth --label=L --pool P
//                  --secret-stdin
//                           add an account whose secret is read from standard input (add)
//     accounts surrender ID [--undo] [--sender-key K]
//                           give an own account up to the machine that calls it back, or take it up
//                           again (surrender_account); with K, a seat K delegated here, which only
//                           ssh-serve serves (surrender_delegated)
//     agents list           the agent catalog (the agent_catalog operation)
//     agents connect AGENT --pool P
//                           how to connect an agent to Lanternwick (the agent_connect operation)
//     agents anthropic set NAME --key-stdin [--model M]
//                           save an Anthropic API key, read from standard input, under NAME
//     agents anthropic key NAME --to-pipe
//                           print that key and a line feed into a pipe (never onto a terminal)
//     agents key            the agents' key of the local proxy (the agent_key operation)
//     agents key --service S (--machine | --pool P) --to-pipe
//                           a saved API key and a line feed, never on a terminal (agent_key_value)
//     agents openrouter set --key-stdin [--pool P] [--model M]
//                           save an OpenRouter key read from standard input (agent_key_set)
//     shell env --shell S --dir F
//                           the terminal folder map's line for folder F (what the hook exports)
//     shell off             take the terminal hook out and keep it out (installed copy only)
//     shell init SHELL      the terminal hook's script for zsh, bash, fish or pwsh, for this tool and
//                           data folder, to load by hand: eval "$(lanternwick shell init bash)"
//     mcp [--read-only]     the MCP server of a launched agent, on standard input and output
//     session-open --launch-id L --program P
//                           attach to launch L's session as a viewer, starting its host with program P
//                           when it has none (what the attach script runs)
//     attach L [--target T] attach to launch L's hosted session as a viewer, never starting a host
//                           (what a session row's attach script runs)
//     session-host --launch-id L --program P --rows R --cols C
//                           host launch L's session: P in a terminal of its own, served to viewers
//     sessions end L        end launch L's hosted session here (the session_end operation)
//     dispatch stop --launch-id L [--if-gone] [--target M]
//                           stop the board run of launch L (on machine M over ssh when this computer has
//                           no record of it), or only clear it once it no longer runs (dispatch_stop)
//     sessions --rows [--everywhere]
//                           the sessions list here (session_rows), or with the other machines' rows
//                           asked over ssh (session_rows_everywhere)
//     ssh-serve --sender-key K --pool P
//                           the restricted entry another machine's authorized_keys line forces: serves
//                           the seat command in SSH_ORIGINAL_COMMAND for sender K and group P, once
//                           its sender's proof holds (accounts add --delegated, lease, surrender,
//                           remove; accounts lend --provider P --lease-hours H [--organization O] and
//                           accounts lend-return ID --secret-stdin), and the reads a sender makes
//                           before it delegates: machines prove, project list and org list, of group P
//     settings signer       this computer's settings signing key (the settings_signer operation)
//     settings import FILE [--signer K] [--apply] [--clone] [--under DIR]...
//                           preview a settings file (FILE may be /dev/stdin), or apply it when it is
//                           signed by K (when named); --clone clones missing GitHub repositories under
//                           the first --under folder (the settings_import operation)
//     feed set [--pool P --on B --priority N ...] [--borrower-add K ...]
//                           change the feed's settings, the machine feed's included (the feed operation)
//     inbox set --origin O --client-id C
//                           save the account inbox, its secret read from standard input (inbox_set)
//     inbox remove          forget the account inbox (inbox_remove)
//     onboard --status [--folder F] [--host claude|codex]
//                           what is still to be done before Lanternwick works here, step by step
//     forecast              the usage forecast of the accounts and groups (the forecast operation)
//     analytics [--enabled true|false]
//                           whether usage analytics are sent, or switch them (the analytics operation)
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/command_table.h"
#include "core/files/data_folder.h"
#include "core/log/event_log.h"

namespace lanternwick {
namespace {

void start_event_log() {
  if (auto settings = event_log_settings()) install_event_log(std::move(*settings));
}

Result<std::filesystem::path> data_folder(const std::string& given) {
  if (given.empty()) return default_data_dir();
  LW_RETURN_IF_ERROR(check_data_dir_path(given));
  return std::filesystem::path(given);
}

int run(int argc, char** argv) {
  CLI::App app{"Lanternwick: accounts and sign-ins of AI coding agents.", "lanternwick"};
  std::string data_dir_text;
  bool json_output = false, reveal = false;
  app.add_option("--data-dir", data_dir_text, "Absolute path of the data folder");
  app.add_flag("--json", json_output, "Answer as JSON, refusals as {\"ok\":false,\"error\":...}");
  app.add_flag("--reveal-isolated", reveal, "Show the names of isolated organizations");
  app.fallthrough();  // the global options may also follow the command (set before the commands)
  CommandTable table;
  add_service_commands(app, table);
  add_account_commands(app, table);
  add_agent_commands(app, table);
  add_session_commands(app, table);
  add_setting_commands(app, table);
  app.require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError&) {
    return Output{json_output}.refuse(kInvalidArguments);
  }
  const Command* command = table.chosen();
  Invocation in{.out = Output{json_output}, .reveal = reveal, .argc = argc, .argv = argv};
  if (command == nullptr) return in.out.refuse(kInvalidArguments);
  if (command->needs == Needs::nothing) return command->run(in);
  auto dir = data_folder(data_dir_text);
  if (!dir.ok()) return in.out.refuse(dir.message());
  in.dir = std::move(*dir);
  if (command->needs == Needs::log) start_event_log();
  return command->run(in);
}

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) { return lanternwick::run(argc, argv); }
