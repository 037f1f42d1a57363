// The monitor pass's remote usage step: when a registered machine's reading in
// "remote-usage.json" has grown old, it starts one refresh on a detached thread
// ("remote-usage") over a copy of the pass's store snapshot, and logs "remote_usage" with the
// refresh's counts when it ends. A process-wide busy flag keeps it to one refresh at a time, so
// the file has one writer; the pass itself never waits for ssh.
// Thread-safety: `start_remote_usage_refresh` may be called from any thread; the step runs on
// the monitor's task and reads the file through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/programs/remote_command.h"
#include "core/remote/lease_renewal.h"
#include "core/records/snapshot.h"
#include "runtime/monitor/pass_context.h"

namespace lanternwick {

// Starts a refresh when one is due and none runs; true when it started. `runner` stands in for
// ssh in tests (none: ssh with the refresh's 20-second limit).
// `prover` signs the serve lines of lease renewals (none: they carry no proof).
bool start_remote_usage_refresh(const std::filesystem::path& data_dir, std::shared_ptr<const Snapshot> snapshot,
                                int64_t now, SshRunner runner = nullptr, ServeProver prover = nullptr);

// Whether a refresh runs now.
bool remote_usage_refresh_running();

Task<bool> remote_usage_step(PassContext& pass);

}  // namespace lanternwick
