// The seam through which usage checks reach the sign-in renewal: renewing one account's sign-in
// before a check (or, forced, after a rejection) and looking up the identity a provider's profile
// endpoint names for an access token. This build carries no renewal engine: the base class
// renews nothing and learns nothing ("no verdict"), and the checks go on without it.
// Thread-safety: an engine is shared by every task of the service; calls may overlap.
#pragma once

#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "core/records/account_records.h"

namespace lanternwick {

enum class RenewalVerdict { none, renewed, ended };

class RenewalEngine {
 public:
  virtual ~RenewalEngine() = default;
  // Renews the account's sign-in under the label "usage_renewal"; `forced` after a rejection.
  virtual Task<RenewalVerdict> run_usage_renewal(const std::string& account_id, bool forced);
  // The identity the provider's profile endpoint gives for the token; none without an answer.
  virtual Task<std::optional<ExternalIdentity>> fetch_profile_identity(const std::string& access_token);
};

}  // namespace lanternwick
