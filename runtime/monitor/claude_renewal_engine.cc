#include "runtime/monitor/claude_renewal_engine.h"

#include <algorithm>

#include "core/usage/rotation_scans.h"
#include "runtime/monitor/renewal_pass.h"
#include "runtime/monitor/rotation_pass.h"
#include "runtime/monitor/token_refresh.h"

namespace lanternwick {
namespace {

RenewalVerdict verdict_of(RenewalResult result) {
  if (result == RenewalResult::renewed) return RenewalVerdict::renewed;
  if (result == RenewalResult::sign_in_ended) return RenewalVerdict::ended;
  return RenewalVerdict::none;
}

}  // namespace

Task<void> ClaudeRenewalEngine::learn_profile(const std::string& account_id) {
  std::string id = account_id;
  (void)co_await learn_claude_profile(services_, std::move(id), false);
}

Task<RenewalVerdict> ClaudeRenewalEngine::renew_scheduled_sign_in(const std::string& account_id) {
  std::string label = "renewal";
  const RenewalResult result = co_await renew_account_sign_in(services_, account_id, std::move(label), gate_, false);
  co_return verdict_of(result);
}

Task<void> ClaudeRenewalEngine::renew_claude_code_sign_in() {
  if (gate_) (void)co_await renew_live_sign_in(services_, *gate_);
}

void ClaudeRenewalEngine::rotate_pools_after_usage(RuntimeState& runtime, int64_t now) {
  (void)warm_rotation_candidates(*runtime.store(), now);
}

void ClaudeRenewalEngine::rotate_accounts(RuntimeState& runtime, bool native_access, const RotationInputs& inputs) {
  const int64_t now = std::max<int64_t>(services_.clock->unix_now_secs(), 0);
  (void)::lanternwick::rotate_accounts(runtime, native_access, services_.own, inputs.usage_state_texts, now,
                                       inputs.claude_code_sign_in, inputs.claude_code_unreadable);
}

Task<RenewalVerdict> ClaudeRenewalEngine::run_usage_renewal(const std::string& account_id, bool forced) {
  std::string label = "usage_renewal";
  const RenewalResult result = co_await renew_account_sign_in(services_, account_id, std::move(label), gate_, forced);
  co_return verdict_of(result);
}

Task<std::optional<ExternalIdentity>> ClaudeRenewalEngine::fetch_profile_identity(const std::string& access_token) {
  std::string token = access_token;
  co_return co_await fetch_claude_identity(*services_.context, std::move(token));
}

}  // namespace lanternwick
