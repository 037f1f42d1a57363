// The terminal hook's commands: shell status, on and off, the same facts and switch as the
// window's terminal hook panel; env, the hook's question at every change of folder; and init, the
// hook script for a shell to load by hand. The switch needs no running service: like the window,
// the tool of an installed copy stores the person's choice and runs the installer itself; the
// organizations of the status come from the store's snapshot, asked of the running service.
// Runs on the tool's main thread.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/operation_calls.h"
#include "cli/text_answers.h"
#include "core/files/shell_map_file.h"
#include "core/shell/hook_panel.h"
#include "core/shell/hook_scripts.h"
#include "core/shell/hook_switch.h"
#include "platform/process_facts.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/operations/isolation_redaction.h"

namespace lanternwick {
namespace {

constexpr char kNoHookScript[] =
    "The terminal hook cannot name this tool or the data folder: their paths must be absolute and hold no "
    "control characters.";

bool holds_written_file(const json::Value& status) {
  for (const json::Value& file : items_of(value_at(status, "files"))) {
    const json::Value* state = value_at(file, "state");
    if (state != nullptr && state->is_string() && state->as_string() == "written") return true;
  }
  return false;
}

std::string hook_sentence(const json::Value& status) {
  const std::string hook = member_text_at(status, "hook");
  if (hook == "off") return "The terminal hook is off: terminals keep your own settings.";
  if (hook == "default_off") {
    return "The terminal hook waits until a folder of an organization's group is mapped for terminals.";
  }
  if (hook != "on" && hook != "default_on") return "The terminal hook's state could not be read.";
  if (!holds_written_file(status)) return "The terminal hook is on, but no start file holds it yet.";
  return "The terminal hook is on: terminals in the groups' folders work in their organization's context.";
}

// The command that switches the hook the other way, or why this tool cannot. `tool` is this very
// tool as a person types it again, with the data folder it was given.
std::string hook_next(const json::Value& status, const std::string& tool) {
  const json::Value* can_change = value_at(status, "can_change");
  if (can_change == nullptr || !can_change->is_bool() || !can_change->as_bool()) return kOnlyInstalledApp;
  const std::string hook = member_text_at(status, "hook");
  if (hook == "on" || hook == "default_on") return "turn off: " + tool + " shell off";
  return "turn on: " + tool + " shell on";
}

const TextForm kHookForm{
    .fields = {{"choice", "choice"},
               {"folder map", "map"},
               {"can change", "can_change"},
               {"organizations", "organizations"},
               {"codex organizations", "codex_organizations"},
               {"home", "home"}},
    .lists = {{.items = "files",
               .columns = {{"SHELL", "shell"}, {"START FILE", "path"}, {"STATE", "state"}},
               .empty = "No run of the hook's installer is recorded yet."},
              {.items = "unmapped",
               .columns = {{"ORGANIZATION", "organization"},
                           {"GROUP", "group"},
                           {"NO TERMINAL REACHES IT", "reason"},
                           {"HELD BY", "held_by"}},
               .empty = "Terminals reach every group of an organization."}},
    .sentence = hook_sentence};

// The hook's form, its next line naming the tool with the data folder `dir`.
TextForm hook_form(const std::filesystem::path& dir) {
  TextForm form = kHookForm;
  form.next = [tool = tool_words(dir)](const json::Value& status) { return hook_next(status, tool); };
  return form;
}

// The terminal hook's state as the window's panel reads it, with "can_change" saying whether this
// tool may switch it. The organizations come from the store's snapshot (none when it cannot be
// had). Without --reveal-isolated the snapshot hides the folders of isolated organizations'
// groups, so whether a terminal reaches such a group cannot be told: they are left out of
// "unmapped".
json::Value hook_status(const std::filesystem::path& dir, bool reveal) {
  Operation snapshot_request(op::Snapshot{});
  if (reveal) {
    op::Revealed revealed;
    revealed.inner = std::move(snapshot_request);
    snapshot_request = Operation(std::move(revealed));
  }
  std::optional<Snapshot> snapshot;
  if (Result<json::Value> answer = owner_or_here(dir, std::move(snapshot_request)); answer.ok()) {
    if (Result<Snapshot> read = snapshot_of_answer(*answer); read.ok()) snapshot = std::move(*read);
  }
  json::Value status = shell_hook_panel_status(dir, snapshot, installed_shell_hook_context(dir).has_value());
  if (reveal || !snapshot) return status;
  const std::vector<std::string> hidden = build_isolation_redactions(*snapshot).isolated_pools;
  std::vector<std::string> hidden_names;
  for (const Project& group : snapshot->projects) {
    if (std::find(hidden.begin(), hidden.end(), group.pool) != hidden.end()) hidden_names.push_back(group.name);
  }
  if (json::Value* unmapped = json::find_member(status, "unmapped"); unmapped != nullptr && unmapped->is_array()) {
    std::erase_if(unmapped->items(), [&](const json::Value& entry) {
      const json::Value* group = value_at(entry, "group");
      return group != nullptr && group->is_string() &&
             std::find(hidden_names.begin(), hidden_names.end(), group->as_string()) != hidden_names.end();
    });
  }
  return status;
}

// The person's switch of the terminal hook, from the tool of an installed copy, as the window's:
// the choice is stored, the installer puts the blocks in or takes them out, and the status after
// the run is the answer.
int switch_hook(const Invocation& in, bool on) {
  const std::optional<ShellHookContext> context = installed_shell_hook_context(in.dir);
  if (!context) return in.out.refuse(kOnlyInstalledApp);
  auto switched = switch_shell_hook(in.dir, *context, on);
  if (!switched.ok()) return in.out.refuse(switched.message());
  if (on && switched->run.no_hook) return in.out.refuse(kHookCannotNamePaths);
  const TextForm form = hook_form(in.dir);
  return in.out.value(hook_status(in.dir, in.reveal), &form);
}

// The hook runs this at every change of folder: one line "pool<TAB>context<TAB>claude home<TAB>codex
// home", or nothing and exit status 1 when no usable row of the map holds the folder.
int print_shell_env(const std::filesystem::path& dir, const std::string& folder, const Output& out) {
  const std::optional<std::string> line = shell_env_line(dir, folder);
  if (!line) return 1;
  if (!out.json) {
    std::cout << *line << "\n";
    return 0;
  }
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t tab = line->find('\t', start);
    fields.push_back(line->substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  const auto home = [](const std::string& text) { return text == "-" ? json::Value::null() : json::Value::string(text); };
  return out.value(json::Value::object({{"pool", json::Value::string(fields[0])},
                                        {"context", json::Value::string(fields[1])},
                                        {"claude", home(fields[2])},
                                        {"codex", home(fields[3])}}));
}

// The hook script the installer would place, printed for a shell to load by hand. It runs this
// very tool, as found from the running process, with this data folder.
int print_shell_init(const std::filesystem::path& dir, const std::string& shell_name, const Output& out) {
  std::optional<HookShell> shell = hook_shell_from_name(shell_name);
  std::optional<std::filesystem::path> cli = platform::running_executable();
  if (!shell || !cli) return out.refuse(kNoHookScript);
  std::optional<std::string> script = render_hook_script(*shell, cli->string(), dir.string());
  if (!script) return out.refuse(kNoHookScript);
  if (!out.json) {
    std::cout << *script;
    return 0;
  }
  json::Writer w;
  w.begin_object().key("shell").string(shell_name).key("script").string(*script).end_object();
  std::cout << w.text() << "\n";
  return 0;
}

struct ShellArgs {
  std::string env_shell, env_folder, init_shell;
};

}  // namespace

void add_shell_commands(CLI::App& app, CommandTable& table) {
  auto a = std::make_shared<ShellArgs>();
  auto* shell_cmd = app.add_subcommand("shell", "The terminal hook");
  auto* status_cmd = shell_cmd->add_subcommand(
      "status", "Whether the terminal hook is on, what each start file holds, and which organizations it serves");
  table.add(status_cmd, [](const Invocation& in) {
    const TextForm form = hook_form(in.dir);
    return in.out.value(hook_status(in.dir, in.reveal), &form);
  });
  auto* on_cmd = shell_cmd->add_subcommand("on", "Put the terminal hook into the start files and keep it there");
  table.add(on_cmd, [](const Invocation& in) { return switch_hook(in, true); });
  auto* off_cmd = shell_cmd->add_subcommand("off", "Take the terminal hook out and keep it out");
  table.add(off_cmd, [](const Invocation& in) { return switch_hook(in, false); });
  auto* env_cmd = shell_cmd->add_subcommand("env", "The group and agent homes of a folder's terminals");
  env_cmd->add_option("--shell", a->env_shell, "zsh, bash, fish or pwsh")
      ->required()
      ->check(CLI::IsMember({"zsh", "bash", "fish", "pwsh"}));
  env_cmd->add_option("--dir", a->env_folder, "The terminal's folder")->required();
  table.add(env_cmd, [a](const Invocation& in) { return print_shell_env(in.dir, a->env_folder, in.out); }, Needs::folder);
  auto* init_cmd =
      shell_cmd->add_subcommand("init", "Print the terminal hook's script, for eval \"$(lanternwick shell init bash)\"");
  init_cmd->add_option("shell", a->init_shell, "zsh, bash, fish or pwsh")
      ->required()
      ->check(CLI::IsMember({"zsh", "bash", "fish", "pwsh"}));
  table.add(init_cmd, [a](const Invocation& in) { return print_shell_init(in.dir, a->init_shell, in.out); });
  shell_cmd->require_subcommand(1);
}

}  // namespace lanternwick
