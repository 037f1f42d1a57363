#include "runtime/executor/operation_runner.h"

#include <boost/asio/this_coro.hpp>

#include "runtime/executor/assign_there.h"
#include "runtime/executor/console_handover.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/account_events.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/suggestion_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/handlers/spend_gate_subject.h"
#include "runtime/state/paid_start_scope.h"
#include "runtime/operations/isolation_redaction.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/request_context.h"
#include "runtime/sessions/launch_scope.h"
#include "async/blocking.h"

namespace lanternwick {

Result<json::Value> hide_isolated_names(Result<json::Value> answer, const AccountStore& store) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return answer;
  return finish_operation_context(std::move(answer), build_isolation_redactions(**snapshot));
}

namespace {

// What the operation changes of accounts and groups, decided before it runs, for analytics; none
// when analytics is off.
std::optional<AccountEventRecord> decide_account_event(const Operation& operation, RuntimeState& runtime,
                                                       const TaskContext& context) {
  if (!runtime.analytics_handle()) return std::nullopt;
  return run_blocking(context, [&] { return operation_account_event(operation, *runtime.store()); });
}

// Records the events of an operation that succeeded, still under the operation lock.
Task<void> record_account_event(const AccountEventRecord& event, std::shared_ptr<RuntimeState> runtime,
                                const TaskContext& context) {
  if (run_blocking(context, [&] { return record_account_events(*runtime, event); })) {
    start_analytics_flush(runtime->analytics_handle(), co_await boost::asio::this_coro::executor);
  }
}

// The paid road: under the paid-start lock, decide; under the operation lock as well, check that
// the folder's OpenRouter key is still bound as decided and run the executor inside a paid-start
// scope holding the pass. A folder that moved lets the operation lock go, withdraws the pass's
// baseline and decides once more on the same budget; a second move refuses.
Task<Result<json::Value>> run_paid_start(Operation operation, SpendGateSubject paid,
                                         std::shared_ptr<RuntimeState> runtime, TaskContext context) {
  auto store = runtime->store();
  auto data_dir = runtime->data_dir();
  AsyncMutex::Guard paid_guard = co_await runtime->paid_start_lock().lock();
  TimeBudget budget(kPaidStartBudget);
  bool first_try = true;
  for (;;) {
    SpendOutcome outcome =
        co_await decide_paid_start(budget, store, data_dir, paid.folder, paid.workflow, paid.paid_kind(), context);
    if (auto* refusal = std::get_if<std::string>(&outcome)) co_return Error{*refusal};
    PaidStartPass pass = std::move(std::get<PaidStartPass>(outcome));
    {
      AsyncMutex::Guard guard = co_await runtime->operation_lock().lock();
      Result<Snapshot> snapshot = run_blocking(context, [&] { return snapshot_copy(*store); });
      if (!snapshot.ok()) co_return snapshot.error();
      if (key_binding_unchanged(pass, *snapshot)) {
        const std::optional<AccountEventRecord> account_event = decide_account_event(operation, *runtime, context);
        TaskContext scoped = with_paid_start_scope(context, std::move(pass));
        Result<json::Value> answer =
            co_await execute_operation(std::move(operation), store, std::move(data_dir), runtime, scoped);
        if (answer.ok() && account_event) co_await record_account_event(*account_event, runtime, context);
        co_return answer;
      }
    }
    run_blocking(context, [&] { withdraw_pass_baseline(pass, data_dir); });
    folder_moved_event(first_try);
    if (!first_try) co_return Error{kFolderMoved};
    first_try = false;
  }
}

}  // namespace

Task<Result<json::Value>> run_operation(Operation operation, std::shared_ptr<RuntimeState> runtime,
                                        TaskContext context) {
  // A launch-like operation runs in a launch scope: `launched` enters one naming its launcher;
  // any other enters one unless it already runs inside one. The scoped run is a named value, not a
  // temporary of the awaited call.
  std::optional<LaunchedBy> launched_by;
  if (auto* launched = operation.get<op::Launched>()) {
    if (launched->inner.empty() || !is_launching_operation(launched->inner)) {
      co_return Error{kOnlyLaunchNamesLauncher};
    }
    Result<LaunchedBy> checked =
        run_blocking(context, [&] { return check_launch_names(launched->by, *runtime->store()); });
    if (!checked.ok()) co_return checked.error();
    launched_by = std::move(*checked);
    Operation inner = std::move(launched->inner);
    operation = std::move(inner);
  }
  if (launched_by || (is_launching_operation(operation) && launch_scope_of(context) == nullptr)) {
    auto held = std::make_shared<Operation>(std::move(operation));
    ScopedOperation scoped = [held, runtime](TaskContext inner_context) {
      return run_operation(std::move(*held), runtime, std::move(inner_context));
    };
    const Clock& clock = runtime->store()->clock();
    Result<json::Value> answer = co_await run_in_launch_scope(std::move(launched_by), context, scoped, clock);
    co_return answer;
  }
  // Offering a continued session to a console is the runner's own road.
  if (const auto* console = operation.get<op::ContinueToConsole>()) {
    op::ContinueToConsole request = *console;
    co_return co_await continue_to_console(std::move(request), std::move(runtime), context, run_operation);
  }
  auto store = runtime->store();
  auto data_dir = runtime->data_dir();
  if (is_direct_operation(operation)) {
    co_return co_await execute_operation(std::move(operation), std::move(store), std::move(data_dir),
                                         std::move(runtime), context);
  }
  // A folder that no group claims is answered by the read-only check, without the executor.
  if (const auto* suggest = operation.get<op::ProjectSuggest>()) {
    Result<std::optional<json::Value>> checked =
        run_blocking(context, [&] { return precheck_project_suggest(*store, data_dir, suggest->folder); });
    if (!checked.ok()) co_return checked.error();
    if (*checked) co_return std::move(**checked);
  }
  // A start that spends passes the spend gate first, unless a start decided on this task (or
  // judged unpaid by its caller) encloses it.
  const std::optional<PaidStartPass> enclosing = read_paid_start_scope(context);
  if (!in_paid_start_scope(context)) {
    Result<std::optional<SpendGateSubject>> subject =
        run_blocking(context, [&] { return spend_gate_subject(*runtime, operation); });
    if (!subject.ok()) co_return subject.error();
    if (*subject) {
      SpendGateSubject paid = std::move(**subject);
      co_return co_await run_paid_start(std::move(operation), std::move(paid), std::move(runtime), context);
    }
  }
  // Store-changing operations run one at a time, each holding the lock until its answer.
  auto guard = co_await runtime->operation_lock().lock();
  if (enclosing) {
    Result<Snapshot> snapshot = run_blocking(context, [&] { return snapshot_copy(*store); });
    if (!snapshot.ok()) co_return snapshot.error();
    if (!key_binding_unchanged(*enclosing, *snapshot)) {
      run_blocking(context, [&] { withdraw_pass_baseline(*enclosing, data_dir); });
      folder_moved_event(false);
      co_return Error{kFolderMoved};
    }
  }
  const std::optional<AccountEventRecord> account_event = decide_account_event(operation, *runtime, context);
  // An assignment of organizations to an account granted to another machine is carried there
  // after the change, from the grant as it stood before it.
  const std::optional<Seat> grant = run_blocking(context, [&] { return assignment_grant(data_dir, operation); });
  Result<json::Value> answer = co_await execute_operation(std::move(operation), store, data_dir, runtime, context);
  if (answer.ok() && account_event) co_await record_account_event(*account_event, runtime, context);
  if (grant && answer.ok()) {
    // The other machine may take minutes; no store change waits for it.
    guard.release();
    json::Value there = run_blocking(context, [&] { return carry_assignment_there(*store, *grant); });
    put_there(*answer, std::move(there));
  }
  co_return answer;
}

Task<Result<json::Value>> run_window_operation(Operation operation, std::shared_ptr<RuntimeState> runtime,
                                               TaskContext context) {
  RequestContext request = build_request_context(std::move(operation));
  if (!is_operation_built(request.operation)) co_return Error{kNotInThisBuild};
  const bool exempt = is_isolation_exempt(request.operation);
  if (!exempt) {
    if (auto refusal = check_isolation_reveal(request.operation)) co_return Error{*refusal};
  }
  auto answer = co_await run_operation(std::move(request.operation), runtime, std::move(context));
  if (exempt || request.revealed) co_return answer;
  co_return hide_isolated_names(std::move(answer), *runtime->store());
}

}  // namespace lanternwick
