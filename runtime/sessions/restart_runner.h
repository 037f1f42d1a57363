// The restart wave runner: one step of the running wave per session-watch tick. Each step settles
// the sessions under way, ends up to three whose turn is over (idle, no process under them, the
// transcript quiet for two minutes) and resumes each as itself, in place through its session host
// or in a new terminal, and closes the wave when nothing is left to do. The caller's own session
// waits for the others (at most 900 s after the wave began) and is resumed with the outcome.
// Thread-safety: no state; one call at a time (the tick's thread). A call holds "waves.lock"
// except while it stops a session and opens its resume, and re-reads the wave before recording
// the outcome, so a cancel made meanwhile survives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/sessions/restart_waves.h"
#include "platform/user_folders.h"
#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {

struct IndexedSession {
  uint32_t pid = 0;
  std::optional<uint64_t> start_ticks;
  std::optional<int64_t> last_write;  // the last write of the transcript, its session folder or subagents
  bool turn_over = false;
};

// The registry rows by session id, the last row of an id winning.
std::map<std::string, IndexedSession> index_agent_sessions(const std::vector<AgentSessionRow>& rows, int64_t now);

// Sets the first entry of `session`: its state, its reason (none gives null), and "ended_at" to
// `now` when asked. Nothing happens without such an entry.
void set_entry_state(std::vector<WaveEntry>& entries, std::string_view session, const std::string& state,
                     const std::optional<std::string>& reason, bool set_ended, int64_t now);

// The prompt the caller's session is resumed with: how the other sessions fared so far.
std::string caller_resume_prompt(const RestartWave& wave);

// One step of the newest running wave; never fails towards its caller.
void run_restart_wave(const std::filesystem::path& data_folder, int64_t now, const Clock& clock = system_clock(),
                      const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
