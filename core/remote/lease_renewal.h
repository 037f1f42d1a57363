// Renewing, from here, the leases of seats this computer lent to another machine: after each good
// read of a machine the remote usage refresh asks it to extend every seat of the machine's group
// ("accounts lease"), through the machine's restricted entry when the seat was granted to it.
// The schedule lives in the machine's `MachineRead` ("leases_at", "lease_failed").
// Thread-safety: no state; runs on the refresh's thread, one blocking exchange at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/records/snapshot.h"
#include "core/remote/remote_usage.h"

namespace lanternwick {

inline constexpr char kLeaseNotExtended[] = "The other machine did not extend the seat's lease.";
inline constexpr int64_t kLeaseInterval = 900;
inline constexpr int64_t kLeaseRetryInterval = 300;

// Asks `machine` to extend the seat it holds as `remote_id`; the answer when it is JSON, else
// the other tool's refusal or `kLeaseNotExtended`. A bad machine name or tool path sends nothing.
Result<json::Value> extend_remote_lease(const std::string& machine, const std::string& remote_id, uint32_t hours,
                                        const std::string& sender_key, const RemoteTool& tool,
                                        const SshRunner& runner);

// The sender's proof for a serve line: signs the inner command line and its input for the
// sender key and group (this computer's settings signing key); none: serve lines carry none.
using ServeProver = std::function<Result<std::string>(const std::string& sender_key, const std::string& pool,
                                                      const std::string& inner_line, const std::string& input)>;

// `inner`, run once more through the machine's "ssh-serve" entry for `sender_key` and `pool` when
// the machine's tool refused the plain command as invalid arguments.
SshRunner run_with_serve_retry(SshRunner inner, RemoteTool tool, std::string sender_key, std::string pool,
                               ServeProver prover = nullptr);

// Whether the leases of a machine are due, by its previous read (none: due).
bool leases_due(const MachineRead* previous, int64_t now);

struct LeaseCounts {
  uint32_t extended = 0;
  uint32_t failed = 0;
};

// Renews every seat of the registered machine's group, in store order; logs "delegation_lease"
// when there was a seat at all.
LeaseCounts renew_machine_leases(const std::filesystem::path& data_dir, const std::string& machine,
                                 const RemoteTool& tool, const Snapshot& snapshot, const SshRunner& runner,
                                 EventLog& log, const ServeProver& prover = nullptr);

}  // namespace lanternwick
