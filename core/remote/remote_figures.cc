#include "core/remote/remote_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/remote/remote_usage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr int64_t kFutureSlack = 60;
constexpr int64_t kNextCheckAfter = 600;

struct Update {
  Usage usage;
  std::string account_id;
  std::optional<std::string> usage_status;
};

bool is_status_word(const std::string& word) {
  if (word.empty() || word.size() > 40) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}


bool in_machine_group(const Snapshot& s, const std::string& pool) {
  return std::any_of(s.machines.begin(), s.machines.end(), [&](const Machine& m) { return m.pool == pool; });
}

bool newer_than_stored(const Account& account, int64_t observed_at) {
  return !account.usage || account.usage->observed_at < observed_at;
}

Usage usage_of(const AccountRead& figure) {
  const int64_t observed_at = *figure.observed_at;
  Usage usage;
  for (const UsageWindow& w : figure.windows) {
    if (!w.resets_at || *w.resets_at >= observed_at) usage.windows.push_back(w);
  }
  std::optional<double> largest;
  for (const UsageWindow& w : usage.windows) {
    if (std::isnan(w.used_percent)) continue;
    if (!largest || w.used_percent > *largest) largest = w.used_percent;
  }
  usage.used_percent = largest ? *largest : *figure.used_percent;
  usage.observed_at = observed_at;
  if (figure.resets_at && *figure.resets_at >= observed_at) usage.resets_at = figure.resets_at;
  usage.source = "provider";
  return usage;
}

std::vector<Update> updates_from(const Snapshot& snapshot, const RemoteUsage& usage) {
  std::vector<Update> updates;
  for (const Machine& machine : snapshot.machines) {
    auto entry = usage.find(machine.name);
    if (entry == usage.end() || !entry->second.as_of) continue;
    for (const AccountRead& figure : entry->second.accounts) {
      if (!figure.used_percent || !figure.observed_at) continue;
      auto account = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(), [&](const Account& a) {
        return a.id == figure.id && a.pool == machine.pool;
      });
      if (account == snapshot.accounts.end() || !newer_than_stored(*account, *figure.observed_at)) continue;
      if (!(*figure.used_percent >= 0 && *figure.used_percent <= 100)) continue;
      updates.push_back(Update{usage_of(figure), figure.id, figure.usage_status});
    }
  }
  return updates;
}

// One figure committed on its own; false when it was refused.
bool apply_update(AccountStore& store, const Update& update, int64_t now) {
  if (!is_valid_usage(update.usage) || update.usage.observed_at > now + kFutureSlack) return false;
  const std::string status =
      update.usage_status && is_status_word(*update.usage_status) ? *update.usage_status : std::string("ok");
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return false;
  Snapshot work = clone_snapshot(guard->committed());
  auto account = std::find_if(work.accounts.begin(), work.accounts.end(),
                              [&](const Account& a) { return a.id == update.account_id; });
  if (account == work.accounts.end() || !in_machine_group(work, account->pool)) return false;
  if (!newer_than_stored(*account, update.usage.observed_at)) return false;
  const int64_t checked_at = update.usage.observed_at;
  account->usage = update.usage;
  account->usage_health = UsageHealth{
      .status = status,
      .checked_at = checked_at,
      .next_check_at = checked_at > std::numeric_limits<int64_t>::max() - kNextCheckAfter
                           ? std::numeric_limits<int64_t>::max()
                           : checked_at + kNextCheckAfter,
  };
  return validate_snapshot(*guard, std::move(work)).ok();
}

}  // namespace

bool RemoteFiguresSeen::same(const std::pair<int64_t, uint64_t>& stamp) {
  MutexLock lock(mutex_);
  return last_ == stamp;
}

void RemoteFiguresSeen::remember(const std::pair<int64_t, uint64_t>& stamp) {
  MutexLock lock(mutex_);
  last_ = stamp;
}

RemoteFiguresSeen& process_remote_figures_seen() {
  static RemoteFiguresSeen seen;
  return seen;
}

FiguresCount apply_remote_figures(const std::filesystem::path& data_dir, AccountStore& store, const Snapshot& snapshot,
                                  RemoteFiguresSeen& seen) {
  FiguresCount count;
  if (snapshot.machines.empty()) return count;
  const auto status = platform::file_status((data_dir / kRemoteUsageFile).string());
  if (!status.ok()) return count;
  const std::pair<int64_t, uint64_t> stamp{status->modified_ns, status->size};
  if (seen.same(stamp)) return count;
  // A file that cannot be read gives no figures, and is handled all the same.
  const std::vector<Update> updates = updates_from(snapshot, read_remote_usage(data_dir));
  seen.remember(stamp);
  for (const Update& update : updates) {
    if (apply_update(store, update, store.clock().unix_now_secs())) {
      ++count.taken;
    } else {
      ++count.refused;
    }
  }
  return count;
}

}  // namespace lanternwick
