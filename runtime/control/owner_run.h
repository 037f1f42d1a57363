// "owner-run.json": which process owns the data folder's account service, since when, in which
// version, and how its run is ending. Each boot of the default data folder first looks at the
// record the previous run left: when that run did not end cleanly and its process is gone, it
// was cut off by the computer's restart ("owner_reboot"), by a stop signal ("owner_cut") or
// crashed ("owner_crash"); one bug record goes to "bugs.jsonl" (its newest 200 lines are kept)
// and one event to the log. Then the new run's record is written, and the data folder is noted
// for the rest of the process (one boot of the default folder per process; a later boot's folder
// replaces it): the signal watcher adds the stop signal, the exit its origin, the
// graceful stop the clean mark.
// Thread-safety: each call reads and writes the files whole; the noted folder is kept under its
// own lock and read by any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "platform/process_facts.h"

namespace lanternwick {

struct OwnerRun {
  uint32_t pid = 0;
  int64_t started_at = 0;
  std::string version;
  bool clean = false;
  std::optional<std::string> origin;
  std::optional<std::string> stop_asked;
  friend bool operator==(const OwnerRun&, const OwnerRun&) = default;
};

// None for a missing, unreadable or malformed file.
std::optional<OwnerRun> read_owner_run(const std::filesystem::path& data_folder);
// Compact JSON, keys in the order of `OwnerRun`; a failed write is ignored.
void write_owner_run(const std::filesystem::path& data_folder, const OwnerRun& run);

// What the boot needs besides the folder; tests set them.
struct PreviousRunFacts {
  int64_t now = 0;
  std::optional<int64_t> booted_at;
  // Signal 0 to the recorded process; only `exists` counts as still running (a refusal means the
  // id now belongs to another user's process). None counts every process as gone.
  platform::ProbeOutcome (*probe)(int32_t pid) = nullptr;
};

// The boot's step: classifies the previous run's end, writes the new record for this process and
// notes the folder. Only for ordinary runs of the default data folder.
void begin_owner_run(const std::filesystem::path& data_folder, uint32_t pid, const PreviousRunFacts& facts);
void begin_owner_run(const std::filesystem::path& data_folder);

// The folder noted by `begin_owner_run` in this process, or none.
std::optional<std::filesystem::path> owner_run_folder();

// The word kept in "stop_asked" for a signal name: "sigterm", "sigint", "sigquit", "sighup",
// otherwise "other".
std::string stop_signal_word(std::string_view signal);

// Changes of this process's record, each only when the folder was noted and the record is this
// process's: the first stop signal (only while not clean and none is kept), the stop's origin
// (replacing any), and the clean mark.
void note_owner_stop_asked(std::string_view signal_word);
void note_owner_origin(std::string_view origin_word);
void mark_owner_run_clean();

}  // namespace lanternwick
