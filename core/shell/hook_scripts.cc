#include "core/shell/hook_scripts.h"

#include <array>
#include <utility>

#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/shell/hook_templates.h"
#include "platform/files.h"

namespace lanternwick {

namespace {

struct ShellFacts {
  HookShell shell;
  std::string_view name;
  std::string_view extension;
};

constexpr auto kShells = std::to_array<ShellFacts>({
    {HookShell::zsh, "zsh", "zsh"},
    {HookShell::bash, "bash", "bash"},
    {HookShell::fish, "fish", "fish"},
    {HookShell::pwsh, "pwsh", "ps1"},
});

const ShellFacts& facts_of(HookShell shell) { return kShells[static_cast<size_t>(shell)]; }

std::string_view template_of(HookShell shell) {
  switch (shell) {
    case HookShell::zsh: return hook_templates::kZsh;
    case HookShell::bash: return hook_templates::kBash;
    case HookShell::fish: return hook_templates::kFish;
    case HookShell::pwsh: return hook_templates::kPowerShell;
  }
  return {};
}

// A path a script may carry: UTF-8, absolute, no control character.
bool usable_in_script(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::optional<std::u32string> chars = decode_utf8(path);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (is_control_char(c)) return false;
  }
  return true;
}

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Hook scripts are read back only to skip an unchanged write; a larger file is simply rewritten.
constexpr uint64_t kScriptReadLimit = 1'048'576;

}  // namespace

std::string_view hook_shell_name(HookShell shell) { return facts_of(shell).name; }

std::optional<HookShell> hook_shell_from_name(std::string_view name) {
  for (const ShellFacts& facts : kShells) {
    if (facts.name == name) return facts.shell;
  }
  return std::nullopt;
}

std::string quote_for_posix_shell(std::string_view text) {
  return "'" + replace_all_text(text, "'", "'\\''") + "'";
}

std::string quote_for_fish(std::string_view text) {
  return "'" + replace_all_text(replace_all_text(text, "\\", "\\\\"), "'", "\\'") + "'";
}

std::string quote_for_powershell(std::string_view text) {
  // PowerShell closes a single-quoted string at any of these five marks; doubling one keeps it.
  std::string quoted(text);
  for (std::string_view mark : {"'", "\u2018", "\u2019", "\u201A", "\u201B"}) {
    quoted = replace_all_text(quoted, mark, std::string(mark) + std::string(mark));
  }
  return "'" + quoted + "'";
}

std::string quote_for_shell(HookShell shell, std::string_view text) {
  switch (shell) {
    case HookShell::zsh:
    case HookShell::bash:
      return quote_for_posix_shell(text);
    case HookShell::fish:
      return quote_for_fish(text);
    case HookShell::pwsh:
      return quote_for_powershell(text);
  }
  return {};
}

std::string hook_script_path(std::string_view data_folder, HookShell shell) {
  return join_path(join_path(data_folder, "shell"), "hook." + std::string(facts_of(shell).extension));
}

std::optional<std::string> render_hook_script(HookShell shell, std::string_view cli, std::string_view data_folder) {
  if (!usable_in_script(cli) || !usable_in_script(data_folder)) return std::nullopt;
  std::string script = replace_all_text(template_of(shell), "@CORE@", hook_templates::kPosixCore);
  script = replace_all_text(script, "@CLI@", quote_for_shell(shell, cli));
  script = replace_all_text(script, "@DATA@", quote_for_shell(shell, data_folder));
  if (shell == HookShell::pwsh) script.insert(0, kUtf8ByteOrderMark);
  return script;
}

bool place_hook_script(std::string_view data_folder, HookShell shell, std::string_view script) {
  std::string path = hook_script_path(data_folder, shell);
  if (auto fd = platform::open_file(path, {.non_blocking = true}); fd.ok()) {
    auto current = platform::read_up_to(fd->get(), kScriptReadLimit + 1);
    if (current.ok() && *current == script) return true;
  }
  if (!ensure_private_dir(join_path(data_folder, "shell")).ok()) return false;
  return write_private_file(path, script).ok();
}

}  // namespace lanternwick
