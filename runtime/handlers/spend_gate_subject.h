// Whether a start spends on a paid route, and for which folder: OpenCode or Hermes by `launch`,
// an API-key account by `launch`, a workflow continued on OpenCode, Hermes or an API-key account,
// a catalog agent on the OpenRouter key, or one through a pool whose selected Claude account is
// an API key. The operation runner asks it before a store-changing operation and sends a start
// that spends through the spend gate; the arms of `launch` and `launch_agent` ask it before their
// own timed gate.
// Thread-safety: any thread; it reads one store snapshot and checks the folder on disk (blocks).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/limits/spend_verdict.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

struct SpendGateSubject {
  std::string folder;  // as `check_project_folder` gave it
  std::optional<std::string> workflow;
  bool api_key_account = false;  // the route is an API-key account, not an agent's own key
  PaidKind paid_kind() const { return api_key_account ? PaidKind::key : PaidKind::agent; }
};

// None when the start does not pass the gate (subscriptions, a `launch` with arguments that is
// not in place, `launch_agent` via "anthropic", every other operation); the folder check's or the
// store's message when the start is refused; else the subject.
Result<std::optional<SpendGateSubject>> spend_gate_subject(AccountStore& store, const std::filesystem::path& data_dir,
                                                           const Operation& operation);
Result<std::optional<SpendGateSubject>> spend_gate_subject(AccountStore& store, const std::filesystem::path& data_dir,
                                                           const op::Launch& launch);
Result<std::optional<SpendGateSubject>> spend_gate_subject(AccountStore& store, const std::filesystem::path& data_dir,
                                                           const op::LaunchAgent& agent);

// The runner's question, which also knows `continue`: a continuation that names no target gets
// the one chosen for it written into its `id` (whether it spends or not), so the operation then
// carried out starts that target; the target's checks (its agent, the workflow id, the folder,
// a subscriptions-only group) answer their own messages; the subject carries the workflow id.
Result<std::optional<SpendGateSubject>> spend_gate_subject(RuntimeState& runtime, Operation& operation);

}  // namespace lanternwick
