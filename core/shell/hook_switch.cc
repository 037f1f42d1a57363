#include "core/shell/hook_switch.h"

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/data_folder.h"
#include "core/files/shell_map_file.h"
#include "core/log/event_log.h"
#include "core/programs/installed_copy.h"
#include "core/programs/program_lookup.h"
#include "core/shell/hook_choice.h"
#include "platform/process_facts.h"

namespace lanternwick {

std::optional<ShellHookContext> installed_shell_hook_context(const std::filesystem::path& data_dir,
                                                             const std::optional<std::filesystem::path>& executable,
                                                             const platform::EnvLookup& env) {
  if (!installed_copy_folder(executable, env) || !is_default_data_dir(data_dir.string(), env)) return std::nullopt;
  const std::optional<std::filesystem::path> home = platform::home_folder(env);
  if (!home) return std::nullopt;
  ShellHookContext context;
  context.home = home->string();
  if (auto zdotdir = env("ZDOTDIR"); zdotdir && !zdotdir->empty() && zdotdir->front() == '/') {
    context.zdotdir = *zdotdir;
  }
  // The last component, as "/usr/bin/zsh/" and "/usr/bin//zsh" name it too; ".." names no shell.
  if (auto shell = env("SHELL")) {
    std::optional<std::string> name = path_last_component(*shell);
    if (name && is_plain_name(*name) && is_valid_utf8(*name)) context.shell = std::move(*name);
  }
  if (auto cli = locate_cli_binary(env, executable)) context.cli = cli->string();
  context.uid = platform::real_user_id();
  context.bash_login = false;
  return context;
}

std::optional<ShellHookContext> installed_app_shell_hook_context(const std::filesystem::path& data_dir,
                                                                 const std::optional<std::filesystem::path>& executable,
                                                                 const platform::EnvLookup& env) {
  if (!installed_app_folder(executable, env)) return std::nullopt;
  return installed_shell_hook_context(data_dir, executable, env);
}

void log_shell_hook_run(const ShellHookRun& run) {
  log_event("shell_hook", {{"wanted", run.wanted},
                           {"written", run.written},
                           {"removed", run.removed},
                           {"skipped", run.skipped},
                           {"changed", run.changed},
                           {"no_hook", run.no_hook}});
}

Result<ShellHookSwitch> switch_shell_hook(const std::filesystem::path& data_dir, const ShellHookContext& context,
                                          bool on) {
  ShellHookSwitch done;
  done.wanted = map_wants_hooks(data_dir);
  LW_RETURN_IF_ERROR(write_shell_hook_flag(data_dir.string(), on));
  done.run = install_shell_hooks(data_dir.string(), context, done.wanted, /*explicit_on=*/on);
  log_shell_hook_run(done.run);
  return done;
}

}  // namespace lanternwick
