// The upkeep of seats other machines delegated to this computer once their lease ran out: ending
// them (switched off, no group's selection, agent home gone) and, 30 days after the end, deleting
// their sign-ins (the account record stays, marked purged). Each seat is checked again under the
// store's write lock, so a lease extended after the lists were chosen keeps its seat serving.
// Thread-safety: any thread; blocks on the store, the credential storage and the file system.
// Lock order: the credential lock before the store's write lock; the sign-in is deleted with the
// credential lock alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

// A seat's sign-in is deleted this long after its delegation ended.
inline constexpr int64_t kSeatPurgeAfter = 2'592'000;

// Whether no session starts or runs in an agent home folder (the caller's launch-folder check).
using HomeFreeCheck = std::function<bool(const std::filesystem::path& home)>;

struct SeatUpkeepCounts {
  uint32_t ended = 0;
  uint32_t purged = 0;
};

// Ends the seats of `to_end` whose lease ran out (now is not before its end) and purges the sign-ins
// of `to_purge` ended at least 30 days ago, each in order. A seat that fails (a lock, a commit, the
// deletion) stays as it was for the next pass. The agent home of a seat goes when the seat was
// ended here or before, is no longer delegated, or the store could not be locked for it; never
// while it is found still serving, nor while `home_free` finds a session starting or running in it.
SeatUpkeepCounts purge_seat_delegations(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::vector<std::string>& to_end,
                                        const std::vector<std::string>& to_purge, const HomeFreeCheck& home_free);

// Deletes the account's agent home in the data folder; false when there was one and it stays (it
// is refused as it stands, or `home_free` finds a session starting or running in it).
bool remove_account_home(const std::filesystem::path& data_dir, const std::string& account_id,
                         const HomeFreeCheck& home_free);

}  // namespace lanternwick
