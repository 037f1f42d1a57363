#include "app/shell/tray_icon.h"

#include <string>

#include "core/files/private_storage.h"

namespace lanternwick {

std::optional<std::string> page_mark(const AssetTable& page) {
  for (const PackagedAsset& asset : page.entries) {
    if (asset.key.starts_with("/assets/") && asset.key.ends_with(".svg")) return page.get(asset.key);
  }
  return std::nullopt;
}

Result<std::filesystem::path> place_tray_icon(const std::filesystem::path& cache_folder, std::string_view mark) {
  const std::filesystem::path file = cache_folder / "icons" / (std::string(kTrayIconName) + ".svg");
  if (auto written = write_private_file(file.string(), mark); !written.ok()) return written.error();
  return file;
}

}  // namespace lanternwick
