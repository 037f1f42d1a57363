// The pass's Kimi Code usage step: while a fallback chain is stored, the Kimi Code accounts here
// whose check is due (at most one every ten minutes each) have their usage read side by side, and
// each reading is recorded in the runtime state's book as soon as it comes: which accounts are out of quota until
// when, and each account's peak share, by which the chains rank Kimi Code accounts.
// Loops: runs on the pass's loop; the store and home reads go through the blocking bridge, and
// each reading is a task of its own on the same executor. The book's lock is never held across a
// wait.
#pragma once

#include <cstdint>

#include "async/async_runtime.h"
#include "runtime/handlers/kimi_usage_reads.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

Task<void> run_kimi_usage_step(RuntimeState& runtime, int64_t now, KimiBase base);

}  // namespace lanternwick
