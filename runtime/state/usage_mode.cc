#include "runtime/state/usage_mode.h"

#include "core/files/private_storage.h"
#include "base/utf8.h"

namespace lanternwick {

UsageMode load_usage_mode(const std::filesystem::path& data_dir) {
  auto text = read_private_file((data_dir / "usage-mode").string(), 64);
  if (!text.ok()) return UsageMode::smart;
  std::string_view mode = trim_unicode_white_space(*text);
  if (mode == "timer") return UsageMode::timer;
  if (mode == "on_demand" || mode == "on-demand") return UsageMode::on_demand;
  return UsageMode::smart;
}

}  // namespace lanternwick
