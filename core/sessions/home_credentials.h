// Sign-in secrets left in agent home settings: a "settings.json" of a folder of "homes" or
// "runtimes" in the data folder whose "env" holds a non-empty "CLAUDE_CODE_OAUTH_TOKEN" or
// "ANTHROPIC_API_KEY" loses both keys ("env" too when nothing else is left in it), unless a session
// still uses the home, which is then counted as held and left alone.
// Thread-safety: no state; any thread. Blocks on the file system and /proc.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/clock.h"

namespace lanternwick {

struct HomePurge {
  uint64_t purged = 0;  // settings rewritten without the secrets
  uint64_t held = 0;    // settings left because their home is in use
};

// One look over every home; files that cannot be read, are over 4 MiB or are not JSON are passed
// over, and a failed write is not counted.
HomePurge purge_home_credentials(const std::filesystem::path& data_folder, const Clock& clock = system_clock());

}  // namespace lanternwick
