// The fallback chain walk, awaited once in every monitor pass: while an account is limited, and at
// most once a minute (every five minutes after an unreadable workflow list or a walk that found
// nothing stuck), it reads the key vault's open workflows, keeps those stuck on a limited account,
// finds each one's checkout, group and chain, asks the route planner for a route or a refusal
// word per executor, runs one executor walk and records it. At most four workflows are walked a
// walk; a workflow that reached its executor walk (or whose record is unreadable, serves a board
// request or has no checkout) is left alone for 900 seconds. The walk changes no chain, account or
// setting; it writes only its records, its gate and the log.
// Thread-safety: runs on the runtime's workers inside the monitor pass, one walk at a time; the
// vault's program runs on the blocking pool, files and the store through the blocking bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/async_runtime.h"
#include "core/agents/open_workflows.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr std::chrono::seconds kWalkSpendBudget{20};
inline constexpr size_t kMostWalkedWorkflows = 4;

struct FallbackWalkInputs {
  int64_t now = 0;             // the pass's wall clock, whole Unix seconds
  std::string program;         // the key vault's program; empty when it was not found
  bool handovers_open = false;
  std::chrono::steady_clock::duration budget = kWalkSpendBudget;
  std::chrono::seconds read_limit = kWorkflowReadLimit;  // each read of the vault's program
};

// Never fails to its caller: every problem is logged and ends the walk or passes one workflow over.
Task<void> walk_fallback_chain(std::shared_ptr<RuntimeState> runtime, FallbackWalkInputs inputs);

}  // namespace lanternwick
