// The service's renewal engine (`ClaudeRenewalEngine`): what the usage checks and the monitor
// reach through the renewal seam, built from the renewal of one account (account_renewal) and the
// renewal of Claude Code's own sign-in (renewal_pass), which it alone joins.
// Runs on the caller's task; see those modules for their locks.
#pragma once

#include "runtime/monitor/account_renewal.h"
#include "runtime/monitor/renewal_engine.h"

namespace lanternwick {

// The engine the usage checks reach: renewals under "usage_renewal" with the step lock, and
// the profile look-up.
class ClaudeRenewalEngine : public RenewalEngine {
 public:
  ClaudeRenewalEngine(RenewalServices services, StepLock* gate) : services_(std::move(services)), gate_(gate) {}
  Task<RenewalVerdict> run_usage_renewal(const std::string& account_id, bool forced) override;
  Task<std::optional<ExternalIdentity>> fetch_profile_identity(const std::string& access_token) override;
  Task<void> learn_profile(const std::string& account_id) override;
  Task<RenewalVerdict> renew_scheduled_sign_in(const std::string& account_id) override;
  Task<void> renew_claude_code_sign_in() override;
  // Brings forward the next usage check of each hot group's best rotation candidate.
  void rotate_pools_after_usage(RuntimeState& runtime, int64_t now) override;
  void rotate_accounts(RuntimeState& runtime, bool native_access, const RotationInputs& inputs) override;

 private:
  RenewalServices services_;
  StepLock* gate_;
};

}  // namespace lanternwick
