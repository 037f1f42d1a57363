// What the data folder keeps for continuing sessions after the computer restarts: the person's
// setting "boot-resume.json" ({"on":bool}, on when the file or the key is missing) and the ledger
// "boot-live.json" of the sessions live in the current boot (the boot, when the ledger was last
// written, the sessions with their launch ids, and when the service stopped in order). After a
// restart the ledger is the only record of what ran before it.
// Thread-safety: no state; any thread. Every call blocks on the file system. The ledger is
// written by the session-watch tick's thread and the service's stop only, the setting by the
// boot resume operation only; each write replaces its file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kBootResumeSettingFile[] = "boot-resume.json";
inline constexpr char kBootLiveFile[] = "boot-live.json";

namespace boot_resume_message {
inline constexpr char kUnreadable[] =
    "The setting for continuing sessions after a restart (boot-resume.json) could not be read. Set it again, or "
    "delete the file for the default.";
inline constexpr char kNotSaved[] = "The setting for continuing sessions after a restart could not be saved.";
}  // namespace boot_resume_message

// The setting: on for a missing file; `kUnreadable` (code "unreadable") for a file that cannot be
// read privately within 4096 bytes, is not one object, or gives "on" twice or as no boolean.
Result<bool> boot_resume_setting(const std::filesystem::path& data_folder);

// Writes {"on":true} or {"on":false}; `kNotSaved` (code "not_saved") when the write fails.
Status save_boot_resume_setting(const std::filesystem::path& data_folder, bool on);

struct BootSeen {
  std::string session;    // the agent's own session id
  std::string launch_id;  // the launch that ran it
  friend bool operator==(const BootSeen&, const BootSeen&) = default;
};

struct BootLedger {
  int64_t boot = 0;  // the boot the ledger was written in
  int64_t at = 0;    // its last writing by the tick
  std::vector<BootSeen> sessions;
  std::optional<int64_t> stopped_at;  // the service's orderly stop in that boot
};

// The ledger, or none for a missing, unsafe or unreadable file, one over 256 KiB, or one that
// lacks "boot", "at" or "sessions", repeats a key or holds a value of the wrong type. A session is
// an object {"session","launch_id"} (unknown keys passed over) or an array of the two texts.
std::optional<BootLedger> read_boot_live(const std::filesystem::path& data_folder);

// {"boot","at","sessions":[{"session","launch_id"}...],"stopped_at":n|null}; a failed write is
// not reported.
void save_boot_live(const std::filesystem::path& data_folder, const BootLedger& ledger);

}  // namespace lanternwick
