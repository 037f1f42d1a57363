// Names the calling thread as the system's thread lists show it (at most 15 bytes are kept).
// Thread-safety: affects only the calling thread.
#pragma once

#include <string>

namespace lanternwick::platform {

void name_this_thread(const std::string& name);

}  // namespace lanternwick::platform
