// The restart wave after the proxy's capability token was rotated: the running Claude Code
// sessions that still hold the old token (started before the rotation, reaching the proxy through
// a managed or isolated launch or a bound folder) restart as themselves in a wave with the reason
// "token_rotated", once per rotation. Sessions the protected-session registry names, and those
// that cannot restart in place, are left out; when none is left the rotation is marked taken with
// no wave and "restart_wave" {"phase":"nothing"} is logged.
// Thread-safety: a process-wide "rotation pending" flag (true at start, set again by the proxy's
// start when it rotates); the wave work holds "restarts/waves.lock". Blocks on files and /proc,
// so the session-watch tick's own thread runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/sessions/restart_waves.h"
#include "runtime/sessions/protected_registry.h"

namespace lanternwick {

// The proxy rotated its token: the next tick looks at "proxy-rotated.json" again.
void note_proxy_rotation();

// Whether a rotation may still need its wave.
bool rotation_pending();

// The entries of a restart list that may restart in this wave, in order. Every entry the registry
// names is skipped "protected" first, then every other one that cannot restart in place is skipped
// "needs_window"; `skipped` (with the rows it held) ends sorted by session, rows of one session in
// the order they were added.
std::vector<WaveEntry> hold_back_entries(std::vector<WaveEntry> entries, const ProtectedRegistry& registry,
                                         std::vector<WaveSkip>& skipped);

// One tick's step over the complete scan (`document` with its "sessions"; `processes` the
// (session id, pid) pairs of the agent processes). The flag stays set while a wave runs, the wave
// lock or the registry cannot be had, or the wave could not be saved.
void restart_after_rotation(const std::filesystem::path& data_folder, int64_t now, const json::Value& document,
                            const std::vector<std::pair<std::string, uint32_t>>& processes,
                            const Clock& clock = system_clock());

}  // namespace lanternwick
