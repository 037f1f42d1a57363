#include "app/commands/login_item_choice.h"

#include "core/files/private_storage.h"

namespace lanternwick {

Status write_login_item_choice(const std::filesystem::path& data_folder, bool enabled) {
  if (!write_private_file((data_folder / "login-item").string(), enabled ? "on\n" : "off\n").ok()) {
    return Error{kChoiceNotSaved};
  }
  return {};
}

}  // namespace lanternwick
