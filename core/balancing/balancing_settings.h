// "balancing.json" of the data folder: which groups take part in balancing and which are backup,
// critical or fed, the feed's numbers, the balancing pass's memory (its loans, the accounts it
// moved in the last hour, the groups it has seen) and the feed between machines. Read whole and
// written whole; a missing file is the default record (balancing off). Reading is strict: a file
// that breaks the form is unreadable as a whole, with one sentence (`kBalancingUnreadable`).
// Thread-safety: plain values and functions; the file routines block, take no lock and may run
// on any thread. The runtime state keeps the cached copy under its balancing lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"

namespace lanternwick {

inline constexpr char kBalancingFile[] = "balancing.json";
inline constexpr uint64_t kBalancingFileLimit = 262'144;
inline constexpr char kBalancingUnreadable[] =
    "Balancing settings (balancing.json) could not be read. Delete balancing.json to turn balancing off and start "
    "over.";
inline constexpr char kBalancingUnsaved[] =
    "Balancing settings could not be saved. Check that the data folder is writable, then try again.";

// An account held here on loan from another machine.
struct Loan {
  std::string account, provider, machine, group, from;
  int64_t at = 0, lease_until = 0;
  friend bool operator==(const Loan&, const Loan&) = default;
};

// An account of this machine lent to another machine.
struct LentTo {
  std::string account, provider, borrower, from;
  int64_t at = 0, lease_until = 0;
  friend bool operator==(const LentTo&, const LentTo&) = default;
};

// The feed between machines.
struct MachineFeed {
  bool on = false;
  std::vector<std::string> machines, never, priority;
  std::map<std::string, std::string> organizations;
  std::optional<uint32_t> lease_hours;
  std::vector<Loan> lent;
  std::map<std::string, int64_t> sent_at, failed_at;
  std::vector<std::string> borrowers;
  std::vector<LentTo> lent_to;
  friend bool operator==(const MachineFeed&, const MachineFeed&) = default;
};

// One loan the balancing pass made between groups and has not taken back.
struct Lend {
  std::string account;
  Provider provider = Provider::claude;
  std::string from, to;
  int64_t at = 0;
  bool feed = false;
  std::optional<std::string> why;  // "runway" for a loan made for the runway
  friend bool operator==(const Lend&, const Lend&) = default;
};

// A group fed from the default group, priority 1 the highest.
struct Fed {
  std::string pool;
  uint32_t priority = 0;
  friend bool operator==(const Fed&, const Fed&) = default;
};

struct BalancingSettings {
  std::vector<std::string> groups;
  bool all_new = false;
  std::vector<std::string> seen;
  std::vector<Lend> lent;
  std::map<std::string, int64_t> moved;  // account id -> when the pass last moved it
  std::vector<std::string> backup;
  std::vector<Fed> fed;
  std::optional<uint32_t> ready, lookahead_minutes;
  std::vector<std::string> critical, tracks, never_move, personal_serves;
  std::optional<uint32_t> runway_minutes, coverage_grace_minutes;
  MachineFeed machine_feed;
  friend bool operator==(const BalancingSettings&, const BalancingSettings&) = default;
};

inline BalancingSettings default_balancing_settings() { return {}; }

// The effective values of the stored optional numbers.
uint32_t effective_ready(const BalancingSettings& s);                   // 2; 0 is 1; at most 10
uint32_t effective_lookahead_minutes(const BalancingSettings& s);       // 30; at most 720
uint32_t effective_runway_minutes(const BalancingSettings& s);          // 180; at most 720; 0 is off
uint32_t effective_coverage_grace_minutes(const BalancingSettings& s);  // 10; 0 is 1; at most 240
uint32_t effective_lease_hours(const MachineFeed& feed);                // 6; 0 is 1; at most 72

Result<BalancingSettings> read_balancing_settings_value(const json::Value& value);
// The exact compact text: keys in declared order, optional fields left out as the format says.
std::string balancing_settings_text(const BalancingSettings& settings);

// The settings of `data_dir`'s "balancing.json": the default record when there is none;
// `kBalancingUnreadable` when the path is no regular file (a link included), is larger than
// 262144 bytes or breaks the form.
Result<BalancingSettings> load_balancing_settings(const std::filesystem::path& data_dir);
// Writes the record privately (one rename); any failure is `kBalancingUnsaved`.
Status save_balancing_settings(const std::filesystem::path& data_dir, const BalancingSettings& settings);

}  // namespace lanternwick
