// "remote-usage.json": what each of the person's other machines last told this computer (its
// accounts' usage, its sessions, health and capacity, the groups it is short of) and how the
// reads themselves went. The remote usage refresh alone writes it; everyone else reads it with
// `read_remote_usage`, which never fails: any fault of the file reads as no machine at all.
// Thread-safety: plain values and pure functions; the file is replaced by one rename, so a
// reader on any thread sees the old or the new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/records/account_records.h"

namespace lanternwick {

inline constexpr char kRemoteUsageFile[] = "remote-usage.json";
inline constexpr uint64_t kRemoteUsageLimit = 1048576;

// One of this computer's accounts as another machine reported it.
struct AccountRead {
  std::string id;
  std::optional<double> used_percent;
  std::optional<int64_t> observed_at;
  std::optional<std::string> usage_status;
  std::optional<bool> enabled;
  std::vector<UsageWindow> windows;
  std::optional<int64_t> resets_at;
  friend bool operator==(const AccountRead&, const AccountRead&) = default;
};

struct SessionRead {
  std::string id;
  std::string group;  // never "ended"
  std::string why;
  std::optional<std::string> agent;
  std::optional<std::string> launch_id;
  std::optional<std::string> session_id;
  std::optional<int64_t> since;
  friend bool operator==(const SessionRead&, const SessionRead&) = default;
};

struct SessionsRead {
  std::map<std::string, uint64_t> counts;
  std::vector<SessionRead> rows;  // at most 100
  std::vector<std::string> degraded;
  friend bool operator==(const SessionsRead&, const SessionsRead&) = default;
};

struct HealthRead {
  std::string state;  // "unknown" when the machine gave no usable word
  std::map<std::string, std::string> checks;
  friend bool operator==(const HealthRead&, const HealthRead&) = default;
};

struct ShortGroup {
  std::string pool;
  std::string provider;
  bool critical = false;
  int64_t since = 0;  // 0 for "at_risk" entries
  friend bool operator==(const ShortGroup&, const ShortGroup&) = default;
};

struct PoolRead {
  std::optional<int64_t> cap;  // 1 to 500; none: no cap
  uint32_t used = 0;
  friend bool operator==(const PoolRead&, const PoolRead&) = default;
};

struct MachineRead {
  int64_t tried_at = 0;
  std::optional<int64_t> as_of;
  std::optional<std::string> reason;  // "refused", "unreachable", "unreadable"
  uint32_t failures = 0;
  std::vector<AccountRead> accounts;
  std::optional<SessionsRead> sessions;
  std::optional<HealthRead> health;
  std::optional<std::string> call;  // "status" or "accounts"
  std::optional<int64_t> status_unknown_at;
  std::optional<int64_t> leases_at;
  bool lease_failed = false;
  bool restricted = false;
  std::optional<int64_t> health_since;
  std::optional<int64_t> sessions_since;
  std::optional<std::vector<ShortGroup>> short_groups;    // "short"
  std::optional<std::vector<ShortGroup>> at_risk_groups;  // "at_risk"
  std::optional<PoolRead> pool;
  friend bool operator==(const MachineRead&, const MachineRead&) = default;
};

// Machine name (as ssh knows it) to its last read, in byte order of the names.
using RemoteUsage = std::map<std::string, MachineRead>;

// The file's content as text, or the first fault; `read_remote_usage` is this over the file.
Result<RemoteUsage> parse_remote_usage(std::string_view text);
RemoteUsage read_remote_usage(const std::filesystem::path& data_dir);

// Compact JSON with the records' members in their declaration order; every member that may be
// null is written, as null when it has no value, and only an account's "observed_at",
// "windows" (when empty) and "resets_at", a row's "since" and a machine's "short", "at_risk"
// and "pool" are left out when absent.
std::string write_remote_usage(const RemoteUsage& machines);

// A health check that fails, or the "owner" check in any state but "ok", while fewer than 3
// reads failed in a row.
bool has_health_problem(const MachineRead& read);
// The rows that need the person: group "needs_you" and why "stuck" or "duplicate", in row order;
// none from a machine whose last three reads failed or that gave no rows.
std::vector<const SessionRead*> needs_you_rows(const MachineRead& read);

}  // namespace lanternwick
