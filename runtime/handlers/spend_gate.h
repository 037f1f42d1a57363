// The spend gate: whether a paid start may start, against the spending ceilings of "spend.json"
// and the balance of the OpenRouter keys. `spend_verdict` reads the store (unless the caller hands
// it the copy to decide on) and the file, reads the start's key (and, under a machine ceiling,
// every other key) as tasks of their own each bounded by the wait, reads the file again, decides
// (`decide_spend_verdict`), logs "spend_gate" {"verdict"}, records a reached ceiling's question and
// the task's first baseline, and answers a refusal message or a `PaidStartPass`. Its entries:
// `decide_paid_start` for the operation runner, drawing its wait from a shared `TimeBudget`, and
// `spend_gate_timer` for a start an operation's arm makes itself (20 seconds from its first step,
// no more than 12 of them waited), and `handover_gate` for a hand-over, which adds the
// subscriptions-only rule and the check that the folder kept the key the offer was made with.
// Thread-safety: the tasks run on any loop; file and store work goes through the blocking bridge;
// the budget's lock is held only for one read or one subtraction. The entries take no lock of
// their own: the callers decide under the runtime's `paid_start_lock`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/limits/spend_verdict.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr std::chrono::seconds kSpendWaitCap{12};
inline constexpr std::chrono::seconds kPaidStartBudget{20};

// A refusal message, or the pass.
using SpendOutcome = std::variant<std::string, PaidStartPass>;

struct SpendRequest {
  std::chrono::steady_clock::duration wait{};  // the longest any one key reading may take
  std::shared_ptr<AccountStore> store;
  std::filesystem::path data_dir;
  std::string folder;
  std::optional<std::string> workflow;
  PaidKind paid = PaidKind::agent;
  // The store's content to decide on, read by the caller; null: read the store afresh.
  std::shared_ptr<const Snapshot> snapshot;
};

Task<SpendOutcome> spend_verdict(SpendRequest request, TaskContext context);

// The remaining time from which each decision of one run draws its wait.
class TimeBudget {
 public:
  explicit TimeBudget(std::chrono::steady_clock::duration total) : remaining_(total) {}
  // min(remaining, 12 s).
  std::chrono::steady_clock::duration read() const;
  // Subtracts the time since `start`, stopping at zero.
  void charge(std::chrono::steady_clock::time_point start);

 private:
  mutable Mutex mu_;
  std::chrono::steady_clock::duration remaining_ GUARDED_BY(mu_);
};

Task<SpendOutcome> decide_paid_start(TimeBudget& budget, std::shared_ptr<AccountStore> store,
                                     std::filesystem::path data_dir, std::string folder,
                                     std::optional<std::string> workflow, PaidKind paid, TaskContext context);

// Go on (none) or a refusal message. Inside a paid-start scope it goes on at once; otherwise the
// pass is dropped and a baseline it recorded stays.
Task<std::optional<std::string>> spend_gate_timer(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                                  std::string folder, std::optional<std::string> workflow,
                                                  PaidKind paid, TaskContext context);

// What a hand-over offer tells its gate: the work's folder and task, and the folder's OpenRouter
// key as it was when the offer was made (none: the offer expects nothing).
struct HandoverSpend {
  std::string dir;
  std::optional<std::string> workflow;
  std::optional<FolderKey> key;
};

// The gate of a hand-over: go on (none) or a refusal message. A folder of a subscriptions-only
// group is refused first, even inside a paid-start scope ("subscriptions_only" {"refused":
// "handover_gate"}); inside one it then goes on. Otherwise the verdict waits at most to
// `deadline` (and 12 seconds), and a pass whose key differs from the offer's (unless the start
// spends on a key, or the offer expects nothing) or from the store read afterwards means the
// folder moved: its baseline is withdrawn and "folder_moved" "refused" is logged.
Task<std::optional<std::string>> handover_gate(std::chrono::steady_clock::time_point deadline,
                                               std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                               HandoverSpend offer, PaidKind paid, TaskContext context);

// "spend_gate" {"folder_moved": "gated_again" when `again`, else "refused"}.
void folder_moved_event(bool again);

}  // namespace lanternwick
