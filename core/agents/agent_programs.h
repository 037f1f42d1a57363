// Whether a catalog agent's program is installed on this computer: the first catalog entry with
// the agent's id names the program ("binary"), and the program search finds it.
// Thread-safety: any thread; every call walks the catalog and searches the folders afresh, so it
// blocks on the file system.
#pragma once

#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

// No when the catalog has no entry of that id, the first such entry's "binary" is missing, not a
// text or empty, or the program search does not find it.
bool check_agent_binary(const json::Value& catalog, std::string_view agent);

}  // namespace lanternwick
