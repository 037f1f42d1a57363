// The agent homes of stored accounts: the folder named by the account id in "homes" of the data
// folder. Removing an account sets its home aside inside "homes" first, so that the home can be
// put back when the store refuses the removal, and deletes it only once the account is gone.
// Thread-safety: no state; any thread. Calls block on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

namespace home_message {
inline constexpr char kInvalidAccount[] = "Invalid account.";
inline constexpr char kUnsafe[] = "Unsafe account home.";
inline constexpr char kUnavailable[] = "Account home unavailable.";
inline constexpr char kCleanupFailed[] = "Account home cleanup failed. Close its sessions and retry.";
}  // namespace home_message

// A home moved aside: where it went and where it belongs.
struct HomeAside {
  std::string aside;
  std::string home;
};

// Moves the account's home to a hidden name inside "homes"; none when the account has no home
// (or none that can be looked at). The account id must be a UUID ("Invalid account." before the
// disk is touched); a home that is a link ("Unsafe account home.") or that the user does not own
// (`check_private_path`'s message) stays where it is.
Result<std::optional<HomeAside>> set_account_home_aside(std::string_view data_dir, std::string_view account_id);
// Puts a home set aside back in place.
Status put_account_home_back(const HomeAside& home);
// Deletes a home set aside, with its content; links inside are removed, never followed.
Status delete_account_home_aside(const HomeAside& home);

}  // namespace lanternwick
