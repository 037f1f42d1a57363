// After a launch or a dispatch renewed an account's Claude sign-in, Claude Code's own sign-in may
// hold the renewed one: when it belongs to the account's identity and its sign-in is confirmed to
// be that account's, it is saved as the account's credential, so that the store and Claude Code
// agree. Every refusal and failure ends it silently.
// Thread-safety: blocking; any thread (callers use the blocking bridge).
#pragma once

#include <string>

#include "runtime/monitor/account_renewal.h"

namespace lanternwick {

// Whether `credential` is known to be the sign-in of `identity`: 0 known to be, 1 another
// identity's or none known, 2 cannot be told.
int confirm_credential_identity(const RenewalServices& services, const ExternalIdentity& identity,
                                const Credential& credential);

// Reads Claude Code's current sign-in once more and saves it for `account_id` when its identity
// equals the account's field by field, `confirm_credential_identity` answers 0, and it lasts
// longer than the stored one (a sign-in whose token the renewal spent is never taken back).
void adopt_external_sign_in(const RenewalServices& services, const std::string& account_id);

}  // namespace lanternwick
