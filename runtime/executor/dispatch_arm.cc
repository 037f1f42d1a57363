#include "runtime/executor/dispatch_arm.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "async/blocking.h"
#include "base/identifiers.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_selection.h"
#include "core/agents/brindlepost_tool.h"
#include "core/agents/dispatch_agent.h"
#include "core/agents/launch_refusals.h"
#include "core/agents/mcp_profile.h"
#include "core/log/event_log.h"
#include "core/programs/login_path.h"
#include "core/programs/program_lookup.h"
#include "core/programs/remote_command.h"
#include "core/programs/remote_repository.h"
#include "core/remote/machine_keys.h"
#include "core/sessions/dispatch_answers.h"
#include "core/sessions/dispatch_checks.h"
#include "core/sessions/dispatch_prompt.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/dispatched_session.h"
#include "core/sessions/start_queue.h"
#include "runtime/executor/sign_in_arms.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/dispatch_end.h"
#include "runtime/handlers/github.h"
#include "runtime/handlers/launch_handlers.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/handlers/workflow_account.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/sessions/agent_launch.h"
#include "runtime/sessions/dispatch_admission.h"
#include "runtime/sessions/dispatch_elsewhere.h"
#include "runtime/sessions/dispatch_launches.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/sessions/launch_admission.h"
#include "runtime/sessions/launch_entries.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/sessions/overflow_choice.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/protected_registry.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLongestTimeLimit = 1440;

constexpr char kCeilingReached[] =
    "A spending ceiling is reached, so no paid agent starts. Its question waits in the Lanternwick window.";
constexpr char kKeyExhausted[] =
    "This OpenRouter key has less than $0.50 left of its own limit, so no paid agent starts on it.";

int64_t now_secs(const AccountStore& store) { return std::max<int64_t>(store.clock().unix_now_secs(), 0); }

DispatchReason reason_of(op::DispatchReason reason) {
  switch (reason) {
    case op::DispatchReason::inbox:
      return DispatchReason::inbox;
    case op::DispatchReason::resume:
      return DispatchReason::resume;
    case op::DispatchReason::request:
      break;
  }
  return DispatchReason::request;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

constexpr char kAutoTarget[] = "auto";

// Where a dispatch would run elsewhere: a machine (or "auto" while still to choose among the
// candidates), the tool there and whether the run may wait in that machine's queue, as the request
// named them; a target the overflow built names no tool and never queues there.
struct RunTarget {
  std::string machine;
  std::vector<std::string> candidates;
  std::optional<std::string> program;
  std::optional<std::string> remote_data_dir;
  bool queue_on_busy = false;
};

std::string_view headroom_agent(DispatchFamily family) { return family == DispatchFamily::codex ? "codex" : "claude"; }

// Whether the folder is protected: the registry names it, or it lies in the built-in protected
// folder (which alone decides when the registry cannot be read).
bool folder_protected(const std::string& folder, const AccountStore& store) {
  return is_protected(load_protected_registry(protected_registry_path(), store.clock()), folder);
}

// Whether this computer would refuse a board start now (its disk floor or its limits); a start it
// would admit gives its place in the board pool straight back.
bool board_start_refused_here(const fs::path& data_dir, const std::optional<std::string>& lane, const Clock& clock) {
  const DiskFloorDecision decision = check_disk_floor(data_dir, true, lane, std::nullopt, std::nullopt, clock);
  return std::holds_alternative<Refused>(decision) || std::holds_alternative<DiskRefused>(decision);
}

// What the admitted half needs of the first.
struct Prepared {
  std::string agent;
  DispatchFamily family = DispatchFamily::claude_code;
  std::string program;
  std::string folder;
  std::string vault;
  json::Value workflow;
  BoardRefs refs;
  std::string request_text;
};

// The refusal object for `reason`, the agent named once it is known.
json::Value refuse(const std::optional<std::string>& agent, std::string_view reason,
                   const std::optional<std::string>& detail = std::nullopt) {
  return launch_summary_json(agent, reason, detail);
}

// Steps from the account choice to the started run; the admission's pending place is the
// caller's to give back.
Task<Result<json::Value>> start_admitted(const std::shared_ptr<AccountStore>& store, const fs::path& data_dir,
                                         const std::shared_ptr<RuntimeState>& runtime,
                                         const ExternalSignInServices& native, const op::Dispatch& request,
                                         const Prepared& p, const TaskContext& context, const DispatchLimits& limits) {
  const json::Value executor = workflow_executor(p.workflow);
  const int64_t chosen_at = now_secs(*store);
  Result<std::string> chosen = run_blocking(context, [&] {
    return choose_workflow_account(*runtime, p.agent, executor, p.folder, chosen_at);
  });
  if (!chosen.ok()) co_return refuse(p.agent, "no_agent");
  const std::string account_id = *chosen;

  Result<Snapshot> snapshot = run_blocking(context, [&] { return snapshot_copy(*store); });
  if (!snapshot.ok()) co_return snapshot.error();
  const int paid = paid_account_kind(snapshot->accounts, account_id);
  if (paid != 2) {
    std::optional<std::string> refusal = co_await spend_gate_timer(
        store, data_dir, p.folder, request.workflow_id, paid == 0 ? PaidKind::agent : PaidKind::key, context);
    if (refusal) {
      const bool ceiling = *refusal == kCeilingReached || *refusal == kKeyExhausted;
      co_return refuse(p.agent, ceiling ? "ceiling_reached" : "spend_unknown");
    }
  }

  // A renewal that fails leaves the account check and the launch to judge the sign-in they find.
  co_await renew_before_isolated_launch(store, *runtime, native, account_id, context);

  Status usable = run_blocking(context, [&] {
    return check_account_launch_mode(data_dir, *store, account_id, "isolated", p.folder);
  });
  if (!usable.ok()) co_return usable.error();

  Result<McpServerCommand> server = run_blocking(context, [&] {
    return brindlepost_mcp_command(p.vault, platform::process_env, limits.vault_read, limits.pipe_release);
  });
  if (!server.ok()) co_return refuse(p.agent, "handoff_refused");

  const int64_t now = now_secs(*store);
  const DispatchReason reason = reason_of(request.reason);
  DispatchLaunch launch;
  launch.program = p.program;
  launch.workflow_id = request.workflow_id;
  launch.handoff_id = request.handoff_id;
  launch.request_id = p.request_text;
  launch.prompt.first = dispatch_header_line(request.workflow_id, request.handoff_id, p.request_text);
  launch.prompt.second = dispatch_session_prompt(reason, p.family, request.handoff_id, account_id);
  launch.prompt.system = std::string(dispatch_instruction(reason));
  launch.prompt.mcp_profile = request.mcp_profile;
  launch.prompt.unattended = request.permissions == op::DispatchPermissions::all;
  launch.request = sorted_object({{"id", text_or_null(request.dispatch_id)},
                                  {"request", json::Value::string(p.request_text)},
                                  {"thread", text_or_null(p.refs.thread)},
                                  {"project", text_or_null(p.refs.project)},
                                  {"workflow", json::Value::string(request.workflow_id)}});
  launch.deadline = now + 60 * static_cast<int64_t>(request.timeout_minutes);
  launch.time_limit_minutes = request.timeout_minutes;

  Result<DispatchedOutcome> started = run_blocking(context, [&]() -> Result<DispatchedOutcome> {
    LW_ASSIGN_OR_RETURN(const ProxyBinding proxy, require_proxy_binding(runtime.get()));
    LaunchOptions options;
    options.data_dir = data_dir;
    options.store = store.get();
    options.proxy = proxy;
    options.account_id = account_id;
    options.mode = "isolated";
    options.working_folder = p.folder;
    options.handover = LaunchHandover{request.workflow_id, request.handoff_id, server->program, server->args,
                                      std::nullopt};
    options.dispatch = launch;
    options.headless = true;
    options.scope = launch_scope_of(context);
    options.login_path = capture_login_path;
    LW_ASSIGN_OR_RETURN(LaunchOutcome outcome, launch_main(options));
    auto* dispatched = std::get_if<DispatchedOutcome>(&outcome);
    if (dispatched == nullptr || dispatched->pid <= 0) return Error{dispatch_message::kNotStarted};
    return std::move(*dispatched);
  });
  if (!started.ok()) {
    if (started.message() == dispatch_message::kHomeBusy) co_return refuse(p.agent, "no_agent");
    co_return started.error();
  }

  const std::shared_ptr<AnalyticsHandle> analytics = runtime->analytics_handle();
  run_blocking(context, [&] {
    record_dispatch(data_dir, started->launch_id, launch.deadline);
    free_dispatch_refusals(data_dir, now);
    start_dispatch_exit_watch(data_dir, started->launch_id, started->pid, store->clock(), analytics);
  });
  log_event("dispatch", {{"agent", agent_family_name(p.agent)}});
  co_return started_dispatch_answer(started->launch_id, p.agent, started->account_id);
}

}  // namespace

Result<std::optional<StartRequest>> check_dispatch_request(const op::Dispatch& request) {
  std::optional<StartRequest> plan;
  if (request.wait) {
    if (request.target) return Error{dispatch_message::kQueueWithTarget};
    if (request.wait->ticket) LW_RETURN_IF_ERROR(check_request_id(*request.wait->ticket));
    const DispatchWait wait{request.wait->queue,
                            request.wait->priority ? std::optional<int64_t>(*request.wait->priority) : std::nullopt,
                            request.wait->minutes, request.wait->ticket};
    const std::optional<std::string> id = request.dispatch_id ? request.dispatch_id : request.request_id;
    LW_ASSIGN_OR_RETURN(plan, check_queue_request(wait, id));
  }
  if (request.mcp_profile) {
    if (!parse_mcp_profile(*request.mcp_profile)) return Error{mcp_profile_message::kUnknown};
    if (request.target) return Error{dispatch_message::kProfileWithTarget};
  }
  if (request.timeout_minutes < 1 || request.timeout_minutes > kLongestTimeLimit) {
    return Error{dispatch_message::kBadTimeLimit};
  }
  if (!is_continuation_workflow_id(request.workflow_id)) return Error{workflow_message::kNotWorkflowId};
  if (!is_handoff_id(request.handoff_id)) return Error{dispatch_message::kBadHandoff};
  if (request.request_id && (request.request_id->size() != 36 || !is_uuid_text(*request.request_id))) {
    return Error{dispatch_message::kBadRequest};
  }
  if (request.dispatch_id && !valid_dispatch_id(*request.dispatch_id)) return Error{dispatch_message::kBadDispatchId};
  if (request.reason == op::DispatchReason::inbox && request.target) return Error{dispatch_message::kInboxWithTarget};
  return plan;
}

Status check_account_launch_mode(const fs::path& data_dir, AccountStore& store, const std::string& account_id,
                                 const std::string& mode, const std::string& folder) {
  LW_ASSIGN_OR_RETURN(const AdmittedLaunch plan, launch_admission(data_dir, store, account_id, mode, folder));
  if (mode != "managed") {
    LW_RETURN_IF_ERROR(load_account_credential(store, account_id));
    return Status();
  }
  LW_ASSIGN_OR_RETURN(const AccountWithCredential selected,
                      selected_account_with_credential(store, plan.account.provider, plan.account.pool));
  if (selected.account.id != account_id) return Error{launch_message::kSelectFirst};
  return Status();
}

Task<Result<json::Value>> dispatch_session(std::shared_ptr<AccountStore> store, fs::path data_dir,
                                           std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                           op::Dispatch request, std::optional<StartRequest> wait,
                                           TaskContext context, DispatchLimits limits) {
  // The lane the request names for its launch (a `launched` wrapper's); without one the admission
  // counts the start in the board's own.
  const LaunchScope* named = launch_scope_of(context);
  const std::optional<std::string> lane = named != nullptr ? named->launched_by.lane : std::nullopt;
  std::optional<LiveLaunch> live =
      run_blocking(context, [&] { return find_live_workflow_launch(data_dir, request.workflow_id, store->clock()); });
  if (live) co_return running_dispatch_answer(live->launch_id, live->record);

  const DispatchChoice choice = run_blocking(context, [&] { return choose_dispatch_agent(data_dir.string()); });
  if (!choice.chosen()) co_return refuse(choice.agent, choice.refusal);
  Prepared p;
  p.agent = *choice.agent;
  p.family = choice.codex() ? DispatchFamily::codex : DispatchFamily::claude_code;
  std::optional<fs::path> program =
      run_blocking(context, [&] { return find_program(p.family == DispatchFamily::codex ? "codex" : "claude"); });
  if (!program) co_return refuse(p.agent, "agent_not_installed");
  p.program = program->string();

  std::optional<fs::path> folder =
      run_blocking(context, [&] { return resolve_dispatch_folder(data_dir, request.working_directory); });
  if (!folder) co_return refuse(p.agent, "not_in_group");
  p.folder = utf8_lossy(folder->native());

  const DispatchReason reason = reason_of(request.reason);
  if (reason == DispatchReason::inbox) {
    BoardWake woke = run_blocking(context, [&] { return wake_sessions_for_board(data_dir, p.folder, store->clock()); });
    if (std::holds_alternative<BoardBusy>(woke)) co_return live_session_refusal(p.agent);
    if (const json::Value* session = std::get_if<json::Value>(&woke)) co_return woken_dispatch_answer(*session);
  }

  Result<std::string> vault = run_blocking(context, [&] { return locate_brindlepost_binary(); });
  if (!vault.ok()) co_return refuse(p.agent, "handoff_refused");
  p.vault = *vault;
  Result<json::Value> workflow = run_blocking(context, [&] {
    return show_workflow(p.vault, request.workflow_id, limits.vault_read, limits.pipe_release);
  });
  if (!workflow.ok() || !handoff_waits_for_agent(*workflow, request.workflow_id, request.handoff_id, p.family)) {
    co_return refuse(p.agent, "handoff_refused");
  }
  p.workflow = std::move(*workflow);

  p.refs = board_refs_from_checkpoint(p.workflow);
  std::optional<std::string> request_text =
      dispatch_request_text(request.request_id ? request.request_id : p.refs.request, reason);
  if (!request_text) co_return Error{dispatch_message::kNoBoardRequest};
  p.request_text = std::move(*request_text);

  Result<Snapshot> snapshot = run_blocking(context, [&] { return snapshot_copy(*store); });
  if (!snapshot.ok()) co_return snapshot.error();
  const bool lacks_account = group_lacks_own_account(*snapshot, p.folder, p.family);

  // Where it runs: a named target; else, for a board run of an unprotected folder while this
  // computer would refuse a board start, the overflow machines that would admit one, as the
  // candidates of "auto". "auto" then goes to the candidate with the most headroom above this
  // computer's own.
  std::optional<std::vector<std::string>> overflow;
  std::optional<RunTarget> target;
  if (request.target) {
    target = RunTarget{*request.target, request.candidates, request.remote, request.remote_data_dir,
                       request.queue_on_busy};
  } else if (reason != DispatchReason::inbox && !run_blocking(context, [&] { return folder_protected(p.folder, *store); })) {
    std::vector<std::string> machines = run_blocking(context, [&] { return load_overflow_machines(data_dir); });
    if (!machines.empty() &&
        run_blocking(context, [&] { return board_start_refused_here(data_dir, std::nullopt, store->clock()); })) {
      std::vector<std::string> admitting =
          run_blocking(context, [&] { return collect_admitting_machines(machines, limits.ssh); });
      overflow = std::move(machines);
      note_dispatch_overflow(data_dir, admitting.empty() ? std::nullopt : std::optional(admitting.front()),
                             now_secs(*store));
      if (!admitting.empty()) target = RunTarget{"auto", std::move(admitting), std::nullopt, std::nullopt, false};
    }
  }
  if (target && target->machine == kAutoTarget) {
    const bool here_out =
        !run_blocking(context, [&] { return folder_protected(p.folder, *store); }) &&
        run_blocking(context, [&] { return board_start_refused_here(data_dir, lane, store->clock()); });
    double own = 0;
    if (!lacks_account && !here_out) {
      Result<Snapshot> now_store = snapshot_copy(*store);
      if (!now_store.ok()) co_return now_store.error();
      json::Value::Items accounts;
      for (const Account& a : now_store->accounts) {
        Result<json::Value> value = account_value(a);
        if (!value.ok()) co_return value.error();
        accounts.push_back(std::move(*value));
      }
      own = agent_headroom(json::Value::array(std::move(accounts)), headroom_agent(p.family));
    }
    const std::vector<MachineHeadroom> survey = run_blocking(context, [&] {
      return survey_dispatch_candidates(data_dir, target->candidates, p.request_text, p.folder, target->program,
                                        target->remote_data_dir, headroom_agent(p.family), store->clock(),
                                        limits.ssh);
    });
    std::optional<std::string> picked = pick_roomiest_machine(survey, own);
    if (picked) {
      target->machine = std::move(*picked);
    } else {
      target.reset();
    }
  }

  if (request.mcp_profile && p.family == DispatchFamily::codex) co_return Error{dispatch_message::kProfileCodex};
  if (target) {
    ElsewhereRun run;
    run.machine = target->machine;
    run.program = target->program;
    run.remote_data_dir = target->remote_data_dir;
    run.queue_on_busy = target->queue_on_busy;
    run.agent = p.agent;
    run.codex = p.family == DispatchFamily::codex;
    run.folder = p.folder;
    run.workflow = p.workflow;
    run.workflow_id = request.workflow_id;
    run.handoff_id = request.handoff_id;
    run.request = p.request_text;
    run.dispatch_id = request.dispatch_id;
    run.thread = p.refs.thread;
    run.project = p.refs.project;
    run.permissions_all = request.permissions == op::DispatchPermissions::all;
    run.timeout_minutes = request.timeout_minutes;
    run.public_repository = [](const std::string& origin) {
      return is_listed_public_repository(origin, github_host(), recognised_repository_owner(),
                                         [](const std::string& owner) -> std::optional<std::set<std::string>> {
                                           Result<std::set<std::string>> listed = list_public_repositories(owner);
                                           if (!listed.ok()) return std::nullopt;
                                           return std::move(*listed);
                                         });
    };
    const std::shared_ptr<AccountStore> clock_of = store;
    const SshRunner proved =
        proved_ssh_runner(data_dir, run.machine, locate_machine_tool(run.program, run.remote_data_dir),
                          limits.ssh, [clock_of] { return now_secs(*clock_of); });
    LaunchScope* scope = launch_scope_of(context);
    co_return run_blocking(context, [&] { return dispatch_elsewhere(data_dir, run, proved, scope, store->clock()); });
  }
  if (lacks_account) {
    log_event("dispatch_refused", {{"reason", "group_no_account"}});
    co_return refuse(p.agent, "group_no_account");
  }
  // Claude Code would exit at once on its full-access flag here, unseen: refuse before the start.
  if (p.family == DispatchFamily::claude_code && request.permissions == op::DispatchPermissions::all &&
      limits.full_access_refused()) {
    log_event("dispatch_refused", {{"reason", "root_full_access"}});
    co_return refuse(p.agent, "root_full_access");
  }

  DiskFloorDecision admission = run_blocking(
      context, [&] { return dispatched_start_admission_step(data_dir, wait, lane, p.folder, store->clock()); });
  // A refused start records its refusal; the board's and the disk's without a group.
  auto record_refusal = [&](std::optional<std::string> group) {
    run_blocking(context, [&] { record_dispatch_refused(data_dir, p.request_text, group, now_secs(*store)); });
  };
  if (const auto* disk = std::get_if<DiskRefused>(&admission)) {
    json::Value answer = disk_low_dispatch_refusal(p.agent, disk->detail, lane, overflow);
    record_refusal(std::nullopt);
    co_return answer;
  }
  if (const auto* refused = std::get_if<Refused>(&admission)) {
    const json::Value& a = refused->refusal;
    const json::Value* state = a.is_object() ? a.find("state") : nullptr;
    if (state != nullptr && state->is_string() && state->as_string() == "waiting") {
      log_event("start_queue", {{"outcome", "waiting"}});
      co_return queued_dispatch_answer(p.agent, a);
    }
    if (wait && std::holds_alternative<TicketClaim>(*wait) && a.is_object() && a.find("ticket") != nullptr) {
      co_return Error{dispatch_message::kTicketGone};
    }
    if (is_disk_low_refusal(a)) {
      json::Value answer = disk_low_dispatch_refusal(p.agent, a, lane, overflow);
      record_refusal(std::nullopt);
      co_return answer;
    }
    const json::Value* why = a.is_object() ? a.find("reason") : nullptr;
    if (why != nullptr && why->is_string() && why->as_string() == "group_at_capacity") {
      const json::Value* group = a.find("group");
      json::Value answer = group_capacity_dispatch_refusal(p.agent, a, overflow);
      record_refusal(group != nullptr && group->is_string() ? std::optional(group->as_string()) : std::nullopt);
      co_return answer;
    }
    json::Value answer = board_capacity_dispatch_refusal(p.agent, a, overflow);
    record_refusal(std::nullopt);
    co_return answer;
  }

  // Admitted: the pending place in the board pool goes back once the start is done, whatever
  // its outcome.
  std::optional<BoardReservation> reservation;
  if (auto* admitted = std::get_if<Admitted>(&admission)) reservation = std::move(admitted->reservation);
  Result<json::Value> answer = co_await start_admitted(store, data_dir, runtime, native, request, p, context, limits);
  if (reservation) run_blocking(context, [&] { reservation.reset(); });
  co_return answer;
}

Task<Result<json::Value>> dispatch_arm(std::shared_ptr<AccountStore> store, fs::path data_dir,
                                       std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                       op::Dispatch request, TaskContext context, DispatchLimits limits) {
  if (!runtime) co_return Error{kNeedsRunningService};
  Result<std::optional<StartRequest>> wait = check_dispatch_request(request);
  if (!wait.ok()) co_return wait.error();
  Result<json::Value> answer = co_await dispatch_session(store, data_dir, runtime, std::move(native), std::move(request),
                                                         std::move(*wait), context, limits);
  const std::shared_ptr<AnalyticsHandle> analytics = runtime->analytics_handle();
  if (!answer.ok() || !analytics) co_return answer;
  const json::Value* state = answer->find("state");
  const json::Value* reason = answer->find("reason");
  const json::Value* agent = answer->find("agent");
  json::Value::Members props;
  props.push_back({"state", json::Value::string(state != nullptr && state->is_string() ? state->as_string() : "")});
  if (reason != nullptr && reason->is_string()) props.push_back({"reason", *reason});
  props.push_back({"agent_kind", json::Value::string(std::string(
                                     agent != nullptr && agent->is_string() ? agent_family_name(agent->as_string())
                                                                            : "none"))});
  props.push_back({"platform", json::Value::string("linux")});
  const bool queued = run_blocking(context, [&] { return prepare_analytics_event(*analytics, "dispatch", props); });
  if (queued) start_analytics_flush(analytics, co_await boost::asio::this_coro::executor);
  co_return answer;
}

}  // namespace lanternwick
