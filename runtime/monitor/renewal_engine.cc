#include "runtime/monitor/renewal_engine.h"

namespace lanternwick {

Task<RenewalVerdict> RenewalEngine::run_usage_renewal(const std::string&, bool) { co_return RenewalVerdict::none; }

Task<std::optional<ExternalIdentity>> RenewalEngine::fetch_profile_identity(const std::string&) {
  co_return std::nullopt;
}

Task<void> RenewalEngine::learn_profile(const std::string&) { co_return; }

Task<RenewalVerdict> RenewalEngine::renew_scheduled_sign_in(const std::string&) { co_return RenewalVerdict::none; }

Task<void> RenewalEngine::renew_claude_code_sign_in() { co_return; }

void RenewalEngine::rotate_pools_after_usage(RuntimeState&, int64_t) {}

void RenewalEngine::rotate_accounts(RuntimeState&, bool, const RotationInputs&) {}

}  // namespace lanternwick
