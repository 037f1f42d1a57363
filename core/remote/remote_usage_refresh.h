// The remote usage refresh: asks each registered machine that is due, over ssh, what its tool
// reports ("remote-status", or the older "accounts list" and "sessions --rows" where that tool
// does not offer the status read to this computer), turns every refusal and silence into one
// reason word, merges the reading into "remote-usage.json" and renews the leases of the seats
// lent to the machine. One machine's failure never stops the others; a failed try keeps the last
// good reading.
// Thread-safety: no state of its own. `read_remote_tool_state` blocks for every exchange, so it
// runs on a thread of its own, one refresh at a time (the caller keeps that rule; the file has
// one writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/records/snapshot.h"
#include "core/remote/lease_renewal.h"
#include "core/remote/remote_usage.h"

namespace lanternwick {

inline constexpr char kRemoteReadRefused[] = "The other machine's Lanternwick refused the read.";
inline constexpr char kRemoteNoAnswer[] =
    "The other machine's Lanternwick did not answer over ssh. Nothing changed; check ssh and that Lanternwick runs "
    "there.";
// Each exchange of the refresh lasts at most this long.
inline constexpr std::chrono::seconds kRefreshSshLimit{20};

// Whether the machine's last try is recent enough to skip it (no entry: it is due).
bool machine_read_fresh(const MachineRead* entry, int64_t now);
// Whether any registered machine of `snapshot` is due by `previous`.
bool remote_refresh_due(const Snapshot& snapshot, const RemoteUsage& previous, int64_t now);

// "refused", "unreachable" or "unreadable" for the message of a failed try.
std::string_view failure_reason(std::string_view message);

struct RefreshCounts {
  uint32_t read = 0;    // machines tried
  uint32_t failed = 0;  // tries that failed
};

// One refresh at time `now` (every time it writes is this one value): reads the due machines in
// the snapshot's order, drops the entries of machines no longer registered, and writes the file
// privately unless nothing was tried and nothing changed. A failed write is dropped.
RefreshCounts read_remote_tool_state(const std::filesystem::path& data_dir, const Snapshot& snapshot, int64_t now,
                                     const SshRunner& runner, EventLog& log, const ServeProver& prover = nullptr);

}  // namespace lanternwick
