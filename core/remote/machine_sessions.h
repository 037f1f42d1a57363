// The session rows of the person's other machines: each machine this computer's records know
// (seat moves and dispatch homes), its names folded into one target per user, host and port, is
// asked over ssh ("--json sessions --rows") at the same time as the others, one worker thread per
// target. Every target gets one answer that says how the read went; one machine that cannot be
// reached never spoils the others.
// Thread-safety: no shared state; `machine_session_rows` blocks until every worker has ended, so
// callers use the blocking bridge. The runner and the clock are called from the workers at once.
#pragma once

#include <filesystem>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/programs/remote_command.h"
#include "core/remote/targets.h"

namespace lanternwick {

// How long one machine may take to answer.
inline constexpr std::chrono::seconds kMachineRowsLimit{20};

// {"status", "machine", "read_at"} with, for "read", copies of the machine's "rows", "counts" and
// "degraded" (null when it gave none). The status words: "read", "bad_answer", "too_old" (the
// tool there does not know the command), "no_lanternwick", "unreachable". A machine text that
// breaks the machine-name rule is "unreachable" without ssh being run. Never fails.
json::Value query_machine_sessions(const MachineTarget& target, const SshRunner& runner, const Clock& clock);

// One answer per target, in target order; a worker that failed answers {"status": "bad_answer"}.
json::Value::Items machine_session_rows(const std::filesystem::path& data_dir, const SshRunner& runner,
                                        const TargetResolver& key, const Clock& clock);

}  // namespace lanternwick
