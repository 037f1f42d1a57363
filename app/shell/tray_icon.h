// The tray item's icon: the page's mark, written as "orvane-lanternwick.svg" into an icon folder
// under the cache folder. Nothing is installed system-wide, so no icon theme knows the name: the
// tray item names its host the file itself. Written again at every start.
// Thread-safety: any thread; the caller keeps two starts of one person from racing on the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/assets/asset_table.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kTrayIconName[] = "orvane-lanternwick";

// The plain bytes of the page's mark: its one ".svg" file under "/assets/"; none without one.
std::optional<std::string> page_mark(const AssetTable& page);

// Writes `mark` privately as `kTrayIconName`.svg into `cache_folder`/"icons" and gives the file.
Result<std::filesystem::path> place_tray_icon(const std::filesystem::path& cache_folder, std::string_view mark);

}  // namespace lanternwick
