// Which account a launch uses: the account chosen for a provider in a folder when the launch
// names none (the folder's group's own, one borrowed from another group, or the folder rules'),
// and the managed run of a seat another machine delegated when it is launched unattended.
// Thread-safety: any thread; each call reads its own copy of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace launch_account_message {
inline constexpr char kSelectGroupAccount[] =
    "Select this project's account for the provider first (lanternwick accounts select).";
inline constexpr char kSelectAccount[] = "Select an account for this provider first (lanternwick accounts select).";
}  // namespace launch_account_message

// The id of the account for `provider` in `folder` (already checked) at `now`.
Result<std::string> choose_launch_account(const AccountStore& store, Provider provider, std::string_view folder,
                                          int64_t now);

// The group's selected account when it is usable, else its least loaded free serving account.
std::optional<std::string> pool_own_account(const Snapshot& snapshot, Provider provider, std::string_view pool);
// The least loaded account of another group that may be lent to `pool`.
std::optional<std::string> borrow_account_for_pool(const Snapshot& snapshot, Provider provider,
                                                   std::string_view pool);
bool may_lend_to_pool(const Snapshot& snapshot, Provider provider, std::string_view pool, const Account& account);

// An isolated, headless launch without a holder of a delegated seat that is not a Codex account
// runs managed: `mode` becomes "managed" and "launch_delegated_managed" is logged. Leaves the
// mode alone when the store cannot be read.
void manage_delegated_launch(const AccountStore& store, std::string_view account_id, std::string& mode,
                             bool headless, bool has_holder);

}  // namespace lanternwick
