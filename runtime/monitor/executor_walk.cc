#include "runtime/monitor/executor_walk.h"

#include <array>
#include <chrono>
#include <string_view>
#include <variant>

#include "async/blocking.h"
#include "core/limits/spend_records.h"
#include "core/limits/spend_verdict.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/sessions/handover_offers.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/sessions/start_admission.h"
#include "runtime/state/paid_start_scope.h"

namespace lanternwick {
namespace {

// The verdict word of a spend refusal, read back from its message.
std::string spend_refusal_word(const std::string& message) {
  constexpr std::array<std::string_view, 3> kWords = {"ceilings_unreadable", "ceiling_reached", "key_exhausted"};
  for (std::string_view word : kWords) {
    if (spend_refusal_message(word) == message) return std::string(word);
  }
  return "spend_unknown";
}

// How a route spends: Hermes and OpenCode on their OpenRouter key, an API-key account on its key;
// none for a subscription, a Kimi Code account or an id the store does not know.
std::optional<PaidKind> paid_kind_of(const Snapshot& snapshot, const std::string& route) {
  if (route == "hermes" || route == "opencode") return PaidKind::agent;
  for (const Account& a : snapshot.accounts) {
    if (a.id == route) return a.kind == AccountKind::api_key ? std::optional<PaidKind>(PaidKind::key) : std::nullopt;
  }
  return std::nullopt;
}

// The admission a step holds while it runs; given back through the blocking bridge.
struct HeldAdmission {
  std::optional<DiskFloorDecision> decision;
};

// One step's run: the answer, or the error text it ended with.
Task<Result<json::Value>> run_step(std::shared_ptr<RuntimeState> runtime, const ExecutorWalk& walk,
                                   const std::string& route, std::optional<PaidStartPass> pass) {
  TaskContext context = pass ? with_paid_start_scope(TaskContext{}, std::move(*pass))
                             : with_unpaid_start_scope(TaskContext{});
  const std::filesystem::path data_dir = runtime->data_dir();
  HeldAdmission admission;
  bool below_floor = false;
  if (!walk.handovers_open) {
    const Clock& clock = runtime->store()->clock();
    DiskFloorDecision decision = run_blocking(
        context, [&] { return check_disk_floor(data_dir, false, std::nullopt, std::nullopt, std::nullopt, clock); });
    if (std::holds_alternative<DiskRefused>(decision) || std::holds_alternative<Refused>(decision)) {
      below_floor = true;
    } else {
      admission.decision = std::move(decision);
    }
  }
  const bool in_place = walk.handovers_open || below_floor;
  op::Continue step;
  step.workflow_id = walk.workflow;
  step.id = route;
  step.mode = "isolated";
  step.working_directory = walk.folder;
  step.in_place = in_place;
  step.for_offer = in_place;

  Result<json::Value> answer = Error{kNotInThisBuild};
  if (NestedOperationRunner runner = runtime->nested_runner()) {
    auto held = std::make_shared<Operation>(std::move(step));
    ScopedOperation inner = [runner, runtime, held](TaskContext scoped) {
      return runner(std::move(*held), runtime, std::move(scoped));
    };
    LaunchedBy by;
    by.surface = "fallback";
    answer = co_await run_in_launch_scope(std::move(by), context, inner, runtime->store()->clock());
  }
  // A step that ran in place waits as a hand-over offer for a console or the pass to open it.
  if (answer.ok() && in_place) {
    HandoverRequest offer;
    offer.data_dir = data_dir;
    offer.workflow = walk.workflow;
    offer.account = route;
    offer.folder = walk.folder;
    offer.answer = *answer;
    offer.created_at = walk.pass_time;
    // The offer is described from the store as the run left it; without a copy it names less.
    Result<HandoverOffer> made = run_blocking(context, [&] {
      Result<Snapshot> current = snapshot_copy(*runtime->store());
      if (current.ok()) offer.snapshot = std::move(*current);
      return offer_handover(offer, runtime->store()->clock());
    });
    if (!made.ok()) answer = made.error();
  }
  if (admission.decision) run_blocking(context, [&] { admission.decision.reset(); });
  co_return answer;
}

}  // namespace

Task<ExecutorWalkResult> run_executor_walk(std::shared_ptr<RuntimeState> runtime, ExecutorWalk walk,
                                           TimeBudget& budget) {
  AsyncMutex::Guard paid_guard = co_await runtime->paid_start_lock().lock();
  ExecutorWalkResult result;
  std::optional<std::string> first_spend_refusal;
  bool spend_passed = false;
  for (const ExecutorRoute& r : walk.routes) {
    if (!r.route) {
      result.refused.emplace_back(r.agent, r.reason);
      result.passed_over.emplace_back(r.agent, r.reason);
      continue;
    }
    const std::string& route = *r.route;
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration wait = budget.read();
    std::optional<PaidStartPass> pass;
    if (std::optional<PaidKind> paid = paid_kind_of(*walk.snapshot, route)) {
      // Decided on the walk's copy of the store, the one its routes were chosen on.
      SpendRequest request{wait, runtime->store(), runtime->data_dir(), walk.folder, walk.workflow, *paid,
                           walk.snapshot};
      SpendOutcome outcome = co_await spend_verdict(std::move(request), TaskContext{});
      budget.charge(start);
      if (auto* refusal = std::get_if<std::string>(&outcome)) {
        const std::string word = spend_refusal_word(*refusal);
        result.refused.emplace_back(r.agent, word);
        result.passed_over.emplace_back(r.agent, word);
        if (!first_spend_refusal) first_spend_refusal = word;
        continue;
      }
      pass = std::move(std::get<PaidStartPass>(outcome));
    } else {
      budget.charge(start);
    }
    spend_passed = true;
    Result<json::Value> answer = co_await run_step(runtime, walk, route, std::move(pass));
    if (answer.ok()) {
      result.outcome = "offered";
      result.selected = WalkStep{r.agent, route};
      co_return result;
    }
    if (answer.message().starts_with(kOfferedPrefix)) {
      result.passed_over.emplace_back(r.agent, "launch_failed");
      result.outcome = "launch_failed";
      co_return result;
    }
    result.passed_over.emplace_back(r.agent, "offer_refused");
  }
  if (spend_passed) {
    result.outcome = "every_step_refused";
  } else if (first_spend_refusal) {
    result.outcome = *first_spend_refusal;
  } else {
    result.outcome = "no_usable_executor";
  }
  co_return result;
}

}  // namespace lanternwick
