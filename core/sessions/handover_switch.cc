#include "core/sessions/handover_switch.h"

#include <system_error>

namespace lanternwick {

bool handovers_enabled(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(data_dir / kHandoverSwitchFile, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

}  // namespace lanternwick
