// The tool's commands as one table: each group of commands declares its CLI11 subcommands on the
// tool's app and adds, for each, the function that runs it once it is the one given. The table
// picks the deepest command the words named. Used on the tool's main thread only.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

inline constexpr char kInvalidArguments[] = "Invalid arguments. Run lanternwick --help.";

struct TextForm;

// How an answer reaches the person: with `json`, as the operation's JSON and refusals as
// {"ok":false,"error":...}; without, in the person's form (`form`, or the answer laid out whole)
// and refusals on standard error, each followed, on a terminal, by the commands it names by the
// tool's bare name as `tool` runs them (cli/runnable_lines).
struct Output {
  bool json = false;
  // The tool as the person types it for the data folder (`tool_words`); empty until the folder
  // is known, and for an answer to another machine.
  std::string tool;

  int value(const json::Value& value, const TextForm* form = nullptr) const;
  int refuse(const std::string& message) const;
};

// What a command runs with once the words were read.
struct Invocation {
  std::filesystem::path dir;  // the data folder (empty for a command that needs none)
  Output out;
  bool reveal = false;  // --reveal-isolated
  const CLI::App* app = nullptr;  // the command given
  int argc = 0;
  char** argv = nullptr;
};

// The tool as a person types it for the data folder `dir`: this tool's own path ("lanternwick"
// when it cannot be read), with "--data-dir DIR" when `dir` is not the default folder, so that a
// command line the tool prints next runs this tool on the same folder when pasted, whether or not
// the tool is on PATH.
std::string tool_words(const std::filesystem::path& dir);

// What must be set up before a command runs.
enum class Needs {
  folder,   // the data folder, without the event log (a terminal's per-keystroke commands)
  log,      // the data folder and the event log
};

struct Command {
  CLI::App* app = nullptr;
  Needs needs = Needs::log;
  std::function<int(const Invocation&)> run;
};

class CommandTable {
 public:
  void add(CLI::App* app, std::function<int(const Invocation&)> run, Needs needs = Needs::log);
  // The deepest command of the table that the parse reached, or null.
  const Command* chosen() const;

 private:
  std::vector<Command> commands_;
};

// A usage error found after the parse: `detail` says what was wrong with the words of
// `in.app`. Begins with kInvalidArguments (with --json, is that sentence alone) and exits 2.
int usage_error(const Invocation& in, const std::string& detail);

// Each group adds its commands to `app` and `table`.
void add_service_commands(CLI::App& app, CommandTable& table);
void add_account_commands(CLI::App& app, CommandTable& table);
void add_agent_commands(CLI::App& app, CommandTable& table);
void add_shell_commands(CLI::App& app, CommandTable& table);
void add_session_commands(CLI::App& app, CommandTable& table);
void add_setting_commands(CLI::App& app, CommandTable& table);

}  // namespace lanternwick
