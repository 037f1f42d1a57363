// The continuity pass: keeps sessions going when the accounts of a group run out. One pass
// closes the day's tallies on a new UTC day, takes back lent seats that are no longer needed,
// chooses a step for every group with sessions waiting at a usage limit (lending a seat, opening
// holds and pool waits, counting quiet sessions), closes the holds and waits that ended, appends
// what happened to "continuity.jsonl" and reports. Every half hour the scout looks ahead for
// groups about to run dry, lends them a seat when it can and keeps the owner task of the groups
// left short. The caller (the monitor) saves the state.
// Also the seat list the ladder chooses from, and the lend of one seat under its transfer lease.
// Thread-safety: one pass at a time; it blocks on the store, the lease files and the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "core/balancing/balancing_settings.h"
#include "core/continuity/continuity_state.h"
#include "core/continuity/continuity_step.h"
#include "core/limits/usage_windows.h"
#include "core/records/snapshot.h"
#include "core/remote/remote_usage.h"
#include "core/sessions/limit_waits.h"
#include "core/store/account_store.h"

namespace lanternwick::continuity {

struct ContinuityInputs {
  // Per group, the requests token-spending accounts served during the day that just ended;
  // absent when they could not be counted. Looked at only on a day change.
  std::optional<std::map<std::string, uint64_t>> token_requests;
  Snapshot snapshot;
  std::vector<LimitWait> limit_waits;
  UsageWindowsState windows;
  BalancingSettings balancing;
  std::set<std::string> claude_accounts_in_use;
  RemoteUsage remote;  // the other machines' last reports
  // The protected-session registry: unread (present but not trusted), and the test of a folder
  // against its members (none when it has no members).
  bool registry_unmeasured = false;
  std::function<bool(const std::string& folder)> registry_protects;
  std::vector<std::pair<std::string, int64_t>> resume_records;  // (session id, resumed at)
  // The scout's inputs: the usage forecast (none: no group is seen running dry), each pool's
  // usage pace in percent of an account per hour, and the groups whose requests token-spending
  // accounts served today (empty when none did or the statistics could not say).
  std::optional<json::Value> forecast;
  std::map<std::string, double> burn_rates;
  std::set<std::string> token_request_groups;
};

// One seat per Claude account signed in by subscription: of this computer, or of another
// machine's pool, whose room and back time come from that machine's last report. A seat of this
// computer has room when it can take work and, unless every wait of the group in need is at a
// model's own limit (`model_waits_only`), no weekly limit holds it.
std::vector<StepSeat> continuity_seats(const Snapshot& snapshot, const UsageWindowsState& windows,
                                       const BalancingSettings& balancing, const std::set<std::string>& in_use,
                                       const RemoteUsage& remote, bool model_waits_only, int64_t now);

// The agent of the group's chain (its own, else the computer's) after Claude Code, if any.
std::optional<std::string> chain_next_engine(const Snapshot& snapshot, const std::string& group);

// Shares the account with the borrowing group under the seat's transfer lease: "refused" (the
// lease is held), "failed", "done" or "unchanged".
std::string lend_seat(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account,
                      const std::string& from, const std::string& to, const std::string& actor, int64_t now);

// "YYYY-MM-DD" of whole Unix seconds; empty outside the years -9999 to 9999.
std::string utc_day_text(int64_t now);

// True when the scout has never run or last ran `kScoutSeconds` or more ago.
bool scout_due(const State& state, int64_t now);

// Runs one pass on `state` and gives its report ("at", "decided", "scout", "loans", "waits",
// "holds", "owner_task"). A journal that cannot be written is logged as "continuity"
// {"journal":"unwritten"}.
json::Value run_continuity_pass(AccountStore& store, const std::filesystem::path& data_dir, State& state,
                                const ContinuityInputs& inputs, int64_t now);

}  // namespace lanternwick::continuity
