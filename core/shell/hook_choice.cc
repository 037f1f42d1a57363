#include "core/shell/hook_choice.h"

#include <limits>
#include <string>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {

std::optional<bool> shell_hook_off(std::string_view data_folder) {
  auto fd = platform::open_file(join_path(data_folder, kShellHookChoiceFile), {});
  if (!fd.ok()) return std::nullopt;
  // An ordinary read of the whole file: the word may stand among any amount of white space.
  auto bytes = platform::read_up_to(fd->get(), std::numeric_limits<uint64_t>::max());
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view word = trim_unicode_white_space(*bytes);
  if (word == "on") return false;
  if (word == "off") return true;
  return std::nullopt;
}

Status write_shell_hook_flag(std::string_view data_folder, bool on) {
  if (!write_private_file(join_path(data_folder, kShellHookChoiceFile), on ? "on\n" : "off\n").ok()) {
    return Error{kShellHookChoiceNotSaved};
  }
  return {};
}

}  // namespace lanternwick
