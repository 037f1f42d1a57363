// The guarded usage check of one account, the one way in for the monitor pass and the `usage`
// operation. Around the check of one account it keeps: one check per account at a time, a
// waiting run taking the finished run's answer when the store did not change meanwhile; the
// account's and the provider's holds; pacing and the provider's two permits; a 25-second
// deadline; the sign-in renewal before the check; and an ended sign-in once the provider keeps
// refusing a credential for 60 seconds. With `learn` it first lets the account's identity at the
// provider and then its Claude profile be learned (each at most once per 600 seconds per account);
// the monitor pass and a check the person asked for learn, so an account added without an
// identity can be renewed.
// Runs as a task on the runtime's workers; any number may run at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "async/async_runtime.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/store/account_store.h"
#include "runtime/monitor/account_usage_check.h"
#include "runtime/monitor/renewal_engine.h"
#include "runtime/state/runtime_state.h"
#include "runtime/state/seen_credentials.h"
#include "runtime/state/usage_gate.h"

namespace lanternwick {

struct UsageCheckServices {
  std::shared_ptr<AccountStore> store;
  std::shared_ptr<UsageGate> gate;
  std::shared_ptr<SeenCredentials> seen;
  std::shared_ptr<RenewalEngine> engine;
  std::shared_ptr<ProfileAttempts> attempts;  // identity learning; none: nothing is learned
  UsageFetchSettings fetch;
  std::chrono::milliseconds deadline{25'000};
};

struct UsageCheckRun {
  std::string account_id;
  bool check_now = false;  // the person asked (the `usage` operation)
  bool learn = false;      // learn the account's identity and profile first
};

Task<Result<Usage>> run_usage_check(UsageCheckRun run, UsageCheckServices services);

// The services of the running service: its store, gate, refused credentials, sign-in renewal,
// identity learning's attempts and usage client.
UsageCheckServices usage_services(RuntimeState& runtime);

// A check the person asked for now (the `usage` operation).
Task<Result<Usage>> check_usage_now(std::string account_id, UsageCheckServices services);

// Looks up and stores the identity of a Claude OAuth account that has none yet (Claude OAuth accounts only, at most once per 600 seconds each).
Task<void> learn_account_identity(const std::string& account_id, const UsageCheckServices& services);

}  // namespace lanternwick
