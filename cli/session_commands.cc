// The sessions' commands: launch; session-open, attach and session-host of a hosted terminal;
// sessions --rows, end, continue and restart plan, apply, status and cancel; dispatch and
// dispatch stop; parking; duty; session-close-copy; handovers set; continue of a workflow.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "cli/operation_calls.h"
#include "cli/remote_attach.h"
#include "cli/session_host.h"
#include "cli/session_open.h"
#include "cli/text_answers.h"
#include "cli/usage_answers.h"
#include "platform/child_processes.h"
#include "runtime/operations/operation_classes.h"

namespace lanternwick {
namespace {

const TextForm kSessionRowsForm{
    .fields = {{"sessions", "counts"}, {"not read", "degraded"}, {"observed", "observed_at", true}},
    .lists = {{.items = "rows",
               .columns = {{"STATE", "group"},
                           {"WHY", "why"},
                           {"AGENT", "agent"},
                           {"ACCOUNT", "account"},
                           {"GROUP", "pool"},
                           {"FOLDER", "folder"},
                           {"LAUNCH", "launch_id"},
                           {"SINCE", "since", true}},
               .empty = "No sessions."}}};

// How a launch ended: when and how for an end recorded with its time, else the recorded word.
std::string end_text(const json::Value& ended) {
  const json::Value* at = value_at(ended, "at");
  if (at == nullptr) return text_of(ended);
  const json::Value* kind = value_at(ended, "kind");
  const std::string how = kind != nullptr && kind->is_string() ? " (" + kind->as_string() + ")" : "";
  return member_text_at(ended, "at") + how;
}

const TextForm kHistoryForm{
    .fields = {{"launches", "total"}},
    .lists = {{.items = "launches",
               .columns = {{"LAUNCH", "launch_id"},
                           {"AGENT", "agent"},
                           {"GROUP", "pool"},
                           {"FOLDER", "working_directory"},
                           {"STARTED", "launched_at", true},
                           {.header = "ENDED", .path = "ended", .show = end_text}},
               .empty = "No launches yet."}}};

struct SessionArgs {
  op::Launch launch;
  std::string launch_provider, launch_by;
  CLI::Option *launch_id_opt = nullptr, *launch_provider_opt = nullptr;
  std::string open_launch_id, open_program, attach_launch_id, attach_target;
  CLI::Option* attach_target_opt = nullptr;
  SessionHostOptions host_options;
  op::SessionEnd session_end;
  op::Dispatch dispatch;
  std::string dispatch_reason, dispatch_permissions;
  uint64_t dispatch_priority = 0;
  int64_t dispatch_queue_minutes = 0;
  CLI::Option *dispatch_request_opt = nullptr, *dispatch_id_opt = nullptr, *dispatch_target_opt = nullptr,
              *dispatch_remote_opt = nullptr, *dispatch_remote_dir_opt = nullptr, *dispatch_profile_opt = nullptr,
              *dispatch_ticket_opt = nullptr, *dispatch_priority_opt = nullptr, *dispatch_minutes_opt = nullptr,
              *dispatch_timeout_opt = nullptr;
  std::string dispatch_request, dispatch_id, dispatch_target, dispatch_remote, dispatch_remote_dir, dispatch_profile,
      dispatch_ticket;
  bool dispatch_queue = false;
  op::DispatchStop dispatch_stop;
  op::SessionContinue session_continue;
  uint32_t restart_caller_pid = 0;
  CLI::Option* restart_caller_opt = nullptr;
  op::SessionsRestartApply restart_apply;
  CLI::Option* restart_apply_caller_opt = nullptr;
  std::string restart_wave;
  op::SessionsRestartCancel restart_cancel;
  bool sessions_rows = false, sessions_everywhere = false, sessions_history = false;
  uint64_t history_limit = 0;
  CLI::Option* history_limit_opt = nullptr;
  bool parking_on = false, parking_run = false, parking_dry_run = false;
  uint32_t parking_idle = 0;
  std::vector<std::string> parking_folders;
  std::string parking_wake, parking_wake_folder;
  CLI::Option *parking_on_opt = nullptr, *parking_idle_opt = nullptr, *parking_folders_opt = nullptr,
              *parking_wake_opt = nullptr, *parking_wake_folder_opt = nullptr;
  bool duty_on = false, duty_run = false, duty_dry_run = false;
  uint32_t duty_stuck = 0, duty_waiting = 0, duty_idle = 0, duty_max_age = 0;
  CLI::Option *duty_on_opt = nullptr, *duty_stuck_opt = nullptr, *duty_waiting_opt = nullptr, *duty_idle_opt = nullptr,
              *duty_max_age_opt = nullptr;
  op::SessionCloseCopy close_copy;
  uint32_t close_copy_pid = 0;
  CLI::Option* close_copy_pid_opt = nullptr;
  std::string handovers_word;
  op::Continue continued;
  double ceiling = 0;
  bool ceiling_clear = false, to_console = false;
  std::string ceiling_pool, ceiling_workflow;
  CLI::Option *ceiling_opt = nullptr, *continue_account_opt = nullptr;
};

// What the tool leaves to the window, which only the desktop application shows.
constexpr char kWindowOnlySteps[] =
    "From here --ceiling sets only a first ceiling or a lower one. Only the Lanternwick window raises or\n"
    "clears a ceiling (--clear-ceiling is refused while one is set), doubles a reached one, deletes a group\n"
    "a ceiling guards, and removes or replaces a key a ceiling counts.\n"
    "The window is the desktop application, orvane-lanternwick (make run in the source tree), on the\n"
    "default data folder: in a desktop session on this computer, if lanternwick serve runs there, stop it;\n"
    "then start orvane-lanternwick. A second start shows the running one's window.";

// A workflow continued on another account, or the spending ceiling of paid hand-overs.
int continue_workflow(const SessionArgs& a, const Invocation& in) {
  if (a.ceiling_opt->count() > 0 || a.ceiling_clear) {
    if (!a.continued.workflow_id.empty() || a.continue_account_opt->count() > 0 || a.to_console) {
      return usage_error(in, "--ceiling is given without a workflow, an account or --to-console.");
    }
    op::SetCeiling request{.scope = !a.ceiling_pool.empty()       ? ChainScope::project(a.ceiling_pool)
                                    : !a.ceiling_workflow.empty() ? ChainScope::workflow(a.ceiling_workflow)
                                                                  : ChainScope::machine(),
                           .by = op::Requester::cli};
    if (!a.ceiling_clear) request.usd = a.ceiling;
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  }
  if (a.continued.workflow_id.empty() || a.continue_account_opt->count() == 0 || a.continued.working_directory.empty()) {
    return usage_error(in, "Give the workflow, --account and --dir, or --ceiling.");
  }
  if (a.to_console) {
    op::ContinueToConsole offer{.workflow_id = a.continued.workflow_id,
                                .id = a.continued.id,
                                .working_directory = a.continued.working_directory};
    return run_operation_command(in.dir, Operation(std::move(offer)), in.out);
  }
  return run_operation_command(in.dir, Operation(a.continued), in.out);
}

int launch(const std::shared_ptr<SessionArgs>& a, const Invocation& in) {
  op::Launch launch = a->launch;
  // A board run comes with no mode and runs the account isolated, as every board launch does.
  if (launch.mode.empty()) {
    if (a->launch_by.empty()) return usage_error(in, command_path(*in.app) + ": --mode is required.");
    launch.mode = "isolated";
  }
  // One account: named, or the one the folder's group would use for the provider. Without a
  // name the first word after "--" fills the id's place, so it goes back to the agent's words.
  const std::vector<std::string_view> words(in.argv + 1, in.argv + in.argc);
  const auto separator = std::find(words.begin(), words.end(), std::string_view("--"));
  bool has_id = a->launch_id_opt->count() > 0;
  const bool has_provider = a->launch_provider_opt->count() > 0;
  if (has_provider && has_id && separator != words.end() && separator + 1 != words.end() &&
      *(separator + 1) == launch.id && std::find(words.begin(), separator, std::string_view(launch.id)) == separator) {
    launch.args.insert(launch.args.begin(), launch.id);
    launch.id.clear();
    has_id = false;
  }
  if (has_id == has_provider) return usage_error(in, "Give the account's id or --provider, one of them.");
  if (has_provider) {
    op::LaunchAccount pick;
    pick.provider = a->launch_provider == "codex" ? Provider::codex : Provider::claude;
    pick.working_directory = launch.working_directory;
    Result<json::Value> chosen = owner_or_here(in.dir, Operation(std::move(pick)));
    if (!chosen.ok()) return in.out.refuse(chosen.message());
    const json::Value* id = chosen->is_object() ? chosen->find("id") : nullptr;
    if (id == nullptr || !id->is_string()) return in.out.refuse(kInvalidArguments);
    launch.id = id->as_string();
  }
  if (a->launch_by.empty()) return run_operation_command(in.dir, Operation(std::move(launch)), in.out);
  // A board run: the session's script runs here in the foreground, unattended, so its end and
  // exit status are the caller's.
  launch.in_place = true;
  launch.headless = true;
  op::Launched launched;
  launched.by.surface = op::LaunchSurface::orvane;
  launched.by.by = a->launch_by;
  launched.inner = Operation(std::move(launch));
  Result<json::Value> started = owner_or_here(in.dir, Operation(std::move(launched)));
  if (!started.ok()) return in.out.refuse(started.message());
  const json::Value* script = started->is_object() ? started->find("script") : nullptr;
  if (script == nullptr || !script->is_string()) return in.out.refuse(kInvalidArguments);
  (void)platform::replace_process({"/bin/sh", script->as_string()});
  return in.out.refuse("The session's script could not run: " + script->as_string());
}

void add_launch_and_terminals(CLI::App& app, CommandTable& table, const std::shared_ptr<SessionArgs>& a) {
  auto* launch_cmd = app.add_subcommand("launch", "Start an agent session of an account in a folder");
  a->launch_id_opt = launch_cmd->add_option("id", a->launch.id, "The account's id (or --provider)");
  a->launch_provider_opt =
      launch_cmd
          ->add_option("--provider", a->launch_provider, "Launch the account the folder's group would use: claude or codex")
          ->check(CLI::IsMember({"claude", "codex"}));
  launch_cmd->add_option("--by", a->launch_by, "Who asked for the launch: orvane-dispatch (a board run)")
      ->check(CLI::IsMember({"orvane-dispatch"}));
  launch_cmd->add_option("--mode", a->launch.mode, "managed (through the group's route) or isolated; a board run runs isolated");
  launch_cmd->add_option("--working-directory", a->launch.working_directory, "The folder the agent works in")->required();
  launch_cmd->add_flag("--in-place", a->launch.in_place, "Print the session's script instead of opening a terminal");
  launch_cmd->add_flag("--headless", a->launch.headless, "Nobody watches this session");
  launch_cmd->add_option("--as-holder", a->launch.as_holder, "The agent the account is given to");
  launch_cmd->add_option("args", a->launch.args, "The agent's own arguments (after --; in place only)");
  table.add(launch_cmd, [a](const Invocation& in) { return launch(a, in); });
  auto* session_open_cmd =
      app.add_subcommand("session-open", "Attach to a launch's session, starting its host when it has none");
  session_open_cmd->add_option("--launch-id", a->open_launch_id, "The launch's id")->required();
  session_open_cmd->add_option("--program", a->open_program, "The absolute path of the program to run")->required();
  table.add(
      session_open_cmd,
      [a](const Invocation& in) {
        Result<int> opened = open_session(in.dir, a->open_launch_id, a->open_program);
        return opened.ok() ? *opened : in.out.refuse(opened.message());
      },
      Needs::folder);
  auto* attach_cmd = app.add_subcommand("attach", "Attach to a launch's hosted session as a viewer");
  attach_cmd->add_option("launch", a->attach_launch_id, "The launch's id")->required();
  a->attach_target_opt =
      attach_cmd->add_option("--target", a->attach_target, "The other machine, as ssh knows it, where the session runs");
  table.add(
      attach_cmd,
      [a](const Invocation& in) {
        if (a->attach_target_opt->count() > 0) {
          return in.out.refuse(attach_session_there(in.dir, a->attach_launch_id, a->attach_target).message());
        }
        Result<int> attached = attach_session(in.dir, a->attach_launch_id);
        return attached.ok() ? *attached : in.out.refuse(attached.message());
      },
      Needs::folder);
  auto* session_host_cmd =
      app.add_subcommand("session-host", "Host a launch's session: its program in a terminal, served to viewers");
  session_host_cmd->add_option("--launch-id", a->host_options.launch_id, "The launch's id")->required();
  session_host_cmd->add_option("--program", a->host_options.program, "The absolute path of the program to run")
      ->required();
  session_host_cmd->add_option("--rows", a->host_options.rows, "The terminal's rows")->check(CLI::Range(1, 1000));
  session_host_cmd->add_option("--cols", a->host_options.cols, "The terminal's columns")->check(CLI::Range(1, 1000));
  table.add(
      session_host_cmd,
      [a](const Invocation& in) {
        // The socket is named from the data folder's text as given, so the service and the host agree.
        SessionHostOptions options = a->host_options;
        options.data_folder = in.dir.string();
        Status hosted = run_session_host(options);
        return hosted.ok() ? 0 : in.out.refuse(hosted.message());
      },
      Needs::folder);
}

void add_sessions(CLI::App& app, CommandTable& table, const std::shared_ptr<SessionArgs>& a) {
  auto* sessions_cmd = app.add_subcommand("sessions", "Agent sessions on this computer");
  // --rows names the list itself; with a subcommand it is not understood.
  const auto sub = [a](std::function<int(const Invocation&)> run) {
    return [a, run = std::move(run)](const Invocation& in) {
      const bool listing = a->sessions_rows || a->sessions_everywhere || a->sessions_history;
      return listing ? usage_error(in, "--rows, --everywhere and --history are not given with a command of sessions.")
                     : run(in);
    };
  };
  auto* end_cmd = sessions_cmd->add_subcommand("end", "End a launch's hosted session here");
  end_cmd->add_option("launch", a->session_end.launch_id, "The launch's id")->required();
  table.add(end_cmd, sub([a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->session_end), in.out); }));
  auto* continue_cmd =
      sessions_cmd->add_subcommand("continue", "Continue an ended Claude Code session as itself in a new terminal window");
  continue_cmd->add_option("session", a->session_continue.session_id, "The agent's session id")->required();
  table.add(continue_cmd,
            sub([a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->session_continue), in.out); }));
  auto* restart_cmd = sessions_cmd->add_subcommand("restart", "Restart waves of running Claude Code sessions");
  auto* restart_plan_cmd = restart_cmd->add_subcommand(
      "plan", "The sessions a restart wave would end at the end of their turn and resume, those it leaves out, "
              "and the plan's digest");
  a->restart_caller_opt = restart_plan_cmd->add_option(
      "--caller-pid", a->restart_caller_pid, "A process of the asking session, so that its own session is recognised");
  restart_cmd->require_subcommand(1);
  table.add(restart_plan_cmd, sub([a](const Invocation& in) {
              op::SessionsRestartPlan restart_plan;
              if (a->restart_caller_opt->count() > 0) restart_plan.caller_pid = a->restart_caller_pid;
              return run_operation_command(in.dir, Operation(std::move(restart_plan)), in.out);
            }));
  auto* restart_apply_cmd = restart_cmd->add_subcommand(
      "apply", "Start the restart wave of a plan whose digest is still the sessions' (the service runs it)");
  restart_apply_cmd->add_option("digest", a->restart_apply.digest, "The digest the plan showed")->required();
  restart_apply_cmd->add_option("--reason", a->restart_apply.reason, "Why the sessions restart")->required();
  a->restart_apply_caller_opt = restart_apply_cmd->add_option(
      "--caller-pid", a->restart_caller_pid, "A process of the asking session, as given to the plan");
  table.add(restart_apply_cmd, sub([a](const Invocation& in) {
              op::SessionsRestartApply apply = a->restart_apply;
              if (a->restart_apply_caller_opt->count() > 0) apply.caller_pid = a->restart_caller_pid;
              return run_operation_command(in.dir, Operation(std::move(apply)), in.out);
            }));
  auto* restart_status_cmd =
      restart_cmd->add_subcommand("status", "How a restart wave stands: the one named, else the latest");
  auto* wave_opt = restart_status_cmd->add_option("wave", a->restart_wave, "The wave's id");
  table.add(restart_status_cmd, sub([a, wave_opt](const Invocation& in) {
              op::SessionsRestartStatus status;
              if (wave_opt->count() > 0) status.wave = a->restart_wave;
              return run_operation_command(in.dir, Operation(std::move(status)), in.out);
            }));
  auto* restart_cancel_cmd =
      restart_cmd->add_subcommand("cancel", "Cancel the sessions of a restart wave that have not started to end");
  restart_cancel_cmd->add_option("wave", a->restart_cancel.wave, "The wave's id")->required();
  table.add(restart_cancel_cmd, sub([a](const Invocation& in) {
              return run_operation_command(in.dir, Operation(a->restart_cancel), in.out);
            }));
  auto* rows_opt =
      sessions_cmd->add_flag("--rows", a->sessions_rows, "The sessions list of this computer (what bare sessions shows)");
  sessions_cmd->add_flag("--everywhere", a->sessions_everywhere, "The other machines' rows too, asked over ssh");
  auto* history_opt = sessions_cmd->add_flag("--history", a->sessions_history, "The launches, newest first, with their ids");
  a->history_limit_opt = sessions_cmd->add_option("--limit", a->history_limit, "With --history: at most this many")
                             ->needs(history_opt);
  history_opt->excludes(rows_opt);
  sessions_cmd->require_subcommand(0, 1);
  table.add(sessions_cmd, [a](const Invocation& in) {
    if (a->sessions_history) {
      if (a->sessions_everywhere) return usage_error(in, "--everywhere goes with the sessions list, not --history.");
      op::Launches launches;
      if (a->history_limit_opt->count() > 0) launches.limit = a->history_limit;
      return run_operation_command(in.dir, Operation(std::move(launches)), in.out, &kHistoryForm);
    }
    Operation rows = a->sessions_everywhere ? Operation(op::SessionRowsEverywhere{}) : Operation(op::SessionRows{});
    return run_operation_command(in.dir, std::move(rows), in.out, &kSessionRowsForm);
  });
}

// A board run of a workflow's hand-over, started here or on another machine. Without `stop` the
// words are the dispatch operation's; the operation checks its values itself.
int dispatch(const SessionArgs& a, const Invocation& in) {
  if (a.dispatch.workflow_id.empty()) return usage_error(in, "Give the workflow's id.");
  for (const auto& [given, word] : {std::pair{!a.dispatch.handoff_id.empty(), "--handoff"},
                                    std::pair{!a.dispatch.working_directory.empty(), "--working-directory"},
                                    std::pair{!a.dispatch_reason.empty(), "--reason"},
                                    std::pair{!a.dispatch_permissions.empty(), "--permissions"},
                                    std::pair{a.dispatch_timeout_opt->count() > 0, "--timeout-minutes"}}) {
    if (!given) return usage_error(in, std::string("Give ") + word + ".");
  }
  op::Dispatch request = a.dispatch;
  request.reason = a.dispatch_reason == "inbox"    ? op::DispatchReason::inbox
                   : a.dispatch_reason == "resume" ? op::DispatchReason::resume
                                                   : op::DispatchReason::request;
  request.permissions = a.dispatch_permissions == "all" ? op::DispatchPermissions::all : op::DispatchPermissions::ask;
  const auto given = [](const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
  };
  request.request_id = given(a.dispatch_request_opt, a.dispatch_request);
  request.dispatch_id = given(a.dispatch_id_opt, a.dispatch_id);
  request.target = given(a.dispatch_target_opt, a.dispatch_target);
  request.remote = given(a.dispatch_remote_opt, a.dispatch_remote);
  request.remote_data_dir = given(a.dispatch_remote_dir_opt, a.dispatch_remote_dir);
  request.mcp_profile = given(a.dispatch_profile_opt, a.dispatch_profile);
  if (a.dispatch_queue || a.dispatch_ticket_opt->count() > 0) {
    op::StartWait wait;
    wait.queue = a.dispatch_queue;
    wait.ticket = given(a.dispatch_ticket_opt, a.dispatch_ticket);
    // A priority past what the request holds is as wrong as 10: the operation refuses it.
    if (a.dispatch_priority_opt->count() > 0) wait.priority = static_cast<uint8_t>(std::min<uint64_t>(a.dispatch_priority, 255));
    if (a.dispatch_minutes_opt->count() > 0) wait.minutes = a.dispatch_queue_minutes;
    request.wait = std::move(wait);
  }
  // A dispatch this computer refused is answered in full (its reason and detail), and exits as a
  // refusal does.
  Result<json::Value> answer = owner_or_here(in.dir, Operation(std::move(request)));
  if (!answer.ok()) return in.out.refuse(answer.message());
  const int printed = in.out.value(*answer);
  const json::Value* state = value_at(*answer, "state");
  return state != nullptr && state->is_string() && state->as_string() == "refused" ? 1 : printed;
}

void add_dispatch(CLI::App& app, CommandTable& table, const std::shared_ptr<SessionArgs>& a) {
  auto* dispatch_cmd = app.add_subcommand(
      "dispatch", "Start a board run of a workflow's hand-over, here or on another machine; or stop one");
  dispatch_cmd->add_option("workflow", a->dispatch.workflow_id, "The workflow's id (wf_ and 16 hex digits)");
  dispatch_cmd->add_option("--handoff", a->dispatch.handoff_id, "The hand-over the run accepts (handoff: and 16 hex digits)");
  dispatch_cmd->add_option("--working-directory", a->dispatch.working_directory, "The folder the run works in");
  dispatch_cmd->add_option("--reason", a->dispatch_reason, "request (a board request), inbox (the unread board) or resume")
      ->check(CLI::IsMember({"request", "inbox", "resume"}));
  dispatch_cmd->add_option("--permissions", a->dispatch_permissions, "ask, or all for full access")
      ->check(CLI::IsMember({"ask", "all"}));
  a->dispatch_timeout_opt =
      dispatch_cmd->add_option("--timeout-minutes", a->dispatch.timeout_minutes, "The run's time limit (1 to 1440)");
  a->dispatch_request_opt =
      dispatch_cmd->add_option("--request", a->dispatch_request, "The board request's id, a UUID (else the workflow's)");
  a->dispatch_id_opt = dispatch_cmd->add_option("--dispatch-id", a->dispatch_id, "Your own id of this dispatch");
  a->dispatch_profile_opt =
      dispatch_cmd->add_option("--mcp-profile", a->dispatch_profile, "The run's MCP servers: judge, writer, coder, pm, "
                                                                      "support or lead (Claude Code here only)");
  auto* queue_opt = dispatch_cmd->add_flag("--queue", a->dispatch_queue, "Wait in this computer's start queue when it is full");
  a->dispatch_priority_opt =
      dispatch_cmd->add_option("--priority", a->dispatch_priority, "With --queue: the place's priority, 0 to 9")->needs(queue_opt);
  a->dispatch_minutes_opt = dispatch_cmd
                                ->add_option("--queue-minutes", a->dispatch_queue_minutes,
                                             "With --queue: how long the place waits, 1 to 1440 (360)")
                                ->needs(queue_opt);
  a->dispatch_ticket_opt =
      dispatch_cmd->add_option("--ticket", a->dispatch_ticket, "Start on the start-queue ticket that says ready")
          ->excludes(queue_opt);
  a->dispatch_target_opt = dispatch_cmd->add_option(
      "--target", a->dispatch_target, "The other machine, as ssh knows it, or auto to choose among --candidate");
  a->dispatch_remote_opt =
      dispatch_cmd->add_option("--remote", a->dispatch_remote, "With --target: the tool's path there")->needs(a->dispatch_target_opt);
  a->dispatch_remote_dir_opt = dispatch_cmd
                                   ->add_option("--remote-data-dir", a->dispatch_remote_dir,
                                                "With --target: the tool's data folder there")
                                   ->needs(a->dispatch_target_opt);
  dispatch_cmd->add_option("--candidate", a->dispatch.candidates, "With --target auto: a machine to choose from (repeat)")
      ->needs(a->dispatch_target_opt);
  dispatch_cmd->add_flag("--queue-on-busy", a->dispatch.queue_on_busy, "With --target: wait in the other machine's queue when it is busy")
      ->needs(a->dispatch_target_opt);
  dispatch_cmd->require_subcommand(0, 1);
  table.add(dispatch_cmd, [a](const Invocation& in) { return dispatch(*a, in); });
  auto* dispatch_stop_cmd = dispatch_cmd->add_subcommand(
      "stop", "Stop a dispatched board run here, or with --if-gone only clear one that no longer runs");
  dispatch_stop_cmd->add_option("--launch-id", a->dispatch_stop.launch_id, "The run's launch id")->required();
  dispatch_stop_cmd->add_flag("--if-gone", a->dispatch_stop.if_gone, "Only clear the run's records when it no longer runs");
  dispatch_stop_cmd->add_option("--target", a->dispatch_stop.target,
                                "The other machine, as ssh knows it, where a run this computer has no record of runs");
  table.add(dispatch_stop_cmd,
            [a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->dispatch_stop), in.out); });
}

void add_continue(CLI::App& app, CommandTable& table, const std::shared_ptr<SessionArgs>& a) {
  auto* continue_cmd = app.add_subcommand(
      "continue", "Continue a workflow on another account, or set the spending ceiling of paid hand-overs");
  continue_cmd->add_option("workflow", a->continued.workflow_id, "The workflow's id");
  a->continue_account_opt = continue_cmd->add_option("--account", a->continued.id, "The account it continues on");
  continue_cmd->add_option("--dir", a->continued.working_directory, "The folder it works in");
  a->continued.mode = "managed";
  auto* mode_opt =
      continue_cmd->add_option("--mode", a->continued.mode, "managed (through the group's route, the default) or isolated");
  auto* in_place_opt =
      continue_cmd->add_flag("--in-place", a->continued.in_place, "Print the session's script instead of opening a terminal");
  continue_cmd
      ->add_flag("--to-console", a->to_console,
                 "Offer the continued session as an open hand-over for a console to take (isolated)")
      ->excludes(mode_opt)
      ->excludes(in_place_opt);
  a->ceiling_opt = continue_cmd->add_option("--ceiling", a->ceiling, "The daily spending ceiling in US dollars");
  continue_cmd->add_flag("--clear-ceiling", a->ceiling_clear, "Take the ceiling away (in the window: see below)")
      ->excludes(a->ceiling_opt);
  auto* pool_opt = continue_cmd->add_option("--pool", a->ceiling_pool, "With --ceiling: the group's ceiling");
  continue_cmd->add_option("--workflow", a->ceiling_workflow, "With --ceiling: the workflow's ceiling")->excludes(pool_opt);
  continue_cmd->footer(kWindowOnlySteps);
  table.add(continue_cmd, [a](const Invocation& in) { return continue_workflow(*a, in); });
}

void add_session_keeping(CLI::App& app, CommandTable& table, const std::shared_ptr<SessionArgs>& a) {
  auto* parking_cmd = app.add_subcommand(
      "parking", "Idle sessions parked and woken: the settings and parked sessions, a parking pass, or a wake");
  a->parking_on_opt = parking_cmd->add_option("--on", a->parking_on, "Park idle sessions by themselves: true or false");
  a->parking_idle_opt =
      parking_cmd->add_option("--idle-minutes", a->parking_idle, "Idle minutes before a session may be parked (15 to 1440)");
  a->parking_folders_opt = parking_cmd->add_option("--protect-folder", a->parking_folders,
                                                   "A folder whose sessions are never parked (repeat; replaces the list)");
  parking_cmd->add_flag("--run", a->parking_run, "Park idle sessions now");
  parking_cmd->add_flag("--dry-run", a->parking_dry_run, "Show what a parking pass would do, stopping nothing");
  a->parking_wake_opt = parking_cmd->add_option("--wake", a->parking_wake, "Wake this parked session");
  a->parking_wake_folder_opt =
      parking_cmd->add_option("--wake-folder", a->parking_wake_folder, "Wake the session parked last in this folder");
  table.add(parking_cmd, [a](const Invocation& in) {
    op::Parking parking;
    if (a->parking_on_opt->count() > 0) parking.on = a->parking_on;
    if (a->parking_idle_opt->count() > 0) parking.idle_minutes = a->parking_idle;
    if (a->parking_folders_opt->count() > 0) parking.protect_folders = a->parking_folders;
    parking.run = a->parking_run;
    parking.dry_run = a->parking_dry_run;
    if (a->parking_wake_opt->count() > 0) parking.wake = a->parking_wake;
    if (a->parking_wake_folder_opt->count() > 0) parking.wake_folder = a->parking_wake_folder;
    return run_operation_command(in.dir, Operation(std::move(parking)), in.out);
  });
  auto* duty_cmd =
      app.add_subcommand("duty", "The duty officer: its limits and what it would do now, a pass or a dry run of one");
  a->duty_on_opt = duty_cmd->add_option("--on", a->duty_on, "Restart and close sessions by itself: true or false");
  a->duty_stuck_opt =
      duty_cmd->add_option("--stuck-minutes", a->duty_stuck, "Minutes busy without progress before a restart (10 to 1440)");
  a->duty_waiting_opt = duty_cmd->add_option("--waiting-minutes", a->duty_waiting, "The waiting limit in minutes (10 to 1440)");
  a->duty_idle_opt = duty_cmd->add_option("--idle-minutes", a->duty_idle, "Idle minutes before a close (10 to 1440)");
  a->duty_max_age_opt =
      duty_cmd->add_option("--max-age-hours", a->duty_max_age, "The maximum age of a session in hours (1 to 72)");
  duty_cmd->add_flag("--run", a->duty_run, "Run a duty officer pass now");
  duty_cmd->add_flag("--dry-run", a->duty_dry_run, "Show what a pass would do, stopping nothing");
  table.add(duty_cmd, [a](const Invocation& in) {
    op::Duty duty;
    if (a->duty_on_opt->count() > 0) duty.on = a->duty_on;
    if (a->duty_stuck_opt->count() > 0) duty.stuck_minutes = a->duty_stuck;
    if (a->duty_waiting_opt->count() > 0) duty.waiting_minutes = a->duty_waiting;
    if (a->duty_idle_opt->count() > 0) duty.idle_minutes = a->duty_idle;
    if (a->duty_max_age_opt->count() > 0) duty.max_age_hours = a->duty_max_age;
    duty.run = a->duty_run;
    duty.dry_run = a->duty_dry_run;
    return run_operation_command(in.dir, Operation(std::move(duty)), in.out);
  });
  auto* close_copy_cmd =
      app.add_subcommand("session-close-copy", "Close one copy of a session that runs in two processes");
  close_copy_cmd->add_option("session", a->close_copy.session_id, "The session id")->required();
  a->close_copy_pid_opt =
      close_copy_cmd->add_option("--pid", a->close_copy_pid, "The copy to close; without it the quiet one");
  table.add(close_copy_cmd, [a](const Invocation& in) {
    op::SessionCloseCopy close = a->close_copy;
    if (a->close_copy_pid_opt->count() > 0) close.pid = a->close_copy_pid;
    return run_operation_command(in.dir, Operation(std::move(close)), in.out);
  });
  auto* handovers_cmd = app.add_subcommand("handovers", "Open hand-overs: continued sessions offered to a console");
  auto* handovers_set_cmd = handovers_cmd->add_subcommand("set", "Turn open hand-overs on or off");
  handovers_set_cmd->add_option("state", a->handovers_word, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  handovers_cmd->require_subcommand(1);
  table.add(handovers_set_cmd, [a](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::HandoverSetting{a->handovers_word == "on"}), in.out);
  });
}

}  // namespace

void add_session_commands(CLI::App& app, CommandTable& table) {
  auto a = std::make_shared<SessionArgs>();
  add_launch_and_terminals(app, table, a);
  add_sessions(app, table, a);
  add_dispatch(app, table, a);
  add_session_keeping(app, table, a);
  add_continue(app, table, a);
}

}  // namespace lanternwick
