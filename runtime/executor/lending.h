// Lending this computer's subscription accounts to the person's other machines, which ask through
// this computer's restricted entry: the checks of a loan (the borrowers list, at most three loans
// a machine, an account a group can spare), the loan (the account handed out and noted "lent to
// ..." here, the loan kept in the machine feed's `lent_to` of "balancing.json") and its return
// with the sign-in the borrower holds. Every loan and return, refused or done, gets one line in
// "balancing.jsonl" and one event "machine_borrow".
// The waits for the renewal of a sign-in that is about to leave, shared with the surrenders.
// Thread-safety: the bodies hold the service's step lock "balance" from start to end, so loans,
// returns and the monitor's balancing never overlap; their work runs through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/accounts/account_hand_out.h"
#include "core/balancing/balancing_settings.h"
#include "core/balancing/coverage_rows.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"
#include "runtime/monitor/machine_feed_plan.h"
#include "runtime/operations/operation_variants.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace lend_message {
inline constexpr char kNoService[] =
    "Lanternwick does not run on this machine, so it cannot judge which account may be lent. Start it, then ask "
    "again.";
inline constexpr char kLeaseHours[] = "Give the lease in hours, from 1 to 72.";
inline constexpr char kNotBorrower[] =
    "This machine lends accounts only to the machines on its borrowers list (lanternwick feed set --borrower-add).";
inline constexpr char kMostLoans[] = "That machine already holds the most loans one machine may (3). Give one back first.";
inline constexpr char kNoneToLend[] =
    "No account here may be lent now: every group keeps its own ready accounts, or none has room in both windows.";
}  // namespace lend_message

inline constexpr size_t kLoansPerBorrower = 3;

// The account to lend to the machine with `sender_key`, or the refusal for it.
Result<std::string> check_lend_allowed(const Snapshot& snapshot, const std::vector<CoverageRow>& rows,
                                       const BalancingSettings& settings, const FeedExclusions& exclusions,
                                       const std::string& sender_key, Provider provider,
                                       const std::optional<std::string>& organization, int64_t now);

// What one loan or return was, for its log line.
struct LendRecord {
  std::string act;  // "lend" or "return"
  std::string provider;
  std::string borrower_key;
  std::optional<std::string> account, from;
  std::optional<int64_t> lease_until;
};
// Writes the event and the balancing log line ("borrower" cut to the key's first 8 characters);
// a log that cannot be written is only logged.
void record_lend_return(const std::filesystem::path& data_dir, const LendRecord& record, const std::string& outcome,
                        int64_t now);

// The service's wait while a renewal spends the token: at most 12 seconds, looking every 50 ms.
// Without the service nothing renews, and nothing is waited for.
RenewalWait renewal_wait(const std::shared_ptr<RuntimeState>& runtime);

Task<Result<json::Value>> run_lend_account(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                           std::shared_ptr<RuntimeState> runtime, op::LendAccount request,
                                           const TaskContext& context);
Task<Result<json::Value>> run_lend_return(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                          std::shared_ptr<RuntimeState> runtime, op::LendReturn request,
                                          const TaskContext& context);

}  // namespace lanternwick
