// The executor's entry: `execute_operation` refuses what no request may claim, runs the change the
// operator's words open, answers the operations that await something between their blocking
// halves (usage checks, sign-in renewals, launches and dispatch, hand-overs, the spend gate, the
// step lock "balance", loans, the hub, route and capability locks, shared reads, the seat moves,
// the Kimi Code operations, the desktop application's door) on the caller's loop, and hands every
// other operation to its synchronous arm (executor_arms.h) through the one dispatch point below.
#include "runtime/executor/executor.h"

#include <algorithm>

#include "async/blocking.h"
#include "core/accounts/kimi_accounts.h"
#include "core/limits/ceiling_operations.h"
#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/remote/machine_sessions.h"
#include "runtime/executor/continue_arm.h"
#include "runtime/executor/dispatch_arm.h"
#include "runtime/executor/executor_arms.h"
#include "runtime/executor/kimi_arms.h"
#include "runtime/executor/lending.h"
#include "runtime/executor/recall_arm.h"
#include "runtime/executor/send_arm.h"
#include "runtime/executor/sign_in_arms.h"
#include "runtime/control/step_timing.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/agent_key_handlers.h"
#include "runtime/handlers/balance_handlers.h"
#include "runtime/handlers/capacity_handlers.h"
#include "runtime/handlers/catalog_launch_handlers.h"
#include "runtime/handlers/feed_settings.h"
#include "runtime/handlers/handover_take.h"
#include "runtime/handlers/hub_sign_in.h"
#include "runtime/handlers/hub_sync.h"
#include "runtime/handlers/hub_tokens.h"
#include "runtime/handlers/inbox.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/installed_copies.h"
#include "runtime/handlers/launch_handlers.h"
#include "runtime/handlers/openrouter_models.h"
#include "runtime/handlers/route_handlers.h"
#include "runtime/handlers/route_tables.h"
#include "runtime/handlers/session_rows_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/handlers/spend_gate_subject.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/monitor/usage_check_step.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_variants.h"
#include "runtime/operations/operator_words.h"
#include "runtime/operations/reply_records.h"
#include "runtime/operations/served_sender.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/sessions/resume_session.h"
#include "runtime/state/external_hooks.h"
#include "runtime/state/paid_start_scope.h"
#include "runtime/state/renewal_context.h"
#include "runtime/state/rows_share.h"

namespace lanternwick {

ExternalSignInServices select_native_sign_in_access(const RuntimeState* runtime, const std::filesystem::path& data_dir) {
  return runtime_external_sign_ins(runtime, data_dir);
}

namespace executor_arms {

// The entries take `revealed` off before the executor; one that reaches it is refused.
Answer arm(Frame&, op::Revealed&) { return Error{executor_message::kOperationUnavailable}; }
// The operator's words are run before the dispatch; words that reach it open nothing.
Answer arm(Frame&, op::OnOperatorsWord&) { return Error{kWordsOpenOnly}; }
// The runner offers the continued session itself; a nested run that reaches the executor is
// refused, and without the running service there is no runner to ask.
Answer arm(Frame& f, op::ContinueToConsole&) {
  if (!f.runtime) return Error{kNeedsRunningService};
  return Error{"Hand-over unavailable."};
}

// The arms this build does not carry. The entries refuse these operations before anything is
// locked or read; a nested run that reaches one gets the same refusal.
template <class Variant>
Answer arm(Frame&, Variant&) {
  return Error{kNotInThisBuild};
}

// The one dispatch point: every variant has its case, and no default.
Answer dispatch(Frame& frame, Operation& operation) {
  switch (operation.index()) {
#define LW_ARM_(index, wire, Name, ...) \
  case index:                           \
    return arm(frame, *operation.get<op::Name>());
#define LW_ARM_FIELD_(...)
    LW_OPERATION_VARIANTS(LW_ARM_, LW_ARM_, LW_ARM_FIELD_, LW_ARM_FIELD_)
#undef LW_ARM_
#undef LW_ARM_FIELD_
  }
  return Error{executor_message::kOperationUnavailable};
}

}  // namespace executor_arms

namespace {

using executor_arms::Answer;
using executor_arms::Frame;
using executor_arms::dispatch;

// `usage`: the guarded check of one account, with the running service's gate or, without the
// service, a gate loaded from the data folder's holds files for this one run and the sign-ins
// the service's renewals saved as refused, so that none of those is sent to the provider again.
Task<Answer> usage_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                       std::shared_ptr<RuntimeState> runtime, std::string account_id) {
  UsageCheckServices services;
  if (runtime) {
    services = usage_services(*runtime);
  } else {
    services.store = store;
    services.gate =
        run_blocking([&] { return load_usage_holds(data_dir / kUsageHoldsFile, store->clock().unix_now_secs()); });
    services.seen = std::make_shared<SeenCredentials>();
    RenewalContext saved(services.seen);
    run_blocking([&] { saved.load_renewal_state(data_dir / kRenewalStateFile); });
    services.engine = std::make_shared<RenewalEngine>();
    auto client = HttpClient::create();
    if (client.ok()) services.fetch.client = *client;
  }
  auto checked = co_await check_usage_now(std::move(account_id), std::move(services));
  if (!checked.ok()) co_return checked.error();
  co_return usage_answer(*checked);
}

// `watchdog`: the setting, then (when asked) one watchdog check of the owner, then the status.
// It awaits the check's probe, so `execute_operation` answers it before the dispatch.
Task<Answer> watchdog_arm(std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime, int64_t now,
                          const Clock& clock, op::Watchdog request, const TaskContext& context) {
  // A copy: no lock is held while the job's commands run.
  const std::optional<WatchdogJob> kept = runtime ? runtime->watchdog_job() : std::nullopt;
  Answer job_change = run_blocking(context, [&] { return change_watchdog_setting(data_dir, request.on, kept); });
  if (!job_change.ok()) co_return job_change.error();
  std::optional<json::Value> run;
  if (request.run) {
    const WatchdogInputs inputs;
    run = co_await run_watchdog_check(data_dir, now, clock, inputs);
  }
  co_return run_blocking(context, [&] {
    return watchdog_answer(data_dir, now, kept, std::move(*job_change), std::move(run));
  });
}

// The action a spending-relevant change records when the operator's words open it; none for
// every other operation.
std::optional<std::string> loosening_action(const Operation& operation) {
  if (operation.is<op::AgentKeyRemove>()) return "key_removed";
  if (operation.is<op::SetCeiling>()) return "ceiling_set";
  if (operation.is<op::AnswerCeiling>()) return "ceiling_answered";
  if (operation.is<op::RemoveProject>()) return "group_removed";
  if (operation.is<op::AgentKeySet>()) return "key_set";
  return std::nullopt;
}

// The operation answered as the operator when it is one of the changes that name their answerer;
// any other operation unchanged.
Operation mark_by_operator(Operation operation) {
  if (auto* o = operation.get<op::SetCeiling>()) o->by = op::Requester::operator_;
  if (auto* o = operation.get<op::AnswerCeiling>()) o->by = op::Requester::operator_;
  if (auto* o = operation.get<op::RemoveProject>()) o->by = op::Requester::operator_;
  if (auto* o = operation.get<op::AgentKeySet>()) o->by = op::Requester::operator_;
  if (auto* o = operation.get<op::AgentKeyRemove>()) o->by = op::Requester::operator_;
  return operation;
}

// A move or hand-over carries the operator's words as its own, whatever it held; false for every
// other operation.
bool carry_operators_word(Operation& inner, const op::Decision& decision) {
  if (auto* hand_over = inner.get<op::HandOver>()) {
    hand_over->decision = decision;
  } else if (auto* recall = inner.get<op::RecallAccount>()) {
    recall->decision = decision;
  } else if (auto* send = inner.get<op::SendAccount>()) {
    send->decision = decision;
  } else {
    return false;
  }
  return true;
}

// The operator's words a seat change carries for its record (none: the operation carries none).
const std::optional<op::Decision>* carried_operator_words(const Operation& operation) {
  if (const auto* o = operation.get<op::HandOver>()) return &o->decision;
  if (const auto* o = operation.get<op::RecallAccount>()) return &o->decision;
  if (const auto* o = operation.get<op::SendAccount>()) return &o->decision;
  return nullptr;
}

bool claims_served(const Operation& operation) {
  if (const auto* o = operation.get<op::AddDelegated>()) return o->served;
  if (const auto* o = operation.get<op::SurrenderDelegated>()) return o->served;
  if (const auto* o = operation.get<op::LeaseDelegated>()) return o->served;
  if (const auto* o = operation.get<op::RemoveDelegated>()) return o->served;
  if (const auto* o = operation.get<op::LendAccount>()) return o->served;
  if (const auto* o = operation.get<op::LendReturn>()) return o->served;
  return false;
}

// A run that owns its task context, for the launch scope's inner call.
Task<Answer> execute_in_context(Operation operation, std::shared_ptr<AccountStore> store,
                                std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                TaskContext context) {
  co_return co_await execute_operation(std::move(operation), std::move(store), std::move(data_dir),
                                       std::move(runtime), context);
}

// The operation's run, without the publication of the route tables that follows it.
Task<Result<json::Value>> execute_in_place(Operation operation, std::shared_ptr<AccountStore> store,
                                           std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                           const TaskContext& context) {
  if (operation.empty()) co_return Error{executor_message::kOperationUnavailable};
  // Whether a seat command was served is the restricted entry's word, never the request's.
  if (claims_served(operation)) {
    log_event("seat_operation", {{"operation", operation.wire_name()}, {"seat", ""}, {"served", false}});
    co_return Error{kRestrictedEntryOnly};
  }
  // The operator's words are checked before anything else; the change they open takes effect
  // first and its loosening is recorded after, a failed recording becoming the answer.
  if (const std::optional<op::Decision>* carried = carried_operator_words(operation); carried && *carried) {
    if (auto refusal = check_operator_words(**carried)) co_return Error{*refusal};
  }
  if (auto* word = operation.get<op::OnOperatorsWord>()) {
    if (auto refusal = check_operator_words(word->decision)) co_return Error{*refusal};
    const op::Decision decision = word->decision;
    Operation inner = std::move(word->inner);
    if (inner.empty()) co_return Error{kWordsOpenOnly};
    if (carry_operators_word(inner, decision)) {
      co_return co_await execute_operation(std::move(inner), store, data_dir, runtime, context);
    }
    const std::optional<std::string> loosening = loosening_action(inner);
    if (!loosening) co_return Error{kWordsOpenOnly};
    Result<json::Value> answer =
        co_await execute_operation(mark_by_operator(std::move(inner)), store, data_dir, runtime, context);
    if (!answer.ok()) co_return answer;
    const OperatorDecision words{decision.by, decision.instruction, decision.at, decision.source};
    Status recorded = run_blocking(context, [&] {
      return record_loosening(data_dir, *loosening, words, store->clock().unix_now_secs());
    });
    if (!recorded.ok()) co_return recorded.error();
    co_return answer;
  }
  // A launch run on behalf of a named launcher: the names checked against the store, then the
  // launch inside a launch scope that carries them (the runner's road does the same before it).
  if (auto* launched = operation.get<op::Launched>()) {
    if (launched->inner.empty() || !is_launching_operation(launched->inner)) co_return Error{kOnlyLaunchNamesLauncher};
    Result<LaunchedBy> checked = run_blocking(context, [&] { return check_launch_names(launched->by, *store); });
    if (!checked.ok()) co_return checked.error();
    auto held = std::make_shared<Operation>(std::move(launched->inner));
    ScopedOperation scoped = [held, store, data_dir, runtime](TaskContext inner_context) {
      return execute_in_context(std::move(*held), store, data_dir, runtime, std::move(inner_context));
    };
    const Clock& clock = store->clock();
    Result<json::Value> answer = co_await run_in_launch_scope(std::move(*checked), context, scoped, clock);
    co_return answer;
  }
  if (const auto* usage = operation.get<op::Usage>()) {
    std::string account_id = usage->id;
    co_return co_await usage_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(account_id));
  }
  // The operations that wait for sign-in renewals between their blocking halves.
  if (const auto* capture = operation.get<op::CaptureCurrent>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_native_sign_in_access(runtime.get(), data_dir); });
    op::CaptureCurrent request = *capture;
    co_return co_await capture_current_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(native),
                                           std::move(request), context);
  }
  if (const auto* activate = operation.get<op::ActivateNative>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_native_sign_in_access(runtime.get(), data_dir); });
    op::ActivateNative request = *activate;
    co_return co_await activate_native_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(native),
                                           std::move(request), context);
  }
  // A board session's dispatch awaits the spend gate and the renewals between its bridged steps.
  if (const auto* dispatch = operation.get<op::Dispatch>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_native_sign_in_access(runtime.get(), data_dir); });
    op::Dispatch request = *dispatch;
    co_return co_await dispatch_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(native),
                                    std::move(request), context);
  }
  // Taking a hand-over may wait for the paid-start lock and the gate.
  if (const auto* take = operation.get<op::HandoverTake>()) {
    op::HandoverTake request = *take;
    co_return co_await handover_take_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(request),
                                         context);
  }
  // A workflow's continuation awaits the spend gate and the renewals between its bridged steps.
  if (const auto* next = operation.get<op::Continue>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_native_sign_in_access(runtime.get(), data_dir); });
    op::Continue request = *next;
    co_return co_await continue_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(native),
                                    std::move(request), context);
  }
  if (const auto* launch = operation.get<op::Launch>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_native_sign_in_access(runtime.get(), data_dir); });
    op::Launch request = *launch;
    co_return co_await launch_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(native),
                                  std::move(request), context);
  }
  // An ended session continued as itself; who asked is the launch scope's, for the launch record
  // of a hosted continue.
  if (const auto* resume = operation.get<op::SessionContinue>()) {
    ResumeOptions options;
    if (const LaunchScope* scope = launch_scope_of(context)) options.launched_by = scope->launched_by;
    options.in_place = resume->in_place;
    options.hosted = resume->in_place && resume->hosted;
    const std::string session = resume->session_id;
    const int64_t now = std::max<int64_t>(store->clock().unix_now_secs(), 0);
    bump_rows_generation(data_dir);
    co_return run_blocking(context, [&] { return resume_session(data_dir, session, now, store->clock(), options); });
  }
  // A catalog agent's launch registers itself in the operation's launch scope.
  // The proxy route asks for the running service before anything else. A paid route passes the
  // spend gate first (at once inside a paid-start scope); the launch on the OpenRouter key then
  // refuses a folder whose key group is not the one decided.
  if (const auto* agent = operation.get<op::LaunchAgent>()) {
    op::LaunchAgent request = *agent;
    if (request.via == op::AgentVia::proxy) {
      if (Result<ProxyBinding> bound = require_proxy_binding(runtime.get()); !bound.ok()) co_return bound.error();
    }
    Result<std::optional<SpendGateSubject>> subject =
        run_blocking(context, [&] { return spend_gate_subject(*store, data_dir, request); });
    if (!subject.ok()) co_return subject.error();
    if (*subject) {
      std::optional<std::string> refusal = co_await spend_gate_timer(store, data_dir, (*subject)->folder, std::nullopt,
                                                                     (*subject)->paid_kind(), context);
      if (refusal) co_return Error{*refusal};
    }
    const std::optional<PaidStartPass> pass = read_paid_start_scope(context);
    co_return run_blocking(context, [&] {
      return run_launch_agent(runtime.get(), *store, data_dir, request, launch_scope_of(context),
                              pass ? std::optional<FolderKey>(pass->key_at_start) : std::nullopt);
    });
  }
  // `balance` holds the step lock "balance" from its settings read to its cache update, so a
  // balancing step of the monitor that read the settings before never saves over this change.
  if (const auto* balance = operation.get<op::Balance>()) {
    op::Balance request = *balance;
    std::optional<StepGuard> step;
    if (runtime) step.emplace(co_await runtime->step_lock().acquire("balance"));
    co_return run_blocking(context, [&] { return balance_answer(*store, data_dir, runtime.get(), request); });
  }
  // Loans and returns hold the step lock "balance" for their whole run.
  if (const auto* lend = operation.get<op::LendAccount>()) {
    op::LendAccount request = *lend;
    co_return co_await run_lend_account(std::move(store), std::move(data_dir), std::move(runtime), std::move(request),
                                        context);
  }
  if (const auto* given_back = operation.get<op::LendReturn>()) {
    op::LendReturn request = *given_back;
    co_return co_await run_lend_return(std::move(store), std::move(data_dir), std::move(runtime), std::move(request),
                                       context);
  }
  // `feed` holds the same step lock from its read of the settings to their save, its returns of
  // loans included, so neither a loan nor the monitor's step is lost to its save.
  if (const auto* feed = operation.get<op::Feed>()) {
    op::Feed request = *feed;
    std::optional<StepGuard> step;
    if (runtime) step.emplace(co_await runtime->step_lock().acquire("balance"));
    co_return run_blocking(context, [&] { return feed_settings(*store, data_dir, runtime.get(), request); });
  }
  if (operation.get<op::BalanceStatus>()) {
    co_return run_blocking(context, [&] { return balance_status_operation(*store, data_dir, runtime.get()); });
  }
  if (const auto* inbox = operation.get<op::InboxStatus>(); inbox != nullptr && inbox->check) {
    co_return co_await call_inbox_tool(std::move(data_dir), std::move(store), context);
  }
  if (operation.get<op::FeedStatus>()) {
    co_return run_blocking(context, [&] { return feed_status_operation(*store, data_dir, runtime.get()); });
  }
  if (const auto* watchdog = operation.get<op::Watchdog>()) {
    const int64_t now = store->clock().unix_now_secs();
    op::Watchdog request = *watchdog;
    co_return co_await watchdog_arm(std::move(data_dir), std::move(runtime), now, store->clock(), std::move(request),
                                    context);
  }
  if (const auto* status = operation.get<op::AgentKeyStatus>()) {
    op::AgentKeyStatus request = *status;
    co_return co_await agent_key_status_answer(std::move(store), std::move(request), context);
  }
  if (operation.get<op::KestrelmoorSync>() || operation.get<op::KestrelmoorDisconnect>()) {
    HubSyncServices services{store, data_dir, nullptr, context};
    if (operation.get<op::KestrelmoorSync>()) co_return co_await run_hub_sync(std::move(runtime), std::move(services));
    co_return co_await run_hub_disconnect(std::move(runtime), std::move(services));
  }
  // The browser sign-in waits for the browser on the caller's loop without the operation lock;
  // its cancel only takes the sender out of the slot.
  if (operation.get<op::KestrelmoorConnect>()) {
    HubSyncServices services{store, data_dir, nullptr, context};
    co_return co_await run_hub_connect(std::move(runtime), std::move(services), hub_base());
  }
  if (operation.get<op::KestrelmoorCancel>()) co_return run_hub_cancel(runtime.get());
  // Changes of the launch routes never interleave within the service: each takes the launch-route
  // lock once its checks have passed and holds it until it has answered.
  if (const auto* migrate = operation.get<op::RouteMigrate>()) {
    const int64_t now = store->clock().unix_now_secs();
    Result<RouteMigratePlan> plan =
        run_blocking(context, [&] { return plan_route_migrate(*store, data_dir, *migrate, now); });
    if (!plan.ok()) co_return plan.error();
    std::optional<AsyncMutex::Guard> held;
    if (runtime) held.emplace(co_await runtime->launch_route_lock().lock());
    co_return run_blocking(context, [&] { return apply_route_migrate(data_dir, runtime.get(), *migrate, *plan, now); });
  }
  if (const auto* pin = operation.get<op::RoutePin>()) {
    Result<std::vector<std::string>> named = run_blocking(context, [&] { return check_route_pin(*pin); });
    if (!named.ok()) co_return named.error();
    std::optional<AsyncMutex::Guard> held;
    if (runtime) held.emplace(co_await runtime->launch_route_lock().lock());
    co_return run_blocking(context, [&] { return apply_route_pin(data_dir, runtime.get(), *named, pin->all); });
  }
  // Rotations of group capabilities never interleave: from the new salt to the rewritten folders.
  if (const auto* rotate = operation.get<op::RotatePoolCapability>()) {
    const std::string pool = rotate->pool;
    Status checked = run_blocking(context, [&] { return check_rotation(*store, runtime.get(), pool); });
    if (!checked.ok()) co_return checked.error();
    AsyncMutex::Guard held = co_await runtime->capability_lock().lock();
    const int64_t now = store->clock().unix_now_secs();
    co_return run_blocking(context, [&] { return rotate_pool_capability_answer(*store, *runtime, pool, now); });
  }
  // The session limit. A read is shared among the callers of a few seconds; a change (one under
  // "capacity.lock") marks the folder's shared answers as stale once it succeeded. A group named
  // without its limit or its clearing asks for a change it does not give: it is refused, never
  // served the shared read.
  if (const auto* capacity = operation.get<op::Capacity>()) {
    const op::Capacity request = *capacity;
    const int64_t now = store->clock().unix_now_secs();
    auto compute = [&]() -> Task<Answer> {
      co_return run_blocking(context, [&] { return run_capacity(*store, data_dir, request, now); });
    };
    if (is_read_operation(operation) && !request.group) {
      co_return co_await shared_answer(capacity_share(), data_dir, store->clock(), compute, context);
    }
    co_return co_await compute();
  }
  // A Claude or Codex account's send; a Kimi Code account's goes on to its own send.
  if (const auto* send = operation.get<op::SendAccount>()) {
    const std::string id = send->id;
    const bool kimi = run_blocking(context, [&] { return find_kimi_account(*store, id).ok(); });
    if (!kimi) {
      op::SendAccount request = *send;
      const TaskContext* outer = &context;
      NestedRun nested = [store, data_dir, runtime, outer](Operation inner) {
        return execute_operation(std::move(inner), store, data_dir, runtime, *outer);
      };
      co_return co_await send_account_arm(std::move(request), std::move(store), std::move(data_dir),
                                          std::move(runtime), std::move(nested), context);
    }
  }
  // A Claude or Codex account's call back; a Kimi Code account's takes its own road.
  if (const auto* recall = operation.get<op::RecallAccount>()) {
    const std::string id = recall->id;
    const bool kimi = run_blocking(context, [&] { return find_kimi_account(*store, id).ok(); });
    if (!kimi) {
      op::RecallAccount request = *recall;
      const TaskContext* outer = &context;
      NestedRun nested = [store, data_dir, runtime, outer](Operation inner) {
        return execute_operation(std::move(inner), store, data_dir, runtime, *outer);
      };
      co_return co_await recall_account_arm(std::move(request), std::move(store), std::move(data_dir),
                                            std::move(nested), context);
    }
  }
  if (is_kimi_operation(operation)) {
    co_return co_await kimi_operation(std::move(operation), std::move(store), std::move(data_dir), std::move(runtime),
                                      context);
  }
  // The desktop application's questions, through its door when the window runs this service.
  if (const auto* app = operation.get<op::App>()) {
    op::App request = *app;
    co_return co_await forward_to_installed_app(std::move(runtime), std::move(data_dir), request, context);
  }
  if (operation.get<op::OpenrouterModels>()) {
    // Without the service there is no cache to keep: every call fetches.
    auto cache = runtime ? runtime->openrouter_models() : std::make_shared<OpenRouterModelCache>();
    auto client = HttpClient::create();
    // Named before the call: GCC 12 destroys a conditional's temporary in a co_await's arguments
    // twice.
    std::shared_ptr<HttpClient> http = client.ok() ? *client : nullptr;
    co_return co_await openrouter_models_answer(std::move(cache), std::move(http), openrouter_models_url(),
                                                store->clock().unix_now_secs());
  }
  // The sessions list and the recovery status are shared among the callers of a few seconds, like
  // a capacity read, until an operation that changes sessions marks the folder. The list asks for
  // its recovery status as a nested operation, so that status is shared as well.
  if (operation.get<op::SessionRows>()) {
    auto compute = [&]() -> Task<Answer> {
      const auto copying = std::chrono::steady_clock::now();
      Result<Snapshot> snapshot = run_blocking(context, [&] {
        Result<Snapshot> copy = snapshot_copy(*store);
        if (copy.ok()) record_step_ms("snapshot_ms", copying);
        return copy;
      });
      if (!snapshot.ok()) co_return snapshot.error();
      const auto asking = std::chrono::steady_clock::now();
      Answer recovery = co_await execute_operation(Operation{op::Recovery{}}, store, data_dir, runtime, context);
      co_return run_blocking(context, [&] {
        record_step_ms("recovery_ms", asking);
        return session_rows_answer(*snapshot, data_dir, recovery.ok() ? std::move(*recovery) : json::Value(),
                                   store->clock());
      });
    };
    co_return co_await shared_answer(session_rows_share(), data_dir, store->clock(), compute, context);
  }
  // The sessions of every machine: this computer's list as a nested `session_rows`, shared as
  // above; the other machines are asked only once it could be had.
  if (operation.get<op::SessionRowsEverywhere>()) {
    Answer here = co_await execute_operation(Operation{op::SessionRows{}}, store, data_dir, runtime, context);
    if (!here.ok()) co_return here.error();
    json::Value::Items machines = run_blocking(context, [&] {
      return machine_session_rows(data_dir, ssh_runner(ssh_limit(kMachineRowsLimit)), executor_arms::identity_probe(),
                                  store->clock());
    });
    co_return json::Value::object({{"here", std::move(*here)}, {"machines", json::Value::array(std::move(machines))}});
  }
  if (operation.get<op::Recovery>()) {
    // Without the running service there is nothing to wait for or to share.
    if (!runtime) co_return Error{kNeedsRunningService};
    AnswerShare& share = recovery_share();
    auto compute = [&]() -> Task<Answer> {
      co_return run_blocking(context, [&] {
        Frame frame{store, data_dir, runtime, select_native_sign_in_access(runtime.get(), data_dir),
                    context.get<ServedSender>()};
        return dispatch(frame, operation);
      });
    };
    co_return co_await shared_answer(share, data_dir, store->clock(), compute, context);
  }
  // Everything else, the frame's choice of access included (without the service it reads the
  // data folder), runs through the bridge.
  co_return run_blocking(context, [&] {
    Frame frame{std::move(store), data_dir, runtime, select_native_sign_in_access(runtime.get(), data_dir),
                context.get<ServedSender>()};
    return dispatch(frame, operation);
  });
}

}  // namespace

// A change of the store may change which folders and accounts the groups' routes serve (a group
// saved or edited, an account added or moved, settings imported): the running proxy's route
// tables follow it before the answer, so that a capability the answer hands out, or a route
// written from it, is admitted on its first request. Failed changes count too: what they
// committed before failing stands.
Task<Result<json::Value>> execute_operation(Operation operation, std::shared_ptr<AccountStore> store,
                                            std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                            const TaskContext& context) {
  const bool change = runtime && !operation.empty() && !is_read_operation(operation);
  const uint64_t before = store->published_generation();
  Result<json::Value> answer = co_await execute_in_place(std::move(operation), store, data_dir, runtime, context);
  if (change && store->published_generation() != before) {
    run_blocking(context, [&] { publish_route_tables(*runtime); });
  }
  co_return answer;
}

}  // namespace lanternwick
