// Closing one copy of an agent session that runs in two processes: the given copy, or the one
// that may be closed quietly. The stop is journalled in "duty.jsonl" as the person's close, and
// once the session runs in at most one process its duplicate finding leaves "session-watch.json".
// Thread-safety: any blocking thread; the stop waits up to about ten seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/processes.h"

namespace lanternwick {

namespace copy_message {
inline constexpr char kAnswering[] = "That copy is answering right now. Close it in its own window when it finishes.";
inline constexpr char kDidNotClose[] = "The copy did not close. Close it in its own window.";
}  // namespace copy_message

// {"closed_pid","kept_pids","session_id"}, or one of the copy messages; `now` is `clock`'s reading,
// which the copies are read by.
Result<json::Value> close_session_copy(const std::filesystem::path& data_folder, const std::string& session_id,
                                       std::optional<uint32_t> pid, int64_t now, const Clock& clock,
                                       const Pause& pause = pause_thread);

}  // namespace lanternwick
