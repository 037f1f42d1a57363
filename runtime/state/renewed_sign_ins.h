// Renewed sign-ins on their way into the store: a refresh's result waits in the renewal context
// under the refresh token it spent until it is stored for every saved account that held that
// token (`store_renewed_sign_in`), and what an activation learns of an account from those tables
// before it puts the account's sign-in in place (`sign_in_being_renewed`,
// `check_renewed_sign_in`). The renewal tasks and the activation both store through here, so a
// renewed sign-in reaches the same accounts whoever finds it first.
// Thread-safety: any thread; every call blocks on the credential storage and takes the context's
// tables one at a time, never across a storage call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"
#include "runtime/state/renewal_context.h"

namespace lanternwick {

// Stores a renewed sign-in for every saved account holding `old_refresh_token` (with the
// fallback, for the accounts of its identity whose credential expires earlier); records the
// token dead for holders of another identity, whose seats end with it, and takes the renewal out
// of the waiting table.
// Gives the updated accounts.
Result<std::vector<std::string>> store_renewed_sign_in(AccountStore& store, RenewalContext& context,
                                                       const std::string& old_refresh_token,
                                                       const RefreshedSignIn& renewed, bool fallback);
// Stores `sign_in` for the saved Claude OAuth accounts of the provider account whose stored
// credential expires earlier, each through the account save (`save_account_sign_in`), which
// records the update and clears a usage reading of the old sign-in. Stops at the first refusal.
// Gives the updated accounts.
Result<std::vector<std::string>> store_sign_in_for_identity(AccountStore& store, const std::string& provider_account_id,
                                                            const Credential& sign_in);

// Stores the renewal waiting for the account's stored refresh token, if any: none when nothing
// waits; renewed when the account got it; sign_in_ended or no_change when it went to other
// holders only; failed when it could not be stored.
std::optional<RenewalResult> adopt_refreshed_sign_in(AccountStore& store, RenewalContext& context,
                                                     const std::string& account_id);

// True while a refresh of the account's stored refresh token is in flight.
bool sign_in_being_renewed(AccountStore& store, RenewalContext& context, const std::string& account_id);

// What the renewal tables say of an account's stored sign-in.
enum class RenewedSignIn {
  nothing,     // no renewal of its stored refresh token waits
  not_held,    // a renewal waited and went to other accounts
  stored,      // a renewal waited and is now stored for this account
  ended,       // a renewal waited, went elsewhere, and this account's sign-in has ended
  not_stored,  // a renewal waits and could not be stored yet
};
RenewedSignIn check_renewed_sign_in(AccountStore& store, RenewalContext& context, const std::string& account_id);

}  // namespace lanternwick
