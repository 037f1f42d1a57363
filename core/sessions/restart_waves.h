// Restart wave records: one JSON file per wave in the data folder's "restarts" folder, named by
// the wave id and ".json", which the restart code rewrites as the wave moves on (each entry's
// progress, and "done_at" once the wave finished). This module owns the record's form, its
// writer, the strict reader of its entries, the plan digest a wave carries, and the sessions the
// newest unfinished wave is ending or resuming right now.
// Thread-safety: no state; any thread. The restart code writes a record only while it holds
// "waves.lock"; the private write replaces the file in one rename, so readers take no lock.
// Every call but `plan_digest` blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/unique_fd.h"

namespace lanternwick {

namespace wave_message {
inline constexpr char kNotSaved[] = "The restart wave could not be saved.";
}  // namespace wave_message

// One session of a wave, in the record's key order.
struct WaveEntry {
  std::string session;
  uint32_t pid = 0;
  std::string config;
  std::string cwd;
  std::optional<std::string> launch_id;
  bool in_place = false;
  bool caller = false;  // the session that asked for the wave; it restarts last
  std::string state;    // "pending", "ending", "resuming", "back", "continuing", "failed", "cancelled"
  std::optional<std::string> reason;
  std::optional<int64_t> ended_at;
  std::optional<int64_t> back_at;
  friend bool operator==(const WaveEntry&, const WaveEntry&) = default;
};

// A session left out of a wave.
struct WaveSkip {
  std::string session;
  std::string cwd;
  std::string reason;
  friend bool operator==(const WaveSkip&, const WaveSkip&) = default;
};

struct RestartWave {
  std::string id;  // 1 to 64 ASCII letters, digits or hyphens
  std::string reason;
  int64_t at = 0;
  std::string digest;
  std::optional<std::string> caller;
  std::vector<WaveEntry> sessions;
  std::vector<WaveSkip> skipped;
  std::optional<int64_t> done_at;
  friend bool operator==(const RestartWave&, const RestartWave&) = default;
};

// Takes "restarts/waves.lock" (created, mode 0600, never truncated), waiting for it; every
// read-change-write of a wave record holds it. "restarts" is made a private folder (0700) first.
// None when the folder cannot be made private or the file cannot be opened or locked.
std::optional<UniqueFd> lock_waves(const std::filesystem::path& data_folder);

// The name a session's script folder and files carry: the id's letters, digits and hyphens.
// When that drops anything, "-" and the first 8 hex digits of the id's SHA-256 follow, so two
// ids never share one name ("a:b" and "ab" differ).
std::string sanitize_session_id(std::string_view session_id);

// "restarts/<id>/<session>/resume.command" and "restarts/<id>-<session>.command".
std::filesystem::path resume_script_path(const std::filesystem::path& data_folder, const std::string& id,
                                         std::string_view session_id);
std::filesystem::path in_place_script_path(const std::filesystem::path& data_folder, const std::string& id,
                                           std::string_view session_id);

// Removes a session's in-place script and its resume folder (a link in its place as a link);
// errors are ignored.
void remove_wave_session_files(const std::filesystem::path& data_folder, const std::string& id,
                               std::string_view session_id);

// The wave of `id`, or none for an invalid id, a record that cannot be read or one whose "id" is
// not `id`.
std::optional<RestartWave> restart_wave_status(const std::filesystem::path& data_folder, const std::string& id);

// The readable waves, newest first ("at", then id, highest first): at most 200, none applied more
// than 30 days before `now`. The others are deleted with their scripts; records that cannot be
// read are passed over and left alone.
std::vector<RestartWave> restart_records(const std::filesystem::path& data_folder, int64_t now);

// "<data>/restarts/<id>.json"; the id is not checked.
std::filesystem::path restart_wave_path(const std::filesystem::path& data_folder, const std::string& id);

// Writes the record compactly in its fixed key order through the private write. Fails with
// `wave_message::kNotSaved`, touching nothing, for an invalid wave id, a text that is not UTF-8
// or a failed write.
Status restart_wave_record(const std::filesystem::path& data_folder, const RestartWave& wave);

// The wave entries of a record's "sessions": objects (any key order, unknown keys passed over, a
// repeated key refused) or arrays of the eleven values in record order. "launch_id", "reason",
// "ended_at" and "back_at" may be missing or null; anything else missing or of the wrong type
// fails the whole list.
std::optional<std::vector<WaveEntry>> restart_wave_entries(const json::Value& sessions);

// The record at `path` (private read, at most 1 MiB), or none when it cannot be read or any
// required field is missing or malformed. Its "skipped" sessions are objects with the texts
// "session", "cwd" and "reason".
std::optional<RestartWave> read_restart_wave(const std::filesystem::path& path);

// The plan digest: a line "<session>|restart|" per entry and "<session>|skip|<reason>" per skipped
// session, sorted bytewise, then "caller|<caller>", joined by line feeds; the SHA-256 of that text
// in lower-case hexadecimal.
std::string plan_digest(const std::vector<WaveEntry>& sessions, const std::vector<WaveSkip>& skipped,
                        const std::optional<std::string>& caller);

// The session ids of the newest unfinished wave's entries (newest by "at", then by id, highest
// first) whose state is "ending" or "resuming"; empty without such a wave. Records that cannot be
// read count as no record.
std::set<std::string> wave_sessions_in_motion(const std::filesystem::path& data_folder);

}  // namespace lanternwick
