// Agent sessions that a usage limit or a billing problem stopped ("recovery.json", the `Wait`
// records of core/sessions/recovery_records.h): whether each stop can continue now and on which
// accounts (`recovery_stop_outcome`), the status of every stop with what the launch records, the
// running agent processes and the transcripts tell (`recovery_status`), and the three changes a
// client or the agent's stop hook makes: registering a stop, claiming it on a candidate account
// and the hook's stop, which repeats a waiting stop or counts how often the session stopped again
// soon after it was continued.
//
//   RecoveryAccounts sets = recovery_accounts(evidence, snapshot, usage_state, now);
//   Result<json::Value> status = recovery_status(data_dir, snapshot, sets, now);
//   Result<Wait> claimed = recovery_claim_command(data_dir, event, account, snapshot, sets, live, now);
//
// Thread-safety: the status takes no lock and writes nothing; register, claim and the hook hold
// `recovery_lock()` from reading "recovery.json" to writing it. Everything blocks on the file
// system (the process list on /proc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/limits/limit_evidence.h"
#include "core/records/snapshot.h"
#include "core/sessions/recovery_records.h"

namespace lanternwick {

namespace recovery_message {
inline constexpr char kNotReady[] = "This stop is not ready on that account. Read recovery status again.";
inline constexpr char kStillRuns[] =
    "That session still runs in a process, so it is not started again. Close it there first.";
}  // namespace recovery_message

// The account sets a stop's outcome is decided on, formed by the caller at the moment of the call.
struct RecoveryAccounts {
  std::set<std::string> limited;       // limit in force, or ended with no usage reading since
  std::set<std::string> active_limit;  // limit not ended yet that states a reason
  std::set<std::string> usage_state;   // the runtime's usage state lists them
};

// The limit sets from the runtime's limit evidence at `now`; every account of the snapshot is
// limited while the evidence's limits are poisoned.
RecoveryAccounts recovery_accounts(const LimitEvidence& evidence, const Snapshot& snapshot,
                                   const std::vector<std::string>& usage_state, int64_t now);

enum class StopMode { none, capacity, probe };

struct StopOutcome {
  std::optional<int64_t> probe_at;
  std::vector<std::string> candidates;
  std::optional<std::string> reason;  // "billing", "account_removed", "no_account", "backoff", "reset"
  StopMode mode = StopMode::none;
};

StopOutcome recovery_stop_outcome(const Wait& stop, const Snapshot& snapshot, const RecoveryAccounts& accounts,
                                  int64_t now);

// A running agent process of a session: its pid and the status its session status file gives
// ("unknown" without one).
struct LiveAgentProcess {
  uint32_t pid = 0;
  std::string status;
};
using AgentProcesses = std::map<std::string, LiveAgentProcess>;

// The running Claude Code sessions by session id, from one process scan and the agents' status
// files; when two files name one session, the later file (in reading order) wins.
AgentProcesses list_agent_processes(const std::filesystem::path& data_folder, const Clock& clock = system_clock());

// For each (working folder, session id) pair in order: the latest write of the session's
// transcript, its session folder or that folder's "subagents" (`read_agent_session_dirs`) in the
// Claude configuration folders (`activity_config_folders`) whose "projects" hold the working
// folder's folder, or none.
std::vector<std::optional<int64_t>> session_activity_times(
    const std::filesystem::path& data_folder, const std::vector<std::pair<std::string, std::string>>& pairs);

// {"version","observed_at","coverage","source","accounts","limit_unavailable_accounts",
// "waiting_sessions","claimed_sessions","ready_sessions","sessions"}; reads "recovery.json" once.
Result<json::Value> recovery_status(const std::filesystem::path& data_folder, const Snapshot& snapshot,
                                    const RecoveryAccounts& accounts, int64_t now,
                                    const Clock& clock = system_clock());

Status recovery_register_command(const std::filesystem::path& data_folder, const Snapshot& snapshot,
                                 const std::string& event, const std::string& session, const std::string& account_id,
                                 const std::string& directory, int64_t now);

// The claimed stop, decided under the recovery lock on the outcome computed there.
Result<Wait> recovery_claim_command(const std::filesystem::path& data_folder, const std::string& event,
                                    const std::string& account_id, const Snapshot& snapshot,
                                    const RecoveryAccounts& accounts, const AgentProcesses& processes, int64_t now,
                                    const Clock& clock = system_clock());

struct HookStop {
  std::string event;
  bool again = false;  // the session's waiting stop was renewed
};

Result<HookStop> recovery_hook_command(const std::filesystem::path& data_folder, const Snapshot& snapshot,
                                       const std::string& session, const std::string& account_id,
                                       const std::string& directory, bool billing, int64_t now);

}  // namespace lanternwick
