#include "runtime/handlers/spend_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_sync.h"
#include "async/blocking.h"
#include "core/limits/subscriptions_only.h"
#include "core/log/event_log.h"
#include "runtime/handlers/openrouter_credit.h"
#include "runtime/state/paid_start_scope.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// One key reading running as a task of its own; awaiting it gives its result once the reading
// or its deadline came first.
struct KeyReadingTask {
  AsyncGate done;
  Mutex mu;
  std::optional<KeyReading> result GUARDED_BY(mu);
};

Task<std::optional<KeyReading>> read_key(std::shared_ptr<AccountStore> store, std::optional<std::string> scope,
                                         TaskContext context) {
  std::optional<OpenRouterKeyNumbers> numbers =
      co_await openrouter_key_numbers(std::move(store), std::move(scope), std::move(context));
  if (!numbers) co_return std::nullopt;
  co_return KeyReading{numbers->limit_remaining, numbers->usage, numbers->usage_daily};
}

Task<void> key_reading_task(std::shared_ptr<KeyReadingTask> task, Steady::time_point deadline,
                            std::shared_ptr<AccountStore> store, std::optional<std::string> scope,
                            TaskContext context) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<KeyReading> reading;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto raced = read_key(std::move(store), std::move(scope), std::move(context)) ||
                 timer.async_wait(asio::use_awaitable);
    auto first = co_await std::move(raced);
    if (first.index() == 0) reading = std::move(std::get<0>(first));
  } catch (const std::exception&) {
    reading.reset();  // a failed task is a missing reading
  }
  {
    MutexLock lock(task->mu);
    task->result = std::move(reading);
  }
  task->done.open();
}

std::shared_ptr<KeyReadingTask> spawn_key_reading(Steady::duration wait, std::shared_ptr<AccountStore> store,
                                                  std::optional<std::string> scope, const TaskContext& context,
                                                  const IoExecutor& executor) {
  auto task = std::make_shared<KeyReadingTask>();
  asio::co_spawn(executor, key_reading_task(task, Steady::now() + wait, std::move(store), std::move(scope), context),
                 asio::detached);
  return task;
}

Task<std::optional<KeyReading>> await_reading(std::shared_ptr<KeyReadingTask> task) {
  co_await task->done.wait_open();
  MutexLock lock(task->mu);
  co_return task->result;
}

void log_verdict(std::string_view word) { log_event("spend_gate", {{"verdict", std::string(word)}}); }

SpendOutcome refuse(std::string_view word) { return std::string(spend_refusal_message(word)); }

}  // namespace

Task<SpendOutcome> spend_verdict(SpendRequest request, TaskContext context) {
  const auto store = request.store;
  std::shared_ptr<const Snapshot> given = request.snapshot;
  if (!given) {
    Result<Snapshot> read = run_blocking(context, [&] { return snapshot_copy(*store); });
    if (!read.ok()) co_return read.message();
    given = std::make_shared<const Snapshot>(std::move(*read));
  }
  const Snapshot& snapshot = *given;
  const FolderKey key_at_start = folder_openrouter_key(snapshot, request.folder);
  const std::optional<std::string> scope = key_scope(key_at_start);
  const int64_t now = std::max<int64_t>(0, store->clock().unix_now_secs());
  Result<SpendFile> first = run_blocking(context, [&] { return load_spend_file(request.data_dir); });
  if (!first.ok()) {
    log_verdict("ceilings_unreadable");
    co_return refuse("ceilings_unreadable");
  }

  // Every reading starts before any is awaited.
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<KeyReadingTask> start_reading;
  std::vector<std::optional<std::string>> other_scopes;
  std::vector<std::shared_ptr<KeyReadingTask>> other_readings;
  const bool has_key = key_at_start.kind != FolderKey::Kind::none;
  if (request.paid == PaidKind::agent && has_key) {
    other_scopes = other_openrouter_scopes(snapshot, key_at_start);
    start_reading = spawn_key_reading(request.wait, store, scope, context, executor);
    if (has_machine_ceiling(*first)) {
      for (const auto& other : other_scopes) {
        other_readings.push_back(spawn_key_reading(request.wait, store, other, context, executor));
      }
    }
  }
  std::optional<KeyReading> reading;
  if (start_reading) reading = co_await await_reading(start_reading);
  std::vector<std::optional<KeyReading>> others;
  for (const auto& task : other_readings) others.push_back(co_await await_reading(task));

  Result<SpendFile> second = run_blocking(context, [&] { return load_spend_file(request.data_dir); });
  if (!second.ok()) {
    log_verdict("ceilings_unreadable");
    co_return refuse("ceilings_unreadable");
  }
  if (has_machine_ceiling(*second) && others.size() < other_scopes.size()) {
    others.assign(other_scopes.size(), std::nullopt);
  }
  SpendFacts facts{&*second, &snapshot, key_at_start, request.workflow, request.paid, reading, std::move(others)};
  const SpendVerdict verdict = decide_spend_verdict(facts);
  const std::string_view word = spend_verdict_word(verdict.kind);
  switch (verdict.kind) {
    case SpendVerdict::Kind::ceiling_reached:
      run_blocking(context, [&] {
        (void)open_ceiling_question(request.data_dir, verdict.scope, verdict.cents, now, verdict.spent);
      });
      [[fallthrough]];
    case SpendVerdict::Kind::key_exhausted:
    case SpendVerdict::Kind::spend_unknown:
      log_verdict(word);
      co_return refuse(word);
    case SpendVerdict::Kind::run:
    case SpendVerdict::Kind::spend_unread:
      log_verdict(word);
      break;
  }

  PaidStartPass pass{request.folder, std::nullopt, key_at_start};
  if (request.workflow && request.paid == PaidKind::agent) {
    const std::string& workflow = *request.workflow;
    bool covered = false;
    for (const Ceiling& c : second->ceilings) {
      covered = covered || (c.scope.kind == ChainScope::Kind::workflow && c.scope.name == workflow);
    }
    const std::optional<double> usage = reading ? reading->usage : std::nullopt;
    Result<bool> recorded =
        run_blocking(context, [&] { return record_task_baseline(request.data_dir, workflow, scope, usage, now); });
    if (!recorded.ok()) {
      if (covered) {
        log_verdict("spend_unknown");
        co_return refuse("spend_unknown");
      }
    } else if (*recorded) {
      pass.baseline = PassBaseline{workflow, scope, now};
    }
  }
  co_return pass;
}

Steady::duration TimeBudget::read() const {
  MutexLock lock(mu_);
  return std::min<Steady::duration>(remaining_, kSpendWaitCap);
}

void TimeBudget::charge(Steady::time_point start) {
  const Steady::time_point now = Steady::now();
  const Steady::duration elapsed = now > start ? now - start : Steady::duration::zero();
  MutexLock lock(mu_);
  remaining_ = elapsed >= remaining_ ? Steady::duration::zero() : remaining_ - elapsed;
}

Task<SpendOutcome> decide_paid_start(TimeBudget& budget, std::shared_ptr<AccountStore> store,
                                     std::filesystem::path data_dir, std::string folder,
                                     std::optional<std::string> workflow, PaidKind paid, TaskContext context) {
  const Steady::time_point start = Steady::now();
  SpendRequest request{budget.read(), std::move(store), std::move(data_dir), std::move(folder), std::move(workflow),
                       paid};
  SpendOutcome outcome = co_await spend_verdict(std::move(request), std::move(context));
  budget.charge(start);
  co_return outcome;
}

Task<std::optional<std::string>> spend_gate_timer(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                                  std::string folder, std::optional<std::string> workflow,
                                                  PaidKind paid, TaskContext context) {
  const Steady::time_point deadline = Steady::now() + kPaidStartBudget;
  if (in_paid_start_scope(context)) co_return std::nullopt;
  const Steady::time_point now = Steady::now();
  const Steady::duration left = deadline > now ? deadline - now : Steady::duration::zero();
  SpendRequest request{std::min<Steady::duration>(left, kSpendWaitCap), std::move(store), std::move(data_dir),
                       std::move(folder), std::move(workflow), paid};
  SpendOutcome outcome = co_await spend_verdict(std::move(request), std::move(context));
  if (auto* refusal = std::get_if<std::string>(&outcome)) co_return std::move(*refusal);
  co_return std::nullopt;
}

Task<std::optional<std::string>> handover_gate(Steady::time_point deadline, std::shared_ptr<AccountStore> store,
                                               std::filesystem::path data_dir, HandoverSpend offer, PaidKind paid,
                                               TaskContext context) {
  {
    Result<Snapshot> snapshot = run_blocking(context, [&] { return snapshot_copy(*store); });
    if (!snapshot.ok()) co_return snapshot.message();
    if (auto refused = subscriptions_only_refusal(*snapshot, offer.dir, "handover_gate")) co_return refused;
  }
  if (in_paid_start_scope(context)) co_return std::nullopt;
  const Steady::time_point now = Steady::now();
  const Steady::duration left = deadline > now ? deadline - now : Steady::duration::zero();
  SpendRequest request{std::min<Steady::duration>(left, kSpendWaitCap), store, data_dir, offer.dir, offer.workflow,
                       paid};
  SpendOutcome outcome = co_await spend_verdict(std::move(request), context);
  if (auto* refusal = std::get_if<std::string>(&outcome)) co_return std::move(*refusal);
  const PaidStartPass& pass = std::get<PaidStartPass>(outcome);

  bool moved = false;
  if (paid != PaidKind::key && offer.key) {
    moved = pass.key_at_start.kind == FolderKey::Kind::none || !(pass.key_at_start == *offer.key);
  }
  if (!moved) {
    Result<Snapshot> again = run_blocking(context, [&] { return snapshot_copy(*store); });
    if (!again.ok()) co_return again.message();
    moved = !key_binding_unchanged(pass, *again);
  }
  if (!moved) co_return std::nullopt;
  run_blocking(context, [&] { withdraw_pass_baseline(pass, data_dir); });
  folder_moved_event(false);
  co_return std::string(kFolderMoved);
}

void folder_moved_event(bool again) { log_event("spend_gate", {{"folder_moved", again ? "gated_again" : "refused"}}); }

}  // namespace lanternwick
