// The pass's renewal schedule: when each enabled Claude OAuth sign-in with an expiry and a
// refresh token falls due (ten minutes before it expires), rebuilt only when the accounts, their
// stored sign-ins or the refused-credential tables changed since (a fingerprint) or when the last
// build could not read every sign-in; then the due accounts are renewed one after another, at
// most two renewals per pass, an account that was not renewed waiting 60 seconds before the next
// try. The renewal itself goes through the renewal seam, which takes the step lock "renewal".
// A step of the monitor pass (with native access only); credential reads through the bridge.
#pragma once

#include "runtime/monitor/pass_context.h"

namespace lanternwick {

inline constexpr int64_t kRenewalLead = 600;
inline constexpr int64_t kRenewalRetry = 60;
inline constexpr int kRenewalsPerPass = 2;

Task<bool> renew_scheduled_sign_ins(PassContext& pass);

}  // namespace lanternwick
