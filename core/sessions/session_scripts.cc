#include "core/sessions/session_scripts.h"

#include "base/text.h"

namespace lanternwick {
namespace {

constexpr char kLoginShell[] = "exec \"${SHELL:-/bin/sh}\" -l";

}  // namespace

std::string session_attach_script(std::string_view tool, std::string_view data_dir, std::string_view launch_id,
                                  const std::optional<std::string>& target) {
  std::string text = "#!/bin/sh\nexec " + shell_quote(tool) + " --data-dir " + shell_quote(data_dir) + " attach " +
                     shell_quote(launch_id);
  if (target) text += " --target " + shell_quote(*target);
  return text + "\n";
}

Result<std::string> open_terminal_in_folder(std::string_view folder, const std::optional<std::string>& target) {
  if (!folder.starts_with('/') || folder.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return Error{session_script_message::kFolderUnknown};
  }
  if (!target) return "#!/bin/sh\ncd " + shell_quote(folder) + " || exit 1\n" + kLoginShell + "\n";
  const std::string remote = "cd " + shell_quote(folder) + " && " + kLoginShell;
  return "#!/bin/sh\nexec ssh -t " + shell_quote(*target) + " " + shell_quote(remote) + "\n";
}

}  // namespace lanternwick
