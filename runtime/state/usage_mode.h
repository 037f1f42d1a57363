// The person's usage-check mode, read from the data folder's "usage-mode" file.
// Thread-safety: stateless; blocks on the file system.
#pragma once

#include <filesystem>

#include "core/store/account_store.h"

namespace lanternwick {

// "smart", "timer" or "on_demand" ("on-demand" too), trimmed; anything else, or no readable
// file, is smart.
UsageMode load_usage_mode(const std::filesystem::path& data_dir);

}  // namespace lanternwick
