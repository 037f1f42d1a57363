// The monitor pass's remote usage and delegation upkeep. When a registered machine's reading in
// "remote-usage.json" has grown old, it starts one refresh on a detached thread
// ("remote-usage") over a copy of the store snapshot, and logs "remote_usage" with the
// refresh's counts when it ends. A process-wide busy flag keeps it to one refresh at a time, so
// the file has one writer; the pass itself never waits for ssh. Then it takes the figures the
// refreshes stored into the accounts of the machines' groups ("remote_figures"), and hands the
// seats other machines delegated here whose lease ran out, or whose end is 30 days old, to the
// delegation upkeep ("delegation_ended").
// Thread-safety: `start_remote_usage_refresh` may be called from any thread; the step runs on
// the monitor's task and reads the file through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// A delegated seat is ended this long after its lease ran out (or after the service started,
// when that is later), and its sign-in purged this long after it was ended.
inline constexpr int64_t kDelegationGrace = 900;
inline constexpr int64_t kDelegationPurgeAfter = 2'592'000;

struct DelegationLists {
  std::vector<std::string> to_end;
  std::vector<std::string> to_purge;
  // Ended seats whose agent home a session kept at the end: it goes once no session uses it.
  std::vector<std::string> homes_left;
};
// Whether the agent home of the account `id` is still there.
using HomeRemains = std::function<bool(const std::string& id)>;
// The seats of `snapshot` to end and to purge at `now`, and the ended ones whose home remains, in
// key order; `reference` is the time the lease rule counts from when it is later than a lease's end.
DelegationLists delegations_due(const Snapshot& snapshot, int64_t now, int64_t reference,
                                const HomeRemains& home_remains);

struct DelegationCounts {
  uint32_t ended = 0;
  uint32_t purged = 0;
};
// Ends and purges the listed seats, each checked again under the store's write lock.
using DelegationUpkeep = std::function<DelegationCounts(const DelegationLists& lists, AccountStore& store,
                                                        const std::filesystem::path& data_dir)>;
// The service's upkeep: ends the listed seats whose lease ran out, deletes the sign-ins of those
// ended 30 days ago and the homes ended seats left while no session uses them.
DelegationCounts end_and_purge_delegations(const DelegationLists& lists, AccountStore& store,
                                           const std::filesystem::path& data_dir);

// The whole upkeep of one pass, with `upkeep` for the seats and `runner` for the refresh (none:
// ssh). Nothing happens when the store cannot be read.
Task<void> remote_upkeep(PassContext& pass, const DelegationUpkeep& upkeep, SshRunner runner = nullptr);

Task<bool> remote_usage_step(PassContext& pass);

}  // namespace lanternwick
