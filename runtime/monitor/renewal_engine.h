// The seam through which the monitor and the usage checks reach the sign-in renewal and the
// account rotation: renewing one account's sign-in before a check (or, forced, after a
// rejection) or when the pass's renewal schedule says it is due, renewing the sign-in Claude
// Code itself uses, looking up the identity a provider's profile endpoint names for an access
// token, learning an account's Claude profile, and the rotations the pass drives. The base class
// renews nothing, learns nothing and rotates nothing ("no verdict") for runs outside the service;
// the service's engine is `ClaudeRenewalEngine` (runtime/monitor/claude_renewal_engine).
// Thread-safety: an engine is shared by every task of the service; calls may overlap. The
// synchronous calls block and run through the blocking bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "core/external/sign_in_documents.h"
#include "core/records/account_records.h"

namespace lanternwick {

class RuntimeState;

enum class RenewalVerdict { none, renewed, ended };

// What the confirmation and the rotation of one pass share.
struct RotationInputs {
  // Claude Code's own sign-in, read only when a "claude_cli" policy is enabled.
  std::optional<ExternalSignIn> claude_code_sign_in;
  // True when that read was made and failed: the pass then does not read it again.
  bool claude_code_unreadable = false;
  // Accounts whose stored sign-in a provider refused.
  std::vector<std::string> usage_state_texts;
};

class RenewalEngine {
 public:
  virtual ~RenewalEngine() = default;
  // Renews the account's sign-in under the label "usage_renewal"; `forced` after a rejection.
  virtual Task<RenewalVerdict> run_usage_renewal(const std::string& account_id, bool forced);
  // The identity the provider's profile endpoint gives for the token; none without an answer.
  virtual Task<std::optional<ExternalIdentity>> fetch_profile_identity(const std::string& access_token);
  // Learns the Claude profile (identity and Claude Code's account document) of the account.
  virtual Task<void> learn_profile(const std::string& account_id);
  // The pass's scheduled renewal of one account; the engine takes the step lock "renewal".
  virtual Task<RenewalVerdict> renew_scheduled_sign_in(const std::string& account_id);
  // Renews the sign-in Claude Code itself uses when it belongs to a saved account and is due.
  virtual Task<void> renew_claude_code_sign_in();
  // Applies fresh usage and the rotation policies to every group; commits only a change.
  virtual void rotate_pools_after_usage(RuntimeState& runtime, int64_t now);
  // Decides and performs the automatic rotations; called under the step lock "rotate".
  virtual void rotate_accounts(RuntimeState& runtime, bool native_access, const RotationInputs& inputs);
};

}  // namespace lanternwick
