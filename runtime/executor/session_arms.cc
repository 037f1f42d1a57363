// The arms of this computer's sessions: launch records and session events, the end of a hosted
// session, dispatched runs' status and stop, the overflow machine a start could use, the launches
// list, the session tree and terminal windows, the MCP homes, parking, boot resume, the duty
// officer, closing a doubled copy, stopped-session recovery and restart waves. Every arm
// that changes what the session lists show marks the data folder's rows generation first.
// Thread-safety: called through `dispatch` on the thread of the run; see executor_arms.h.
#include "runtime/executor/executor_arms.h"

#include <algorithm>

#include "base/identifiers.h"
#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/mcp_homes_report.h"
#include "core/sessions/recovery_records.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/catalog_launch_handlers.h"
#include "runtime/handlers/dispatch_status.h"
#include "runtime/handlers/dispatch_stop.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/recovery_handlers.h"
#include "runtime/handlers/session_rows_handlers.h"
#include "runtime/handlers/session_terminals.h"
#include "runtime/sessions/boot_resume.h"
#include "runtime/sessions/duty_officer.h"
#include "runtime/sessions/overflow_choice.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/restart_plans.h"
#include "runtime/sessions/session_copies.h"
#include "runtime/sessions/session_end.h"
#include "runtime/sessions/session_ended.h"
#include "runtime/sessions/session_rows_service.h"
#include "runtime/state/rows_share.h"

namespace lanternwick::executor_arms {

// Launch records: the newest, one launch's lineage or named ones; and what a session reports.
Answer arm(Frame& f, op::Launches& o) { return launches_answer(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::LaunchEvent& o) { return launch_event_answer(f.data_dir, o, f.store->clock().unix_now_secs()); }

// Ending a hosted session here: its checks, then the end over its host channel (up to 15 s on the
// bridge), or the recorded end of a launch that never started. An id that cannot name a launch is
// refused before anything is looked up, here or on another machine.
Answer arm(Frame& f, op::SessionEnd& o) {
  bump_rows_generation(f.data_dir);
  if (!valid_short_id(o.launch_id)) return Error{session_end_message::kNoLaunch};
  return end_hosted_session(f.data_dir, o.launch_id, o.target, f.store->clock());
}

// A launch's report of how its session ended, recorded once in its launch record.
Answer arm(Frame& f, op::SessionEnded& o) {
  return session_ended_answer(f.data_dir, o.launch_id, o.exit_code, o.reason,
                              std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

// Dispatched runs of this computer: how one stands, and its stop (a person's, of kind
// "stopped"), or with `if_gone` only the clearing of a run that no longer runs. The other
// machine's name is checked before anything else.
Answer arm(Frame& f, op::DispatchStatus& o) {
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  const std::shared_ptr<AnalyticsHandle> analytics = f.runtime ? f.runtime->analytics_handle() : nullptr;
  return dispatch_status(f.data_dir, o.launch_id, now, f.store->clock(), analytics.get());
}

Answer arm(Frame& f, op::DispatchStop& o) {
  if (o.target) {
    if (std::optional<std::string> refusal = check_machine_name(*o.target)) return Error{*refusal};
  }
  bump_rows_generation(f.data_dir);
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  const std::shared_ptr<AnalyticsHandle> analytics = f.runtime ? f.runtime->analytics_handle() : nullptr;
  if (o.if_gone) return stop_dispatch_if_gone(f.data_dir, o.launch_id, now, f.store->clock(), analytics.get());
  return stop_dispatch(f.data_dir, o.launch_id, o.target, "stopped", now, f.store->clock(), analytics.get());
}

// Which overflow machine could take a start of this folder's agent instead, and the folder of
// its repository there; it starts nothing. Each question over ssh may take twenty seconds, as
// for the other machines' listing: no proof precedes these questions.
Answer arm(Frame& f, op::StartOverflow& o) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*f.store));
  return choose_overflow_machine(f.data_dir, snapshot, o.working_directory, provider_name(o.provider), f.store->clock(),
                                 ssh_runner(ssh_limit(kSshShortLimit)));
}

// The sessions of this computer: its launches and the session tree.
Answer arm(Frame& f, op::Sessions& o) { return sessions_answer(*f.store, f.data_dir, o.all); }
Answer arm(Frame& f, op::SessionTree&) {
  const Clock& clock = f.store->clock();
  return read_session_tree(f.data_dir, clock.unix_now_secs(), clock);
}

// A terminal window on a session: the tool attached to it as a viewer, or a shell in its folder.
Answer arm(Frame& f, op::SessionAttach& o) { return session_attach_answer(f.data_dir, o.launch_id, o.target); }
Answer arm(Frame& f, op::SessionTerminal& o) { return session_terminal_answer(f.data_dir, o.folder, o.target); }

// The MCP sign-ins of every Claude home, read only: the homes of the Claude accounts, the
// ordinary one and the group and shell homes; the copy of the store goes before the homes are read.
namespace {

std::vector<std::string> claude_account_ids(const std::vector<Account>& accounts) {
  std::vector<std::string> ids;
  for (const Account& a : accounts) {
    if (a.provider == Provider::claude) ids.push_back(a.id);
  }
  return ids;
}

}  // namespace
Answer arm(Frame& f, op::McpHomes&) {
  std::vector<std::string> ids;
  {
    LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*f.store));
    ids = claude_account_ids(snapshot.accounts);
  }
  return run_mcp_homes(f.data_dir, ids);
}

// Parking: a settings change, then a wake by id or folder, else the report with a pass when one
// was asked for. A real pass waits for each session it stops.
Answer arm(Frame& f, op::Parking& o) {
  const ParkingRequest request{o.on, o.idle_minutes, o.protect_folders, o.run, o.dry_run, o.wake, o.wake_folder};
  const Clock& clock = f.store->clock();
  return run_parking(f.data_dir, request, std::max<int64_t>(clock.unix_now_secs(), 0), ParkingWorld{&clock});
}

// Continuing sessions after a restart: the setting switched when given, then the report.
Answer arm(Frame& f, op::BootResume& o) {
  if (o.on) LW_RETURN_IF_ERROR(save_boot_resume_setting(f.data_dir, *o.on));
  return boot_resume_command(f.data_dir);
}

// The duty officer: a settings change, the report, and a pass or a dry run when asked for.
Answer arm(Frame& f, op::Duty& o) {
  const DutyRequest request{o.on, o.stuck_minutes, o.waiting_minutes, o.idle_minutes, o.max_age_hours, o.run, o.dry_run};
  return duty_operation(f.data_dir, request, std::max<int64_t>(f.store->clock().unix_now_secs(), 0), f.store->clock());
}

// Closing one copy of a session that runs twice; the stop waits for the process to end.
Answer arm(Frame& f, op::SessionCloseCopy& o) {
  bump_rows_generation(f.data_dir);
  return close_session_copy(f.data_dir, o.session_id, o.pid, std::max<int64_t>(f.store->clock().unix_now_secs(), 0),
                            f.store->clock());
}

// Stopped sessions: the status, registering and claiming a stop, and the agent stop hook's
// report (kept in the spool without the running service).
Answer arm(Frame& f, op::Recovery&) {
  return recovery_answer(f.runtime.get(), *f.store, f.data_dir, f.store->clock().unix_now_secs());
}
// Registering and claiming need the running service; only then are the session rows marked.
Answer arm(Frame& f, op::RecoveryRegister& o) {
  if (!f.runtime) return Error{kNeedsRunningService};
  bump_rows_generation(f.data_dir);
  return recovery_register_answer(f.runtime.get(), *f.store, f.data_dir, o.event, o.session, o.account, o.directory,
                                  f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::RecoveryClaim& o) {
  if (!f.runtime) return Error{kNeedsRunningService};
  bump_rows_generation(f.data_dir);
  return recovery_claim_answer(f.runtime.get(), *f.store, f.data_dir, o.event, o.account,
                               f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::RecoveryHook& o) {
  bump_rows_generation(f.data_dir);
  return recovery_hook_answer(f.runtime.get(), *f.store, f.native, f.data_dir, o.session, o.directory, o.billing,
                              f.store->clock().unix_now_secs());
}

// Closing recovery stops. Finishing one needs the running service; settling a continued
// session's stops does not.
Answer arm(Frame& f, op::RecoveryFinish& o) {
  if (!f.runtime) return Error{kNeedsRunningService};
  bump_rows_generation(f.data_dir);
  LW_RETURN_IF_ERROR(finish_recovery(f.data_dir, o.event, o.resumed, f.store->clock().unix_now_secs()));
  return sorted_object({{"recorded", json::Value::boolean(true)}});
}
Answer arm(Frame& f, op::RecoveryContinued& o) {
  bump_rows_generation(f.data_dir);
  LW_ASSIGN_OR_RETURN(uint64_t settled, mark_session_continued(f.data_dir, o.session, f.store->clock().unix_now_secs()));
  if (settled > 0) log_event("recovery_continued", {{"settled", static_cast<int64_t>(settled)}});
  return sorted_object({{"settled", json::Value::unsigned_integer(settled)}});
}

// Restart waves: the plan and the status only read; apply and cancel change what the session
// lists show. The wave runs in the service, so apply needs it.
Answer arm(Frame& f, op::SessionsRestartPlan& o) {
  return restart_plan_command(f.data_dir, o.caller_pid, std::max<int64_t>(f.store->clock().unix_now_secs(), 0),
                              f.store->clock());
}
Answer arm(Frame& f, op::SessionsRestartApply& o) {
  bump_rows_generation(f.data_dir);
  if (!f.runtime) return Error{restart_message::kNeedsService, "no_service"};
  return restart_apply_command(f.data_dir, o.digest, o.reason, o.caller_pid,
                               std::max<int64_t>(f.store->clock().unix_now_secs(), 0), f.store->clock());
}
Answer arm(Frame& f, op::SessionsRestartStatus& o) {
  return restart_status_command(f.data_dir, o.wave, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}
Answer arm(Frame& f, op::SessionsRestartCancel& o) {
  bump_rows_generation(f.data_dir);
  return restart_cancel_job(f.data_dir, o.wave, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

}  // namespace lanternwick::executor_arms
