// Small process, file and disk helpers that the session, parking, restart, usage and launch
// subsystems share: whether a process may still run, stopping one politely and then by force,
// the two protection tests of an agent session, the tail of a log file, free disk space, and the
// Keychain service name of a Claude configuration folder. None reports an error: failures turn
// into the stated answers and the caller words any message.
// Thread-safety: no state; any thread may call. `stop_process` sleeps and belongs on a blocking
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// Yes when the process may still be running: an absent id, or one that is not a positive signed
// 32-bit number, counts as alive without a probe; a probe refused for another reason than "no
// such process" (another user's process) is alive too.
bool process_alive(std::optional<uint32_t> pid);

// Pauses the calling thread for the whole duration, resuming after interruptions. Tests pass
// their own to stop processes without waiting.
using Pause = std::function<void(std::chrono::milliseconds)>;
void pause_thread(std::chrono::milliseconds duration);

// Stops the process that was seen under `pid` with the start `start_ticks` (clock ticks after the
// computer's start, as `platform::process_start_ticks` gives it; no step of the wall clock moves
// it): sends SIGTERM, probes every half second for 10 seconds, then sends SIGKILL and probes once
// more half a second later. Yes when the process is gone. The signals go through a handle bound
// to the process (by id, right after the start was compared, where the system gives no handle),
// and an id that now names a process with another start counts as gone without a signal: the
// process seen has ended and its id went to another. Without a start (none known) the process
// cannot be told from another that took its id, and ids below 2 (0 and -1 would signal a whole
// process group or every process of the user; 1 is init): both answer no and nothing is sent.
bool stop_process(int32_t pid, std::optional<uint64_t> start_ticks, const Pause& pause = pause_thread);

// The marker a protected session carries in its environment: ORVANE_SESSION_PROTECTED=1.
inline constexpr char kProtectionMarker[] = "ORVANE_SESSION_PROTECTED=1";

// Yes when one word of the process's command line or environment (split at NULs and Unicode white
// space, invalid UTF-8 replaced) is exactly the protection marker; no for another value, a word
// that only holds it, or a process that is gone.
bool has_protection_marker(uint32_t pid);

// Yes when the folder (trailing slashes ignored) is ".../@orvane/desktop/ceo" or lies inside it.
// Exact characters: nothing is resolved.
bool is_protected_folder(std::string_view folder);

// The last `count` bytes of a file as text (invalid UTF-8 replaced), the whole file when it is
// shorter, and the empty text when it cannot be opened or is not a regular file (a named pipe at
// the path is neither waited for nor read; a file whose status cannot be read is not read either).
// A read that fails part way gives the bytes read before it.
std::string read_file_tail(std::string_view path, uint64_t count);

struct DiskSpace {
  uint64_t available = 0;  // bytes an unprivileged user may still use
  uint64_t total = 0;      // size of the file system
};

// The disk space of the file system that holds `path`, or nothing. Products that overflow give
// the largest 64-bit value.
std::optional<DiskSpace> disk_space(std::string_view path);

// "Claude Code-credentials-" and the first 8 hex digits of the SHA-256 of the folder path in
// Unicode Normalization Form C (invalid UTF-8 replaced first; nothing else is normalised).
std::string claude_credentials_service(std::string_view config_folder);

}  // namespace lanternwick
