// `send_account` for a Claude or Codex account (a Kimi Code account goes to its own send): the
// delegation's lease and sender key, the call back of an account that lives on a third machine,
// the ordinary Claude Code moved to another account, the send itself through the blocking
// bridge, then its records: the seat record, the group that stands for the machine and, for a
// delegated seat, what was delegated.
#pragma once

#include <filesystem>
#include <memory>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/remote/seat_journal.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// A nested operation run by the executor.
using NestedRun = std::function<Task<Result<json::Value>>(Operation)>;

// The person's decision an operation carries, as a seat record keeps it.
std::optional<SeatDecision> seat_decision_of(const std::optional<op::Decision>& decision);

// Completes the "granted" record of a send from the lending step's answer (the account's id on
// the other machine, the fingerprint sent) and appends it to the seat journal, but only when the
// other machine reported that id: a seat it did not name cannot be called back. Answers the
// completed record.
Seat record_granted_seat(const std::filesystem::path& data_dir, const json::Value& answer, Seat seat);

Task<Result<json::Value>> send_account_arm(op::SendAccount request, std::shared_ptr<AccountStore> store,
                                           std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                           NestedRun nested, const TaskContext& context);

}  // namespace lanternwick
