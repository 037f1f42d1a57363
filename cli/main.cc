// The `lanternwick` tool: a client of the account service's control channel, and with `serve`
// the account service itself in the foreground.
//
//   lanternwick [--data-dir DIR] [--json] [--reveal-isolated] COMMAND ...
//
// This file only joins the command groups (cli/*_commands.cc) into one table, reads the words and
// runs the command they name; `--help` lists every command, and README.md's tool section too.
// A usage error exits 2 (cli/usage_answers), a refusal 1, success 0; without --json an answer
// reads as text (cli/text_answers), with it as the operation's JSON.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto_start.h"
#include "cli/command_table.h"
#include "cli/group_words.h"
#include "cli/text_members.h"
#include "cli/usage_answers.h"
#include "core/files/data_folder.h"
#include "core/log/event_log.h"
#include "core/programs/program_lookup.h"
#include "platform/process_facts.h"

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

// What the tool's text shows whole whatever its shape: the tool's own path (as it runs and as the
// service names it), the data folder, and each folder the person named on the command line (a
// word, or an option's value after "=", that is the absolute path of an existing folder), each
// also as its canonical path.
std::vector<std::string> folders_to_show(const std::filesystem::path& dir, int argc, char** argv) {
  std::vector<std::filesystem::path> paths{dir};
  if (auto running = platform::running_executable()) paths.push_back(*running);
  if (auto tool = locate_cli_binary()) paths.push_back(*tool);
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (const size_t equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
      word.remove_prefix(equals + 1);
    }
    std::error_code ec;
    if (word.starts_with('/') && std::filesystem::is_directory(word, ec)) paths.emplace_back(word);
  }
  std::vector<std::string> shown;
  for (const auto& path : paths) {
    shown.push_back(path.string());
    std::error_code ec;
    if (auto canonical = std::filesystem::weakly_canonical(path, ec); !ec) shown.push_back(canonical.string());
  }
  return shown;
}

int run(int argc, char** argv) {
  start_crypto_library();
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
  add_shell_commands(app, table);
  add_session_commands(app, table);
  add_setting_commands(app, table);
  app.require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return answer_help_request(app, Output{json_output});
  } catch (const CLI::ParseError& error) {
    return answer_parse_error(app, error, Output{json_output});
  }
  const Command* command = table.chosen();
  Invocation in{.out = Output{json_output}, .reveal = reveal, .argc = argc, .argv = argv};
  if (command == nullptr) return usage_error(app, "Give a command.", in.out);
  in.app = command->app;
  auto dir = data_folder(data_dir_text);
  if (!dir.ok()) return in.out.refuse(dir.message());
  in.dir = std::move(*dir);
  if (command->app->get_name() != "ssh-serve") in.out.tool = tool_words(in.dir);
  set_shown_folders(folders_to_show(in.dir, argc, argv));
  if (command->needs == Needs::log) start_event_log();
  const int code = command->run(in);
  // A group's name given where its id belongs: the refusal stands, and the id to use follows it.
  // The restricted entry answers another machine, which learns nothing of the groups here.
  if (code == 1 && !in.out.json && command->app->get_name() != "ssh-serve") {
    if (const std::string line = group_name_line_of(in.dir, *command->app); !line.empty()) std::cerr << line << "\n";
  }
  return code;
}

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) { return lanternwick::run(argc, argv); }
