// What the monitor loop carries from one pass to the next (`MonitorState`), and what the steps of
// one pass share (`PassContext`): the pass's inputs from the loop and the values one step hands
// to a later one (the pass's copy of the store, the due list, the rotation inputs).
// A step body is awaited by the pass; its answer false ends the pass there.
// Lives on the monitor's task; nothing else touches either record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "core/log/event_log.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"
#include "runtime/monitor/renewal_engine.h"
#include "runtime/monitor/renewal_pass.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// When each scheduled Claude sign-in falls due for renewal, and the accounts not to retry yet.
struct RenewalSchedule {
  bool complete = false;           // built with every sign-in read
  uint64_t fingerprint = 0;        // of the accounts and sign-ins it was built from
  std::vector<std::pair<std::string, int64_t>> due;  // account id, due time; store order
  std::unordered_map<std::string, int64_t> backoff;  // account id -> not before
};

// What one pass hands to the next.
struct MonitorState {
  int64_t last_renewal_at = 0;
  SwapMemo swap;
  int64_t last_pool_rotation_at = 0;
  RenewalSchedule renewal_schedule;
};

using MonitorStop = WatchValue<bool>;

struct UsageCheckServices;

struct PassContext {
  MonitorState& state;
  RuntimeState& runtime;
  bool native_access;
  uint64_t now;
  MonitorStop& stop;
  std::shared_ptr<RenewalEngine> engine;
  // What the pass's usage checks reach the store, the gate and the providers with.
  std::shared_ptr<const UsageCheckServices> services;
  bool has_claude_oauth = false;
  std::shared_ptr<const Snapshot> pass_snapshot;
  UsageMode usage_mode = UsageMode::smart;
  std::vector<Account> usage_due_list;
  std::optional<RotationInputs> rotation_inputs;

  int64_t now_secs() const { return static_cast<int64_t>(now); }
};

// Logs one event of the pass to the log its usage checks use (the process's by default).
void pass_event(const PassContext& pass, std::string_view name, std::initializer_list<EventField> fields);
// That log itself, whose counts the activity digest writes.
EventLog& pass_log(const PassContext& pass);

// A step's body; false ends the pass.
using StepBody = Task<bool> (*)(PassContext&);

}  // namespace lanternwick
