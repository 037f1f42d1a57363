#include "core/limits/remote_room.h"

#include <cmath>
#include <limits>

#include "core/accounts/account_selection.h"
#include "core/limits/account_room.h"

namespace lanternwick {
namespace {

constexpr uint32_t kStaleAfterFailures = 3;

// Now plus the lookahead, held at the end of the signed range.
int64_t horizon(int64_t now, int64_t lookahead) {
  if (lookahead > 0 && now > std::numeric_limits<int64_t>::max() - lookahead) return std::numeric_limits<int64_t>::max();
  return now + lookahead;
}

bool has_room_there(const AccountRead& row, double threshold, int64_t until) {
  if (row.enabled != true) return false;
  if (row.usage_status && *row.usage_status != "ok" && *row.usage_status != "rate_limited") return false;
  if (!row.used_percent) return false;
  if (threshold > *row.used_percent) return true;
  if (row.windows.empty()) return row.resets_at && *row.resets_at <= until;
  bool blocked = false;
  for (const UsageWindow& w : row.windows) {
    if (is_feature_window(w) || std::isnan(w.used_percent) || !(w.used_percent >= threshold)) continue;
    blocked = true;
    if (!w.resets_at || *w.resets_at > until) return false;
  }
  return blocked;
}

std::optional<int64_t> signed_time(const json::Value* value) {
  int64_t out = 0;
  if (value == nullptr || !value->is_integer() || !value->get_i64(out)) return std::nullopt;
  return out;
}

}  // namespace

bool machine_read_is_current(const MachineRead& read) {
  return read.as_of.has_value() && read.failures < kStaleAfterFailures;
}

std::vector<std::string> remote_room_accounts(const Snapshot& snapshot, const Machine& machine,
                                              const MachineRead& read, int64_t lookahead, int64_t now) {
  const int64_t until = horizon(now, lookahead);
  std::vector<std::string> ids;
  for (const Account& account : snapshot.accounts) {
    if (account.pool != machine.pool) continue;
    const AccountRead* row = nullptr;
    for (const AccountRead& r : read.accounts) {
      if (r.id == account.id) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) continue;
    const double threshold = group_room_policy(snapshot.policies, account.provider, machine.pool).threshold_percent;
    if (has_room_there(*row, threshold, until)) ids.push_back(account.id);
  }
  return ids;
}

std::optional<RemoteGroupRoom> remote_group_room(const Snapshot& snapshot, const Machine& machine,
                                                 const MachineRead* read, bool critical, int64_t lookahead,
                                                 int64_t now) {
  if (read == nullptr || !machine_read_is_current(*read)) return std::nullopt;
  RemoteGroupRoom answer;
  for (const Account& account : snapshot.accounts) {
    if (account.pool == machine.pool) ++answer.account_count;
  }
  answer.in_use = critical;
  if (!answer.in_use && read->sessions) {
    for (const char* state : {"running", "waiting", "needs_you"}) {
      const auto found = read->sessions->counts.find(state);
      if (found != read->sessions->counts.end() && found->second > 0) {
        answer.in_use = true;
        break;
      }
    }
  }
  answer.room = remote_room_accounts(snapshot, machine, *read, lookahead, now).size();
  return answer;
}

std::optional<int64_t> group_dry_time(const json::Value& report, std::string_view group) {
  if (!report.is_object()) return std::nullopt;
  const json::Value* groups = report.find("groups");
  if (groups == nullptr || !groups->is_array()) return std::nullopt;
  for (const json::Value& row : groups->items()) {
    if (!row.is_object()) continue;
    const json::Value* pool = row.find("pool");
    if (pool == nullptr || !pool->is_string() || pool->as_string() != group) continue;
    const std::optional<int64_t> lasts = signed_time(row.find("ready_lasts_until"));
    if (!lasts) return std::nullopt;
    const std::optional<int64_t> back = signed_time(row.find("next_back_at"));
    if (back && *back <= *lasts) return std::nullopt;
    return lasts;
  }
  return std::nullopt;
}

}  // namespace lanternwick
