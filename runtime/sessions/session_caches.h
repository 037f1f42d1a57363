// The session-cache generation: every process-wide cache of session pictures (the last session
// list, the session tree, the overflow capacity view) records the generation before it builds and
// reuses its result only while the generation is unchanged. Registering a launch, marking one
// ended and writing a resumed session's record clear the caches by moving the generation on, so
// that no reader keeps a picture older than the launch files.
// Thread-safety: any thread may call; the generation is an atomic counter.
#pragma once

#include <cstdint>

namespace lanternwick {

uint64_t session_cache_generation();

// Moves the generation on, which drops every cached session picture.
void clear_session_caches();

}  // namespace lanternwick
