// The paid-start scope: the `PaidStartPass` of a paid start already decided on this operation,
// held as a slot of the operation's `TaskContext`; or no pass, for a start its caller judged
// unpaid (a fallback step on a subscription), which the runner then neither gates nor checks. The runner sets it around the executor's run of
// a passed start; everything that operation runs, its nested runs and blocking steps included,
// sees it, and no other operation does. Inside it the timed spend gate lets a start go on, and
// the OpenRouter launch compares the folder's key with the pass's `key_at_start`.
// Thread-safety: a value in a context; contexts are copied, never shared for writing.
#pragma once

#include <memory>
#include <optional>

#include "async/task_context.h"
#include "core/limits/spend_records.h"

namespace lanternwick {

struct PaidStartScope {
  std::optional<PaidStartPass> pass;
};

// A copy of the pass of the scope `context` holds, or none outside one or in one without a pass.
inline std::optional<PaidStartPass> read_paid_start_scope(const TaskContext& context) {
  if (auto scope = context.get<PaidStartScope>()) return scope->pass;
  return std::nullopt;
}

// True inside a paid-start scope, with a pass or without.
inline bool in_paid_start_scope(const TaskContext& context) { return context.get<PaidStartScope>() != nullptr; }

// `context` with a paid-start scope holding `pass`.
inline TaskContext with_paid_start_scope(TaskContext context, PaidStartPass pass) {
  context.put(std::make_shared<PaidStartScope>(PaidStartScope{std::move(pass)}));
  return context;
}

// `context` with a paid-start scope holding no pass.
inline TaskContext with_unpaid_start_scope(TaskContext context) {
  context.put(std::make_shared<PaidStartScope>(PaidStartScope{std::nullopt}));
  return context;
}

}  // namespace lanternwick
