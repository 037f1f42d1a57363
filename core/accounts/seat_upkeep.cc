#include "core/accounts/seat_upkeep.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/accounts/account_credentials.h"
#include "core/files/account_homes.h"
#include "core/log/event_log.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

int64_t now_of(const AccountStore& store) { return std::max<int64_t>(store.clock().unix_now_secs(), 0); }

enum class Ending { ended, ended_before, gone, running, unlocked, failed };

Ending end_one(AccountStore& store, const std::string& id) {
  const int64_t now = now_of(store);
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return Ending::unlocked;
  auto seat = guard->committed().delegated.find(id);
  if (seat == guard->committed().delegated.end()) return Ending::gone;
  if (seat->second.ended_at) return Ending::ended_before;
  if (now < seat->second.lease_until) return Ending::running;
  Snapshot s = clone_snapshot(guard->committed());
  if (Account* account = find_account(s, id)) account->enabled = false;
  std::erase_if(s.routes, [&](const auto& route) { return route.second == id; });
  s.delegated.at(id).ended_at = now;
  push_event(s, "delegation", id, "ended", store.clock());
  if (!commit_snapshot(*guard, std::move(s)).ok()) return Ending::failed;
  store.raise_change_counter();
  return Ending::ended;
}

bool purge_one(AccountStore& store, const std::string& id) {
  const int64_t now = now_of(store);
  auto credentials = lock_credential_writes(store);
  if (!credentials.ok()) return false;
  {
    auto guard = lock_store_writes(store);
    if (!guard.ok()) return false;
    auto seat = guard->committed().delegated.find(id);
    if (seat == guard->committed().delegated.end()) return false;
    const Delegation& d = seat->second;
    if (d.purged_at || !d.ended_at || *d.ended_at > now - kSeatPurgeAfter) return false;
  }
  // The store stays usable while the storage works; the credential lock keeps the sign-in still.
  if (Status deleted = delete_credential_item(store.credentials(), id); !deleted.ok()) {
    log_event("delegation_purge_failed", {{"account", id}, {"error", std::string(kCredentialStorageUnavailable)}});
    return false;
  }
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return false;
  Snapshot s = clone_snapshot(guard->committed());
  auto seat = s.delegated.find(id);
  if (seat == s.delegated.end()) return false;
  seat->second.purged_at = now;
  push_event(s, "delegation", id, "purged", store.clock());
  if (!commit_snapshot(*guard, std::move(s)).ok()) return false;
  store.raise_change_counter();
  return true;
}

}  // namespace

bool remove_account_home(const std::filesystem::path& data_dir, const std::string& account_id,
                         const HomeFreeCheck& home_free) {
  // A home in which a session starts or runs stays. A launch may reserve it between the check and
  // the move, so it is checked again where it went, and put back when it turned busy.
  const std::filesystem::path home = data_dir / "homes" / account_id;
  std::error_code ec;
  if (std::filesystem::symlink_status(home, ec).type() == std::filesystem::file_type::directory && !home_free(home)) {
    return false;
  }
  auto aside = set_account_home_aside(data_dir.string(), account_id);
  if (!aside.ok()) return false;
  if (!*aside) return true;
  if (!home_free((*aside)->aside)) {
    (void)put_account_home_back(**aside);
    return false;
  }
  return delete_account_home_aside(**aside).ok();
}

SeatUpkeepCounts purge_seat_delegations(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::vector<std::string>& to_end,
                                        const std::vector<std::string>& to_purge, const HomeFreeCheck& home_free) {
  SeatUpkeepCounts counts;
  for (const std::string& id : to_end) {
    const Ending ending = end_one(store, id);
    if (ending == Ending::ended) ++counts.ended;
    // A seat the store could not be locked for was chosen as run out; only one still serving, or
    // whose end failed to commit, keeps its home.
    if (ending != Ending::running && ending != Ending::failed) {
      (void)remove_account_home(data_dir, id, home_free);
    }
  }
  for (const std::string& id : to_purge) {
    if (purge_one(store, id)) ++counts.purged;
  }
  return counts;
}

}  // namespace lanternwick
