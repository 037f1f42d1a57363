#include "runtime/service/owner_or_here.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/store/account_store.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "core/log/event_log.h"
#include "async/blocking.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/cli_launch_stamp.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/operations/operator_words.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/request_context.h"
#include "runtime/state/usage_mode.h"

namespace lanternwick {
namespace {

constexpr char kOperationUnavailable[] = "Operation unavailable.";

// One attempt to run the operation in the owner of `data_dir`, within the operation's deadline.
Task<ControlOutcome> read_control_file(const std::filesystem::path& data_dir, const Operation& operation) {
  auto text = operation_to_json(operation);
  if (!text.ok()) {
    ControlOutcome failed;
    failed.kind = ControlOutcome::Kind::failed;
    failed.failure = client_message::kSerialization;
    co_return failed;
  }
  co_return co_await send_to_owner(data_dir.string(), std::move(*text), control_deadline(operation));
}

// Steps of a run in this process, with the store opened for this run alone.
Task<Result<json::Value>> run_here(Operation operation, const std::filesystem::path& data_dir) {
  // What only the window may do is refused before the store is taken; an owner judges it itself.
  if (auto refusal = operator_words_scope(operation)) co_return Error{*refusal};
  const auto* revealed = operation.get<op::Revealed>();
  if (!is_operation_built(revealed && !revealed->inner.empty() ? revealed->inner : operation)) {
    co_return Error{kNotInThisBuild};
  }
  auto store = run_blocking([&]() -> Result<std::shared_ptr<AccountStore>> {
    LW_ASSIGN_OR_RETURN(auto storage, open_signin_store(data_dir));
    LW_ASSIGN_OR_RETURN(auto opened, open_account_store(data_dir, std::move(storage)));
    opened->set_usage_mode(load_usage_mode(data_dir));
    return opened;
  });
  if (!store.ok()) co_return store.error();
  std::shared_ptr<AccountStore> held = std::move(*store);
  // Only the run that holds the store takes off `revealed`, so a run refused for the lock logs
  // no reveal.
  RequestContext context = build_request_context(std::move(operation));
  const bool exempt = is_isolation_exempt(context.operation);
  if (!exempt) {
    if (auto refusal = check_isolation_reveal(context.operation)) co_return Error{*refusal};
  }
  // A session started here is recorded as the command line's. The executor runs without the
  // service, so an assignment of organizations stays here: only the service's runner carries it
  // to the machine the account was granted to.
  auto answer = co_await execute_operation(stamp_cli_launch(std::move(context.operation)), held, data_dir, nullptr);
  if (!exempt && !context.revealed) answer = hide_isolated_names(std::move(answer), *held);
  // The store closes (and its lock goes) as the last reference leaves, off the worker.
  run_blocking([&held] { held.reset(); });
  co_return answer;
}

}  // namespace

Task<ControlOutcome> forward_operation_to_owner(std::filesystem::path data_dir, Operation operation) {
  ControlOutcome first = co_await read_control_file(data_dir, operation);
  auto* launched = operation.get<op::Launched>();
  if (first.kind == ControlOutcome::Kind::failed && first.code == kOwnerEarlierCode && launched &&
      !launched->inner.empty()) {
    log_event("launch_record", {{"outcome", "owner_older"}});
    co_return co_await read_control_file(data_dir, launched->inner);
  }
  co_return first;
}

Task<Result<json::Value>> perform_operation(Operation operation, std::filesystem::path data_dir,
                                            LocalRunTiming timing) {
  auto text = operation_to_json(operation);
  if (!text.ok()) co_return Error{kOperationUnavailable};
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    ControlOutcome outcome = co_await forward_operation_to_owner(data_dir, operation);
    if (outcome.kind == ControlOutcome::Kind::answered) co_return std::move(outcome.value);
    if (outcome.kind == ControlOutcome::Kind::failed) co_return Error{std::move(outcome.failure), std::move(outcome.code)};
    Result<json::Value> answer = co_await run_here(std::move(operation), data_dir);
    if (answer.ok() || answer.code() != kAnotherOwnerCode ||
        std::chrono::steady_clock::now() - started >= timing.retry_for) {
      co_return answer;
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, timing.retry_every);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto again = parse_operation(*text);
    if (!again.ok()) co_return Error{kOperationUnavailable};
    operation = std::move(*again);
  }
}

}  // namespace lanternwick
