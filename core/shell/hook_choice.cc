#include "core/shell/hook_choice.h"

#include <string>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {

namespace {

// The backup carries the choice file under the same limit; anything longer is no choice.
constexpr uint64_t kChoiceReadLimit = 4096;

}  // namespace

std::optional<bool> shell_hook_off(std::string_view data_folder) {
  auto fd = platform::open_file(join_path(data_folder, kShellHookChoiceFile), {});
  if (!fd.ok()) return std::nullopt;
  auto bytes = platform::read_up_to(fd->get(), kChoiceReadLimit + 1);
  if (!bytes.ok() || bytes->size() > kChoiceReadLimit || !is_valid_utf8(*bytes)) return std::nullopt;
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
