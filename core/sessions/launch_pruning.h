// The hourly pruning of what launches leave behind: launch records, by-workflow indexes and logs
// older than 90 days, homeless markers whose record is gone, old dispatch homes of other machines
// (never a target's newest), and run homes (folders of "homes" and "runtimes" named after a home
// with ".run-" and 12 hexadecimal digits, "claude-web.run-478ef31cdf2c") older than a day that no
// launch or session holds and whose transcripts are all in the person's transcript archive ("Backups/transcripts" of HOME, its "index-*.jsonl" files, read within
// `kArchiveIndexLimit`, an entry too long passed over). What went is told in the
// event log ("launch_records_pruned", "remote_dispatch_homes_pruned", "run_homes_kept",
// "run_homes_pruned"). A run home is checked again right before it goes, moved aside within its
// folder and then removed without following links; a transcript is hashed only when its opened
// descriptor is a regular file.
// Thread-safety: `LaunchPruning` is for one caller at a time (the monitor's pass). Sweeps of
// "launches" and "remote-dispatch" hold the launch record lock; everything blocks on the file
// system, so the monitor runs it through the bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "core/log/event_log.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr int64_t kPruneIntervalSeconds = 3600;
// The most bytes of the archive's index files one run reads; entries past them count as not archived.
inline constexpr uint64_t kArchiveIndexLimit = uint64_t{64} << 20;

// The start time of the last run, kept for the life of the process by the one caller.
struct PruneState {
  std::optional<int64_t> last_start;
};

// What the sweeps read besides the data folder: `clock` gives the file ages and the in-use
// checks, `env` gives HOME, and events go to `log`.
struct PruneInputs {
  const Clock& clock;
  platform::EnvLookup env = platform::process_env;
  EventLog& log = process_event_log();
};

// Runs the four sweeps unless the last run started less than an hour before `now` (the first
// call always runs; the start is kept before the sweeps, so a run cut short also waits an hour).
// True when it ran.
bool prune_launch_records(PruneState& state, const std::filesystem::path& data_folder, int64_t now,
                          const PruneInputs& inputs);

}  // namespace lanternwick
