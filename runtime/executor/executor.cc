#include "runtime/executor/executor.h"

#include <algorithm>

#include "runtime/handlers/machines_answer.h"
#include "runtime/operations/served_sender.h"

#include "core/accounts/anthropic_keys.h"
#include "core/accounts/machine_registry.h"
#include "core/accounts/settings_signer.h"
#include "core/remote/machine_groups.h"
#include "core/remote/machine_keys.h"
#include "core/remote/machine_sessions.h"
#include "core/remote/machine_sightings.h"
#include "core/remote/remote_check.h"
#include "core/remote/targets.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/hermes_model.h"
#include "core/credentials/credential_rules.h"
#include "core/files/data_folder.h"
#include "core/hub/hub_connection.h"
#include "core/accounts/store_accounts.h"
#include "base/unix_time.h"
#include "core/accounts/delegated_seats.h"
#include "core/log/event_log.h"
#include "core/organizations/folder_rules.h"
#include "core/limits/limit_evidence.h"
#include "core/rules/provenance.h"
#include "runtime/sessions/overflow_choice.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/duty_officer.h"
#include "runtime/sessions/session_copies.h"
#include "core/organizations/repository_walk.h"
#include "core/programs/remote_command.h"
#include "core/remote/seat_journal.h"
#include "core/remote/remote_placement.h"
#include "core/programs/repository_roots.h"
#include "core/organizations/organization_changes.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/mcp_homes_report.h"
#include "core/sessions/recovery_records.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/agent_key_handlers.h"
#include "runtime/handlers/given_accounts.h"
#include "runtime/handlers/handover_state.h"
#include "runtime/handlers/handover_take.h"
#include "runtime/handlers/installed_copies.h"
#include "runtime/handlers/account_moves.h"
#include "runtime/handlers/agent_settings_handlers.h"
#include "runtime/handlers/backup_handlers.h"
#include "runtime/handlers/bug_report.h"
#include "runtime/handlers/catalog_launch_handlers.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/handlers/brindlepost_handlers.h"
#include "runtime/handlers/capacity_handlers.h"
#include "runtime/handlers/chain_handlers.h"
#include "runtime/handlers/connect_handlers.h"
#include "runtime/executor/continue_arm.h"
#include "runtime/executor/dispatch_arm.h"
#include "runtime/handlers/dispatch_status.h"
#include "runtime/handlers/dispatch_stop.h"
#include "core/organizations/launch_account.h"
#include "runtime/handlers/github.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/handover_handlers.h"
#include "runtime/handlers/feed_settings.h"
#include "runtime/handlers/health_report.h"
#include "runtime/handlers/inbox.h"
#include "runtime/handlers/balance_handlers.h"
#include "runtime/handlers/hub_sync.h"
#include "runtime/handlers/hub_tokens.h"
#include "runtime/handlers/hub_sign_in.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/openrouter_models.h"
#include "runtime/handlers/organization_handlers.h"
#include "runtime/handlers/route_handlers.h"
#include "runtime/handlers/project_apply.h"
#include "runtime/handlers/recovery_handlers.h"
#include "runtime/handlers/rule_handlers.h"
#include "runtime/handlers/session_rows_handlers.h"
#include "runtime/handlers/session_terminals.h"
#include "runtime/handlers/settings_bundle.h"
#include "runtime/handlers/settings_import.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/handlers/statistics_handlers.h"
#include "runtime/handlers/suggestion_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "core/continuity/continuity_report.h"
#include "core/limits/ceiling_operations.h"
#include "core/tokens/day_spend.h"
#include "runtime/handlers/spend_gate_subject.h"
#include "runtime/state/paid_start_scope.h"
#include "runtime/state/rows_share.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/usage_forecast.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/executor/sign_in_arms.h"
#include "runtime/sessions/boot_resume.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/restart_plans.h"
#include "runtime/sessions/resume_session.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_end.h"
#include "runtime/sessions/session_ended.h"
#include "runtime/sessions/session_rows_service.h"
#include "runtime/executor/kimi_arms.h"
#include "runtime/executor/lending.h"
#include "core/accounts/account_hand_out.h"
#include "runtime/executor/send_arm.h"
#include "runtime/executor/recall_arm.h"
#include "core/rules/record_validators.h"
#include "core/accounts/kimi_accounts.h"
#include "runtime/operations/reply_records.h"
#include "async/blocking.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_variants.h"
#include "runtime/operations/operator_words.h"
#include "runtime/monitor/usage_check_step.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {

ExternalSignInServices select_external_sign_ins(const RuntimeState* runtime, const std::filesystem::path& data_dir) {
  return runtime_external_sign_ins(runtime, data_dir);
}

namespace {

// What every arm gets: the store, the data folder, the runtime state (null without the running
// service) and the frame's access to the person's own sign-ins.
struct Frame {
  std::shared_ptr<AccountStore> store;
  std::filesystem::path data_dir;
  std::shared_ptr<RuntimeState> runtime;
  ExternalSignInServices native;
  std::shared_ptr<ServedSender> served;  // set only by the restricted entry, after the proof held
};

using Answer = Result<json::Value>;

Answer arm(Frame& f, op::Snapshot&) { return snapshot_answer(*f.store, f.data_dir); }

Answer arm(Frame& f, op::Status&) { return status_answer(f.runtime.get(), f.data_dir); }

Answer arm(Frame& f, op::MonitorStatus&) { return monitor_status_answer(f.runtime.get(), *f.store); }

// The agents' own sign-ins and single accounts.
Answer arm(Frame& f, op::CurrentAccounts&) {
  if (f.runtime) return cached_current_accounts(*f.runtime, f.native);
  return current_accounts_reply(*f.store, f.native);
}
Answer arm(Frame& f, op::OwnSignIn& o) { return run_own_sign_in(f.data_dir, f.runtime.get(), o.on); }
Answer arm(Frame& f, op::UsageMode& o) { return run_usage_mode(f.data_dir, *f.store, o.mode); }

// The provider sign-ins the running service makes for the person.
Answer arm(Frame& f, op::BeginLogin& o) { return run_begin_login(f.runtime.get(), o); }
Answer arm(Frame& f, op::LoginStatus& o) { return run_login_status(f.runtime.get(), o); }
Answer arm(Frame& f, op::SubmitLoginCode& o) { return run_submit_login_code(f.runtime.get(), o); }
Answer arm(Frame& f, op::FinishLogin& o) { return run_finish_login(f.runtime.get(), f.native, o); }
Answer arm(Frame& f, op::CancelLogin& o) { return run_cancel_login(f.runtime.get(), o); }
Answer arm(Frame& f, op::PendingLogins&) { return run_pending_logins(f.runtime.get()); }
// An account whose newest grant or recall record is a grant lives on another machine: taking it
// back into use here (or giving it to an agent) would leave two machines renewing one sign-in,
// unless the person forces it.
Status refuse_moved_account(Frame& f, const std::string& id) {
  if (last_grant_for_account(f.data_dir, id)) return Error{kMovedElsewhere};
  return Status{};
}
Answer arm(Frame& f, op::Update& o) {
  if (!o.force) {
    bool guarded = o.elsewhere == std::optional<bool>(false);
    if (!guarded && o.enabled == std::optional<bool>(true) && o.elsewhere != std::optional<bool>(false)) {
      LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
      guarded = s.elsewhere.contains(o.id);
    }
    if (guarded) LW_RETURN_IF_ERROR(refuse_moved_account(f, o.id));
  }
  LW_RETURN_IF_ERROR(run_update(*f.store, o));
  return json::Value();
}
Answer arm(Frame& f, op::Remove& o) {
  LW_RETURN_IF_ERROR(run_remove(*f.store, f.data_dir, o.id));
  return json::Value();
}
Answer arm(Frame& f, op::Select& o) {
  LW_RETURN_IF_ERROR(run_select(*f.store, o));
  return json::Value();
}

Answer arm(Frame& f, op::Add& add) {
  auto credential = parse_sign_in_credential(add.provider, add.kind, add.secret);
  if (!credential.ok()) return credential.error();
  SaveAccountRequest request;
  request.label = add.label;
  request.provider = add.provider;
  request.kind = add.kind;
  request.pool = add.pool;
  request.credential = std::move(*credential);
  auto saved = save_account(*f.store, request);
  if (!saved.ok()) return saved.error();
  return account_value(*saved);
}

// Organizations. Every arm that names an organization resolves it the same way: its id, or its
// name without regard to ASCII case.
Result<std::string> organization_id(const AccountStore& store, const std::string& given) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  return resolve_organization(s.organizations, given);
}

json::Value organization_object(const Organization& o) { return sorted_object({{"organization", organization_answer(o)}}); }

Answer arm(Frame& f, op::Organizations&) {
  LW_ASSIGN_OR_RETURN(json::Value listing, organizations_answer(*f.store));
  json::Value::Members m = std::move(listing.members());
  // The online account service's connection; null when its record cannot be read.
  auto hub = hub_connection_status(f.data_dir, hub_base());
  m.push_back({"kestrelmoor", hub.ok() ? std::move(*hub) : json::Value()});
  return sorted_object(std::move(m));
}

Answer arm(Frame& f, op::OrganizationAdd& o) {
  LW_ASSIGN_OR_RETURN(Organization added, add_organization(*f.store, o.name, o.domains));
  return organization_object(added);
}

Answer arm(Frame& f, op::OrganizationEdit& o) {
  LW_ASSIGN_OR_RETURN(std::string id, organization_id(*f.store, o.id));
  LW_ASSIGN_OR_RETURN(Organization edited, edit_organization(*f.store, id, o.name, o.domains));
  return organization_object(edited);
}

Answer arm(Frame& f, op::OrganizationRemove& o) {
  LW_ASSIGN_OR_RETURN(std::string id, organization_id(*f.store, o.id));
  LW_ASSIGN_OR_RETURN(Organization removed, remove_organization(*f.store, id));
  return sorted_object({{"name", json::Value::string(removed.name)}, {"removed", json::Value::string(removed.id)}});
}

Answer arm(Frame& f, op::OrganizationIsolate& o) {
  LW_ASSIGN_OR_RETURN(std::string id, organization_id(*f.store, o.id));
  return isolate_organization(*f.store, id, o.isolated);
}

// An account whose newest record grants it to another machine gets the new organizations there too,
// under its id there; the placement's answer joins the answer and never fails it.
Answer arm(Frame& f, op::OrganizationAssign& o) {
  LW_ASSIGN_OR_RETURN(json::Value answer, run_organization_assign(*f.store, o));
  const std::optional<Seat> grant = last_grant_for_account(f.data_dir, o.account);
  if (!grant || !answer.is_object()) return answer;
  json::Value::Members& m = answer.members();
  m.push_back({"machine", json::Value::string(grant->machine)});
  if (!grant->remote_account) {
    m.push_back({"organizations", json::Value()});
    m.push_back({"reason", json::Value::string("Name the account's id on the other machine; no recorded move names it.")});
    return answer;
  }
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  Result<json::Value> placed =
      place_moved_account(o.account, grant->machine, *grant->remote_account,
                          locate_machine_tool(grant->program, grant->data_dir), snapshot, ssh_runner(ssh_limit(kSshLongLimit)));
  m.push_back({"organizations", placed.ok() ? std::move(*placed) : json::Value::string(placed.message())});
  return answer;
}

// Groups.
// The ordinary tools' sign-ins a group save is checked against, and the service's counter.
Result<GroupChangeContext> group_change_context(Frame& f) {
  GroupChangeContext context;
  if (f.runtime) {
    auto current = cached_current_accounts(*f.runtime, f.native);
    if (!current.ok()) return Error{project_message::kCurrentAccountUnavailable};
    context.current_accounts = std::move(*current);
    context.watch = &f.runtime->project_watch();
  } else {
    context.current_accounts = current_accounts_reply(*f.store, f.native);
  }
  return context;
}
Answer arm(Frame& f, op::SaveProject& o) {
  LW_ASSIGN_OR_RETURN(GroupChangeContext context, group_change_context(f));
  return run_save_project(*f.store, f.data_dir, o, context);
}
Answer arm(Frame& f, op::ProjectEdit& o) {
  LW_ASSIGN_OR_RETURN(GroupChangeContext context, group_change_context(f));
  return run_project_edit(*f.store, f.data_dir, o, context);
}
Answer arm(Frame& f, op::RemoveProject& o) {
  GroupChangeContext context;
  if (f.runtime) context.watch = &f.runtime->project_watch();
  return run_remove_project(*f.store, f.data_dir, o, context);
}
Answer arm(Frame& f, op::GroupSwitch& o) { return run_group_switch(*f.store, o); }
Answer arm(Frame& f, op::SetSubscriptionsOnly& o) { return run_set_subscriptions_only(*f.store, o.pool, o.on); }

// Folder rules and rotation policies.
Answer rule_answer(Frame& f, const ProjectRule& rule) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  return project_rule_view(s, rule, f.store->clock().unix_now_secs());
}

Answer arm(Frame& f, op::SetProjectRule& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.path));
  LW_ASSIGN_OR_RETURN(ProjectRule rule, store_project_rule(*f.store, folder, o.account_id, o.target, o.enabled, o.expires_at));
  return rule_answer(f, rule);
}

Answer arm(Frame& f, op::RemoveProjectRule& o) {
  // The rule of a folder that is gone can still be removed: an absolute path at which nothing
  // exists is taken as written.
  std::string folder = o.path;
  if (auto checked = check_project_folder(f.data_dir, o.path); checked.ok()) {
    folder = std::move(*checked);
  } else {
    std::error_code ec;
    const bool gone = !o.path.empty() && o.path[0] == '/' && !std::filesystem::exists(std::filesystem::symlink_status(o.path, ec));
    if (!gone) return checked.error();
  }
  LW_ASSIGN_OR_RETURN(ProjectRule rule, drop_project_rule(*f.store, folder, o.provider));
  return rule_answer(f, rule);
}

// The account a launch of the provider in the folder would use; nothing is launched.
Answer arm(Frame& f, op::LaunchAccount& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.working_directory));
  LW_ASSIGN_OR_RETURN(std::string id,
                      choose_launch_account(*f.store, o.provider, folder, f.store->clock().unix_now_secs()));
  return json::Value::object({{"id", json::Value::string(std::move(id))}});
}

Answer arm(Frame& f, op::ResolveProject& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.path));
  return run_resolve_project(*f.store, folder, f.store->clock().unix_now_secs());
}

// Runs through the bridge: the launch record is read from its file in place.
Answer arm(Frame& f, op::Provenance& o) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  std::optional<json::Value> launch;
  if (o.launch_id) {
    LW_ASSIGN_OR_RETURN(json::Value history, launch_history(f.data_dir, *o.launch_id, f.store->clock()));
    json::Value* record = json::find_member(history, "launch");
    launch = record ? std::move(*record) : json::Value();
  }
  std::vector<json::Value> evidence;
  if (f.runtime) {
    evidence = snapshot_limit_evidence(f.runtime->limit_evidence(), std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
  }
  return run_provenance(snapshot, o.provider, o.pool, launch, evidence);
}

Answer arm(Frame& f, op::SetPolicy& o) {
  LW_RETURN_IF_ERROR(save_rotation_policy(*f.store, o.policy));
  return json::Value();
}

// Giving an account to an agent, refused for an account whose sign-in moved to another machine
// unless forced.
Answer arm(Frame& f, op::Assign& o) {
  const bool names_agent = o.to && !trim_unicode_whitespace(*o.to).empty();
  if (names_agent && !o.force) LW_RETURN_IF_ERROR(refuse_moved_account(f, o.id));
  LW_RETURN_IF_ERROR(assign_account_to_agent(*f.store, o.id, o.to));
  return json::Value();
}

// Seats another machine delegates: only for the sender the restricted entry proved, and only
// for that sender's own key (a body's own "served" was refused before the dispatch). Every seat
// operation is logged without its secret.
bool served_for(const Frame& f, const std::string& sender_key) {
  return f.served && f.served->sender_key == sender_key;
}

void log_seat_operation(std::string_view operation, const std::string& seat, bool served) {
  log_event("seat_operation", {{"operation", operation}, {"seat", seat}, {"served", served}});
}

Answer arm(Frame& f, op::AddDelegated& o) {
  if (!served_for(f, o.sender_key) || f.served->pool != o.pool) {
    log_seat_operation("add_delegated", "", false);
    return Error{kRestrictedEntryOnly};
  }
  auto credential = parse_sign_in_credential(o.provider, AccountKind::oauth, o.secret);
  if (!credential.ok()) {
    log_seat_operation("add_delegated", "", true);
    return credential.error();
  }
  SeatGrant grant{.label = o.label, .provider = o.provider, .pool = o.pool, .credential = std::move(*credential),
                  .sender_key = o.sender_key, .from = o.from, .lease_hours = o.lease_hours};
  auto saved = add_delegated_seat(*f.store, grant);
  log_seat_operation("add_delegated", saved.ok() ? saved->id : std::string(), true);
  if (!saved.ok()) return saved.error();
  return account_value(*saved);
}

Answer arm(Frame& f, op::LeaseDelegated& o) {
  const bool served = served_for(f, o.sender_key);
  log_seat_operation("lease_delegated", o.id, served);
  if (!served) return Error{kRestrictedEntryOnly};
  LW_ASSIGN_OR_RETURN(int64_t lease_until, extend_seat_lease(*f.store, o.id, o.sender_key, o.hours));
  auto at = format_unix_time(lease_until);
  return sorted_object({{"id", json::Value::string(o.id)},
                        {"lease_until", json::Value::signed_integer(lease_until)},
                        {"lease_until_at", at ? json::Value::string(*at) : json::Value()}});
}

// The calling machine takes its seat back with the newest sign-in, or undoes that.
Answer arm(Frame& f, op::SurrenderDelegated& o) {
  const bool served = served_for(f, o.sender_key);
  log_seat_operation("surrender_delegated", o.id, served);
  if (!served) return Error{kRestrictedEntryOnly};
  return run_surrender_delegated(*f.store, o.id, o.sender_key, o.undo, renewal_wait(f.runtime));
}

Answer arm(Frame& f, op::RemoveDelegated& o) {
  const bool served = served_for(f, o.sender_key);
  log_seat_operation("remove_delegated", o.id, served);
  if (!served) return Error{kRestrictedEntryOnly};
  LW_RETURN_IF_ERROR(run_remove_delegated(*f.store, f.data_dir, o.id, o.sender_key));
  return sorted_object({{"removed", json::Value::boolean(true)}});
}

// An own account given up to another machine's call back, or taken up again.
Answer arm(Frame& f, op::SurrenderAccount& o) {
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  return run_surrender_account(*f.store, o.id, o.undo, now, renewal_wait(f.runtime));
}

// The person's other machines as last read, or each of them asked now (no proof: the live view
// sends nothing but reads).
Answer arm(Frame& f, op::Machines& o) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  if (!o.live) return machines_command(f.data_dir, snapshot);
  const SshRunner runner = ssh_runner(ssh_limit(kSshShortLimit));
  return machines_live(f.data_dir, snapshot, [&runner](const std::string& machine, const RemoteTool& tool) {
    return remote_check_command(machine, tool, runner);
  });
}

// The machines known from seat moves and dispatches, each asked for its tool's status when
// `probe` is set.
Answer arm(Frame& f, op::Targets& o) {
  return collect_targets(f.data_dir, o.probe, ssh_runner(ssh_limit(kSshLongLimit)),
                         [](const std::string& machine) { return target_identity(machine); });
}

// Accounts living elsewhere placed into their machines' groups: all of them as their records
// point (`machines_adopt`), or one where the person says (`machine_place`).
TargetResolver identity_probe() {
  return [](const std::string& machine) { return target_identity(machine); };
}
Answer arm(Frame& f, op::MachinesAdopt& o) {
  return machine_groups(f.data_dir, *f.store, o.apply, std::max<int64_t>(f.store->clock().unix_now_secs(), 0),
                        identity_probe());
}
Answer arm(Frame& f, op::MachinePlace& o) {
  if (!is_machine_target(o.on)) return Error{"Name the machine as ssh knows it: user@host or a Host from ~/.ssh/config."};
  LW_ASSIGN_OR_RETURN(Machine placed,
                      place_account_on_machine(f.data_dir, *f.store, o.id, o.on, last_grant_for_account(f.data_dir, o.id),
                                               std::max<int64_t>(f.store->clock().unix_now_secs(), 0), identity_probe()));
  json::Value::Items aliases;
  for (const std::string& a : placed.aliases) aliases.push_back(json::Value::string(a));
  return json::Value::object({{"aliases", json::Value::array(std::move(aliases))},
                              {"name", json::Value::string(placed.name)},
                              {"pool", json::Value::string(placed.pool)}});
}

// A machine forgotten with its group, once no account is left in it.
Answer arm(Frame& f, op::MachineForget& o) {
  LW_ASSIGN_OR_RETURN(Machine forgotten, remove_machine_group(*f.store, o.machine));
  return json::Value::object(
      {{"forgotten", json::Value::string(forgotten.pool)}, {"name", json::Value::string(forgotten.name)}});
}

// The other machines' keys this computer trusts, a key pinned by the person, and this computer's
// answer to another machine's proof challenge.
Answer arm(Frame& f, op::MachineKeys&) {
  return json::Value::object({{"machines", run_machine_keys(f.data_dir)}});
}
Answer arm(Frame& f, op::MachineTrust& o) {
  return run_machine_trust(f.data_dir, o.machine, o.key, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::MachineProve& o) {
  return run_machine_prove(f.data_dir, *f.store, o.nonce, f.store->clock().unix_now_secs());
}

// Another machine's accounts, groups and organizations, and the seats lent there checked
// against them. The machine proves itself before the first command goes out.
SshRunner proved_runner_for(Frame& f, const std::string& machine, const RemoteTool& tool) {
  const Clock* clock = &f.store->clock();
  return proved_ssh_runner(f.data_dir, machine, tool, ssh_runner(ssh_limit(kSshLongLimit)),
                           [clock] { return std::max<int64_t>(clock->unix_now_secs(), 0); });
}
Answer arm(Frame& f, op::RemoteStatus& o) {
  const RemoteTool tool = machine_tool(f.data_dir, o.target, o.program, o.remote_data_dir);
  return remote_check_command(o.target, tool, proved_runner_for(f, o.target, tool));
}
Answer arm(Frame& f, op::RemoteCheck& o) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  const RemoteTool tool = machine_tool(f.data_dir, o.target, o.program, o.remote_data_dir);
  return remote_check_findings(snapshot, read_seats(f.data_dir, kSeatLookback), o.target, tool,
                               proved_runner_for(f, o.target, tool));
}

// The public half of this computer's settings signing key, made on first use.
Answer arm(Frame& f, op::SettingsSigner&) {
  LW_ASSIGN_OR_RETURN(SettingsSigner signer, load_settings_signer(f.data_dir, *f.store, f.store->clock().unix_now_secs()));
  return json::Value::object({{"public_key", json::Value::string(signer.public_key)}});
}

// Settings bundles: this computer's settings as a bundle, signed on request; a bundle read,
// checked and previewed or applied here; and the signed bundle pushed to another machine, whose
// import answers.
Result<Bundle> bundle_of_this_computer(Frame& f, const std::vector<std::string>& groups) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  return bundle_groups(build_settings_bundle(f.data_dir, s, now), groups);
}
Result<Bundle> signed_bundle(Frame& f, Bundle bundle) {
  LW_ASSIGN_OR_RETURN(bundle.signature, sign_settings_bytes(f.data_dir, *f.store, unsigned_bundle_bytes(bundle),
                                                            f.store->clock().unix_now_secs()));
  return bundle;
}
Answer arm(Frame& f, op::SettingsExport& o) {
  LW_ASSIGN_OR_RETURN(Bundle bundle, bundle_of_this_computer(f, o.groups));
  if (o.sign) {
    LW_ASSIGN_OR_RETURN(bundle, signed_bundle(f, std::move(bundle)));
  }
  return settings_bundle_value(bundle);
}
Answer arm(Frame& f, op::SettingsImport& o) {
  SettingsImportRequest request{o.bundle, o.signer, o.apply, o.clone, o.under};
  CloneFunction clone = [](const std::string& owner, const std::string& name, const std::string& root) {
    return clone_github_repository_folder(owner, name, root);
  };
  return run_settings_import(*f.store, f.data_dir, request, clone);
}
Answer arm(Frame& f, op::SettingsSync& o) {
  const RemoteTool tool = machine_tool(f.data_dir, o.target, o.program, o.remote_data_dir);
  LW_ASSIGN_OR_RETURN(Bundle bundle, bundle_of_this_computer(f, o.groups));
  LW_ASSIGN_OR_RETURN(bundle, signed_bundle(f, std::move(bundle)));
  return push_settings_to_machine(o.target, tool, serialize_settings_bundle(bundle), bundle.signature->key, o.apply,
                                  proved_runner_for(f, o.target, tool));
}
// Handing an account over: the signed record and the mark here, then its seat record with the
// place exactly as asked and the first group the record names.
Answer arm(Frame& f, op::HandOver& o) {
  const int64_t at = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  LW_ASSIGN_OR_RETURN(json::Value answer, run_hand_over(f.data_dir, *f.store, o.id, o.to, at));
  Seat seat;
  seat.at = at;
  seat.event = "handed_over";
  seat.account = o.id;
  seat.machine = o.to;
  seat.pool = "default";
  const json::Value* groups = answer.find("record")->find("groups");
  if (groups != nullptr && !groups->items().empty()) seat.pool = groups->items().front().find("pool")->as_string();
  seat.decision = seat_decision_of(o.decision);
  append_seat_record(f.data_dir, std::move(seat));
  return answer;
}
Answer arm(Frame& f, op::ReceiveHandover& o) { return run_receive_handover(*f.store, f.runtime.get(), o); }

// The account inbox; its check awaits the inbox on the caller's loop (`execute_operation`).
Answer arm(Frame& f, op::InboxSet& o) { return inbox_set(f.data_dir, *f.store, o.origin, o.client_id, o.secret); }
Answer arm(Frame& f, op::InboxStatus&) { return inbox_status(f.data_dir); }
Answer arm(Frame& f, op::InboxRemove&) { return inbox_remove(f.data_dir, *f.store); }

// Backups: listed with whatever is at hand, written only by the running service, restored into
// the store this run holds.
Answer arm(Frame& f, op::Backups&) { return backups_answer(f.runtime.get(), f.data_dir); }

Answer arm(Frame& f, op::BackupNow&) { return run_backup_now(f.runtime.get(), f.store->clock().unix_now_secs()); }

Answer arm(Frame& f, op::RestoreBackup& o) { return run_restore_backup(f.runtime.get(), *f.store, f.data_dir, o.file); }

// The agent catalog as compiled in, every object's members in ascending byte order.
Answer arm(Frame&, op::AgentCatalog&) { return sort_all_objects(parse_agent_catalog()); }

// Fallback chains.
Answer arm(Frame& f, op::SetChain& o) {
  LW_ASSIGN_OR_RETURN(std::vector<Executor> executors, prepare_chain_executors(o, parse_agent_catalog()));
  return run_set_chain(*f.store, o.scope, executors);
}
Answer arm(Frame& f, op::Chains& o) {
  return run_chains(*f.store, f.data_dir, o, gather_chains_inputs(f.runtime.get(), *f.store, f.data_dir));
}

// Spending ceilings: the store is read first, and its failure is the answer.
// Today's spend of the pay-per-token group: the running proxy's tallies, else the saved ones.
TokensSpendToday tokens_spend_today(const Frame& f, const Snapshot& s, int64_t now) {
  TokensSpendToday spend_today;
  const auto group = std::find_if(s.projects.begin(), s.projects.end(), [](const Project& p) { return p.tokens; });
  if (group == s.projects.end()) return spend_today;
  std::shared_ptr<TokenSpendState> tallies;
  if (f.runtime && f.runtime->proxy()) tallies = f.runtime->proxy()->token_spend();
  if (!tallies) tallies = load_day_spend(f.data_dir, now);
  spend_today[group->pool] = tallies->day_spend(group->pool, now);
  return spend_today;
}

Answer arm(Frame& f, op::Ceilings&) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  const int64_t now = f.store->clock().unix_now_secs();
  return ceilings_command(f.data_dir, s, now, tokens_spend_today(f, s, now));
}

// The usage forecast over the store, the balancing settings and the other machines' last reports.
Answer arm(Frame& f, op::Forecast&) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  LW_ASSIGN_OR_RETURN(BalancingSettings settings,
                      f.runtime ? f.runtime->balancing().read(f.data_dir) : load_balancing_settings(f.data_dir));
  const RemoteUsage remote = read_remote_usage(f.data_dir);
  return run_forecast(s, settings, &remote, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::SetCeiling& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  LW_ASSIGN_OR_RETURN(std::optional<Ceiling> ceiling,
                      set_ceiling_command(f.data_dir, s, o.scope, o.usd, word_of(o.by), f.store->clock().unix_now_secs()));
  // Readers that keep answers until the store changes see the new ceiling.
  f.store->raise_change_counter();
  return json::Value::object({{"ceiling", ceiling ? ceiling_file_value(*ceiling) : json::Value::null()}});
}
Answer arm(Frame& f, op::AnswerCeiling& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  LW_ASSIGN_OR_RETURN(json::Value answer, answer_ceiling_command(f.data_dir, s, o.id, word_of(o.answer), word_of(o.by),
                                                                 f.store->clock().unix_now_secs()));
  f.store->raise_change_counter();
  return answer;
}

// What continuity keeps, or the step it would choose for the session a request describes.
Answer arm(Frame& f, op::Continuity& o) { return continuity::continuity_command(f.data_dir, o.request); }

// What the person pastes or runs to connect an agent to the MCP server and the group's proxy route.
Answer arm(Frame& f, op::AgentConnect& o) { return agent_connect_answer(f.runtime.get(), f.data_dir, o.agent, o.pool); }

// The agent settings: the overview with the saved OpenRouter model in its command lines, and the
// changes of "agents-settings.json".
Answer arm(Frame& f, op::AgentsOverview&) {
  return agents_overview_report(f.data_dir.string(), saved_openrouter_model(*f.store));
}
Answer arm(Frame& f, op::AgentEnable& o) { return agent_enable_answer(f.data_dir.string(), o.agent, o.enabled); }
Answer arm(Frame& f, op::AgentDefault& o) { return agent_default_answer(f.data_dir.string(), o.agent); }
Answer arm(Frame& f, op::AgentPermissions& o) { return agent_permissions_answer(f.data_dir.string(), o.mode); }
// claude-swap's backup, imported into one group.
Answer arm(Frame& f, op::ImportClaudeSwap& o) { return run_import_claude_swap(*f.store, f.native, f.runtime.get(), o.pool); }

// Anthropic keys saved under names of the person's own; the key text stays in the credential
// storage, and only `anthropic_key_value` answers it.
Answer arm(Frame& f, op::AnthropicKeys&) { return anthropic_keys_answer(f.data_dir.string()); }
Answer arm(Frame& f, op::AnthropicKeySet& o) {
  return anthropic_key_set_answer(*f.store, f.data_dir.string(), o.name, o.key, o.model,
                                  f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::AnthropicKeyModel& o) { return anthropic_key_model_answer(f.data_dir.string(), o.name, o.model); }
Answer arm(Frame& f, op::AnthropicKeyRemove& o) { return anthropic_key_remove_answer(*f.store, f.data_dir.string(), o.name); }
Answer arm(Frame& f, op::AnthropicKeyValue& o) { return anthropic_key_value_answer(*f.store, f.data_dir.string(), o.name); }
// The agents' key of the local proxy, and the saved API keys of the agents paid per token.
// `agent_key_status` awaits its provider, so `execute_operation` answers it before the dispatch.
Answer arm(Frame& f, op::AgentKey&) { return agent_key_answer(f.runtime.get(), f.data_dir); }
Answer arm(Frame& f, op::AgentKeys& o) { return agent_keys_answer(*f.store, o.service); }
Answer arm(Frame& f, op::AgentKeySet& o) { return agent_key_set_answer(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::AgentKeyModel& o) { return agent_key_model_answer(*f.store, o); }
Answer arm(Frame& f, op::AgentKeyRemove& o) { return agent_key_remove_answer(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::AgentKeyValue& o) { return agent_key_value_answer(*f.store, o); }
// Keys added from the Brindlepost vault; the key itself never passes through these arms.
Answer arm(Frame& f, op::BrindlepostKeys&) { return brindlepost_keys_reply(*f.store, f.data_dir); }
Answer arm(Frame& f, op::BrindlepostKeyPlan& o) { return brindlepost_key_plan_reply(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::BrindlepostKeyRecord& o) { return brindlepost_key_record_reply(*f.store, f.data_dir, o); }
// Hermes's own provider and model, read and set through the `hermes` program.
Answer arm(Frame&, op::HermesModel&) { return hermes_model_report(); }
Answer arm(Frame&, op::HermesSetModel& o) { return set_hermes_model(o.provider, o.model); }

// Launch records: the newest, one launch's lineage or named ones; and what a session reports.
Answer arm(Frame& f, op::Launches& o) { return launches_answer(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::LaunchEvent& o) { return launch_event_answer(f.data_dir, o, f.store->clock().unix_now_secs()); }
// Bringing a running session in line with its folder's rules, with this operation's access to
// the own sign-ins (inert while own sign-in is off).
Answer arm(Frame& f, op::ApplyProject& o) {
  LW_ASSIGN_OR_RETURN(std::string folder, check_project_folder(f.data_dir, o.path));
  return run_apply_project(*f.store, f.runtime.get(), f.native, folder, o.session, o.global);
}

Answer dispatch(Frame& frame, Operation& operation);

// Moving an account between groups: the group changes are a nested `project_edit`, run through
// this dispatch point in the same frame (already on the bridge).
Answer arm(Frame& f, op::MoveAccount& o) {
  return run_move_account(*f.store, o.id, o.pool, [&f](const op::ProjectEdit& edit) {
    Operation nested(edit);
    return dispatch(f, nested);
  });
}

Answer arm(Frame& f, op::MoveRoot& o) {
  return run_move_root(*f.store, o, [&f](const op::ProjectEdit& edit) {
    Operation nested(edit);
    return dispatch(f, nested);
  });
}

// The repositories below the chosen folders, or below the home folder.
Answer arm(Frame& f, op::RepositoryMap& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  std::vector<std::string> under = o.under;
  if (under.empty()) {
    std::optional<std::string> home = home_dir_from_env();
    if (!home) return Error{"Home folder unavailable. Choose a folder."};
    under.push_back(std::move(*home));
  }
  return repository_walk_json(walk_repository_folders(under, s));
}

// Project suggestions: the offers, accepting, dismissing, and the sources a project watches.
ProjectWatchState* project_watch_of(Frame& f) { return f.runtime ? &f.runtime->project_watch() : nullptr; }
Answer arm(Frame& f, op::ProjectSuggestions&) {
  return run_project_suggestions_answer(*f.store, f.data_dir, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::ProjectSuggestionAccept& o) {
  return run_project_suggestion_accept(*f.store, f.data_dir, o.folder, f.store->clock().unix_now_secs(),
                                       project_watch_of(f));
}
Answer arm(Frame& f, op::ProjectSuggestionDismiss& o) {
  return run_project_suggestion_dismiss(f.data_dir, o.folder, project_watch_of(f));
}
Answer arm(Frame& f, op::ProjectSuggest& o) {
  return run_project_suggest(*f.store, f.data_dir, o.folder, f.store->clock().unix_now_secs(), project_watch_of(f));
}
Answer arm(Frame& f, op::ProjectSources& o) { return run_project_sources(*f.store, o, project_watch_of(f)); }

// The GitHub command-line tool: owners, an owner's repositories and clones.
Answer arm(Frame&, op::GithubOwners&) { return list_github_owners(); }
Answer arm(Frame& f, op::GithubRepositories& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  return list_github_repositories(o.owner, s);
}
Answer arm(Frame&, op::GithubClone& o) { return clone_github_repository(o.owner, o.name, o.into); }

// The entries take `revealed` off before the executor; one that reaches it is refused.
// The online account service. Its sync and disconnect wait for the hub lock and the service, so
// `execute_operation` answers them before the dispatch.
Answer arm(Frame& f, op::KestrelmoorStatus&) { return hub_connection_status(f.data_dir, hub_base()); }

// What needs the person now, and the short verdict built on it.
Answer arm(Frame& f, op::Attention&) { return health_command(f.data_dir, *f.store, f.runtime.get()); }
Answer arm(Frame& f, op::Health&) { return health_answer(f.data_dir, *f.store, f.runtime.get()); }
// How the service's recent runs ended and the errors it counted lately.
Answer arm(Frame& f, op::Bugs&) {
  return collect_bug_report(f.data_dir, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

// The usage figures: the running service's live statistics, else "statistics.json".
Answer arm(Frame& f, op::Statistics& o) { return statistics_answer(f.runtime.get(), *f.store, f.data_dir, o); }

// Folder routes, the Codex route and launch keys. `route_migrate`, `route_pin` and
// `rotate_pool_capability` take their locks first, so `execute_operation` answers them.
Answer arm(Frame& f, op::RouteScan& o) { return route_scan_answer(f.data_dir, o); }
Answer arm(Frame& f, op::ProjectBindings&) { return project_bindings_answer(f.data_dir); }
Answer arm(Frame& f, op::CodexRoute& o) {
  return codex_route_answer(*f.store, f.data_dir, f.runtime.get(), f.native, o.enabled);
}
Answer arm(Frame& f, op::LaunchKeys& o) { return launch_keys_answer(*f.store, f.data_dir, o.agent, o.folder); }
// Ending a hosted session here: its checks, then the end over its host channel (up to 15 s on the
// bridge).
Answer arm(Frame& f, op::SessionEnd& o) {
  bump_rows_generation(f.data_dir);
  return end_hosted_session(f.data_dir, o.launch_id, o.target, f.store->clock().unix_now_secs());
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
  return dispatch_status(f.data_dir, o.launch_id, now, analytics.get());
}
// The seat journal's latest records: 50 unless a limit is named, at least 1 and at most 1000.
Answer arm(Frame& f, op::Seats& o) {
  const size_t limit = !o.limit ? 50 : *o.limit == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(*o.limit, 1000));
  return json::Value::object({{"seats", seat_records_value(read_seats(f.data_dir, limit))}});
}
Answer arm(Frame& f, op::DispatchStop& o) {
  if (o.target) {
    if (std::optional<std::string> refusal = check_machine_name(*o.target)) return Error{*refusal};
  }
  bump_rows_generation(f.data_dir);
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  const std::shared_ptr<AnalyticsHandle> analytics = f.runtime ? f.runtime->analytics_handle() : nullptr;
  if (o.if_gone) return stop_dispatch_if_gone(f.data_dir, o.launch_id, now, analytics.get());
  return stop_dispatch(f.data_dir, o.launch_id, o.target, "stopped", now, analytics.get());
}

// Which overflow machine could take a start of this folder's agent instead, and the folder of
// its repository there; it starts nothing. Each question over ssh may take two minutes.
Answer arm(Frame& f, op::StartOverflow& o) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*f.store));
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  return choose_overflow_machine(f.data_dir, snapshot, o.working_directory, provider_name(o.provider), now,
                                 ssh_runner(ssh_limit(kSshLongLimit)));
}

Answer dispatch(Frame& frame, Operation& operation);

// The sessions of this computer: its launches, the session tree, and the sessions list with the
// recovery status of the nested `recovery` operation (null when that cannot answer).
Answer arm(Frame& f, op::Sessions& o) { return sessions_answer(*f.store, f.data_dir, o.all); }
Answer arm(Frame& f, op::SessionTree&) {
  const Clock& clock = f.store->clock();
  return read_session_tree(f.data_dir, clock.unix_now_secs(), clock);
}
Answer arm(Frame& f, op::SessionRows&) {
  Operation recovery{op::Recovery{}};
  Answer status = dispatch(f, recovery);
  return session_rows_answer(*f.store, f.data_dir, status.ok() ? std::move(*status) : json::Value());
}
// This computer's rows first; the other machines are asked only when those could be read.
Answer arm(Frame& f, op::SessionRowsEverywhere&) {
  Operation rows{op::SessionRows{}};
  LW_ASSIGN_OR_RETURN(json::Value here, dispatch(f, rows));
  json::Value::Items machines = machine_session_rows(f.data_dir, ssh_runner(ssh_limit(kMachineRowsLimit)),
                                                     identity_probe(), f.store->clock());
  return json::Value::object({{"here", std::move(here)}, {"machines", json::Value::array(std::move(machines))}});
}

// A terminal window on a session: the tool attached to it as a viewer, or a shell in its folder.
Answer arm(Frame& f, op::SessionAttach& o) { return session_attach_answer(f.data_dir, o.launch_id, o.target); }
Answer arm(Frame& f, op::SessionTerminal& o) { return session_terminal_answer(f.data_dir, o.folder, o.target); }

// The MCP sign-ins of every Claude home, read only.
Answer arm(Frame& f, op::McpHomes&) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*f.store));
  std::vector<std::string> ids;
  for (const Account& a : snapshot.accounts) {
    if (a.provider == Provider::claude) ids.push_back(a.id);
  }
  return run_mcp_homes(f.data_dir, ids);
}

// Parking: a settings change, then a wake by id or folder, else the report with a pass when one
// was asked for. A real pass waits for each session it stops.
Answer arm(Frame& f, op::Parking& o) {
  const ParkingRequest request{o.on, o.idle_minutes, o.protect_folders, o.run, o.dry_run, o.wake, o.wake_folder};
  return run_parking(f.data_dir, request, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

// Continuing sessions after a restart: the setting switched when given, then the report.
Answer arm(Frame& f, op::BootResume& o) {
  if (o.on) LW_RETURN_IF_ERROR(save_boot_resume_setting(f.data_dir, *o.on));
  return boot_resume_command(f.data_dir);
}

// The duty officer: a settings change, the report, and a pass or a dry run when asked for.
Answer arm(Frame& f, op::Duty& o) {
  const DutyRequest request{o.on, o.stuck_minutes, o.waiting_minutes, o.idle_minutes, o.max_age_hours, o.run, o.dry_run};
  return duty_operation(f.data_dir, request, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

// Closing one copy of a session that runs twice; the stop waits for the process to end.
Answer arm(Frame& f, op::SessionCloseCopy& o) {
  bump_rows_generation(f.data_dir);
  return close_session_copy(f.data_dir, o.session_id, o.pid, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

// Stopped sessions: the status, registering and claiming a stop, and the agent stop hook's
// report (kept in the spool without the running service).
Answer arm(Frame& f, op::Recovery&) {
  return recovery_answer(f.runtime.get(), *f.store, f.data_dir, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::RecoveryRegister& o) {
  bump_rows_generation(f.data_dir);
  return recovery_register_answer(f.runtime.get(), *f.store, f.data_dir, o.event, o.session, o.account, o.directory,
                                  f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::RecoveryClaim& o) {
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
  clear_session_caches();
  if (!f.runtime) return Error{restart_message::kNeedsService, "no_service"};
  return restart_apply_command(f.data_dir, o.digest, o.reason, o.caller_pid,
                               std::max<int64_t>(f.store->clock().unix_now_secs(), 0), f.store->clock());
}
Answer arm(Frame& f, op::SessionsRestartStatus& o) {
  return restart_status_command(f.data_dir, o.wave, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}
Answer arm(Frame& f, op::SessionsRestartCancel& o) {
  clear_session_caches();
  return restart_cancel_job(f.data_dir, o.wave, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

Answer arm(Frame& f, op::Analytics& o) { return analytics_operation(f.runtime.get(), o.enabled); }

// The accounts given to an agent, from a private copy of the store and the launch records.
Answer arm(Frame& f, op::GivenAccounts&) {
  LW_ASSIGN_OR_RETURN(json::Value snapshot, snapshot_answer(*f.store, f.data_dir));
  return list_given_accounts(f.data_dir, snapshot, f.store->clock());
}

// A console's poll of the waiting hand-overs, and the switch of open hand-overs.
Answer arm(Frame& f, op::Handovers&) { return poll_handovers(f.data_dir, f.store->clock().unix_now_secs()); }
Answer arm(Frame& f, op::HandoverSetting& o) { return handover_setting(f.data_dir, o.on); }

Answer arm(Frame&, op::Revealed&) { return Error{executor_message::kOperationUnavailable}; }
// The runner offers the continued session itself; a nested run that reaches the executor is refused.
Answer arm(Frame&, op::ContinueToConsole&) { return Error{"Hand-over unavailable."}; }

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

// `usage`: the guarded check of one account, with the running service's gate or, without the
// service, a gate loaded from the data folder's holds files for this one run.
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
                          op::Watchdog request, const TaskContext& context) {
  // A copy: no lock is held while the job's commands run.
  const std::optional<WatchdogJob> kept = runtime ? runtime->watchdog_job() : std::nullopt;
  Answer job_change = run_blocking(context, [&] { return change_watchdog_setting(data_dir, request.on, kept); });
  if (!job_change.ok()) co_return job_change.error();
  std::optional<json::Value> run;
  if (request.run) {
    const WatchdogInputs inputs;
    run = co_await run_watchdog_check(data_dir, now, inputs);
  }
  co_return run_blocking(context, [&] {
    return watchdog_answer(data_dir, now, kept, std::move(*job_change), std::move(run));
  });
}

// Readies the operation that the operator's words open: a guarded change runs as the operator
// and names the loosening it records; a move or hand-over carries the words as its own. False
// for every other operation.
bool open_by_operators_word(Operation& inner, const op::Decision& decision, std::optional<std::string>& loosening) {
  const auto as_operator = [&](op::Requester& by, const char* action) {
    by = op::Requester::operator_;
    loosening = action;
    return true;
  };
  if (auto* o = inner.get<op::SetCeiling>()) return as_operator(o->by, "ceiling_set");
  if (auto* o = inner.get<op::AnswerCeiling>()) return as_operator(o->by, "ceiling_answered");
  if (auto* o = inner.get<op::RemoveProject>()) return as_operator(o->by, "group_removed");
  if (auto* o = inner.get<op::AgentKeySet>()) return as_operator(o->by, "key_set");
  if (auto* o = inner.get<op::AgentKeyRemove>()) return as_operator(o->by, "key_removed");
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

bool claims_served(const Operation& operation) {
  if (const auto* o = operation.get<op::AddDelegated>()) return o->served;
  if (const auto* o = operation.get<op::SurrenderDelegated>()) return o->served;
  if (const auto* o = operation.get<op::LeaseDelegated>()) return o->served;
  if (const auto* o = operation.get<op::RemoveDelegated>()) return o->served;
  if (const auto* o = operation.get<op::LendAccount>()) return o->served;
  if (const auto* o = operation.get<op::LendReturn>()) return o->served;
  return false;
}

}  // namespace

Task<Result<json::Value>> execute_operation(Operation operation, std::shared_ptr<AccountStore> store,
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
  if (auto* word = operation.get<op::OnOperatorsWord>()) {
    if (auto refusal = check_operator_words(word->decision)) co_return Error{*refusal};
    const op::Decision decision = word->decision;
    Operation inner = std::move(word->inner);
    std::optional<std::string> loosening;
    if (inner.empty() || !open_by_operators_word(inner, decision, loosening)) co_return Error{kWordsOpenOnly};
    Result<json::Value> answer = co_await execute_operation(std::move(inner), store, data_dir, runtime, context);
    if (!answer.ok() || !loosening) co_return answer;
    const OperatorDecision words{decision.by, decision.instruction, decision.at, decision.source};
    Status recorded = run_blocking(context, [&] {
      return record_loosening(data_dir, *loosening, words, store->clock().unix_now_secs());
    });
    if (!recorded.ok()) co_return recorded.error();
    co_return answer;
  }
  if (const auto* usage = operation.get<op::Usage>()) {
    std::string account_id = usage->id;
    co_return co_await usage_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(account_id));
  }
  // The operations that wait for sign-in renewals between their blocking halves.
  if (const auto* capture = operation.get<op::CaptureCurrent>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_external_sign_ins(runtime.get(), data_dir); });
    op::CaptureCurrent request = *capture;
    co_return co_await capture_current_arm(std::move(store), std::move(runtime), std::move(native), std::move(request),
                                           context);
  }
  if (const auto* activate = operation.get<op::ActivateNative>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_external_sign_ins(runtime.get(), data_dir); });
    op::ActivateNative request = *activate;
    co_return co_await activate_native_arm(std::move(store), std::move(runtime), std::move(native), std::move(request),
                                           context);
  }
  // A board session's dispatch awaits the spend gate and the renewals between its bridged steps.
  if (const auto* dispatch = operation.get<op::Dispatch>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_external_sign_ins(runtime.get(), data_dir); });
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
    ExternalSignInServices native = run_blocking(context, [&] { return select_external_sign_ins(runtime.get(), data_dir); });
    op::Continue request = *next;
    co_return co_await continue_arm(std::move(store), std::move(data_dir), std::move(runtime), std::move(native),
                                    std::move(request), context);
  }
  if (const auto* launch = operation.get<op::Launch>()) {
    ExternalSignInServices native = run_blocking(context, [&] { return select_external_sign_ins(runtime.get(), data_dir); });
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
    co_return run_blocking(context, [&] { return resume_session(data_dir, session, now, options); });
  }
  // A catalog agent's launch registers itself in the operation's launch scope.
  // A paid route passes the spend gate first (at once inside a paid-start scope); the launch on
  // the OpenRouter key then refuses a folder whose key group is not the one decided.
  if (const auto* agent = operation.get<op::LaunchAgent>()) {
    op::LaunchAgent request = *agent;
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
    co_return co_await watchdog_arm(std::move(data_dir), std::move(runtime), now, std::move(request), context);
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
  // Changes of the launch routes never interleave within the service.
  if (operation.get<op::RouteMigrate>() || operation.get<op::RoutePin>()) {
    std::optional<AsyncMutex::Guard> held;
    if (runtime) held.emplace(co_await runtime->launch_route_lock().lock());
    const int64_t now = store->clock().unix_now_secs();
    co_return run_blocking(context, [&]() -> Answer {
      if (const auto* migrate = operation.get<op::RouteMigrate>()) {
        return route_migrate_answer(*store, data_dir, runtime.get(), *migrate, now);
      }
      return route_pin_answer(data_dir, runtime.get(), *operation.get<op::RoutePin>());
    });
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
  // "capacity.lock") marks the folder's shared answers as stale once it succeeded.
  if (const auto* capacity = operation.get<op::Capacity>()) {
    const op::Capacity request = *capacity;
    const int64_t now = store->clock().unix_now_secs();
    auto compute = [&]() -> Task<Answer> {
      co_return run_blocking(context, [&] { return run_capacity(*store, data_dir, request, now); });
    };
    if (is_read_operation(operation)) co_return co_await shared_answer(capacity_share(), data_dir, store->clock(), compute);
    Answer changed = co_await compute();
    if (changed.ok()) bump_rows_generation(data_dir);
    co_return changed;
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
  // An operation that reads only the running service's memory is answered here, on the caller's
  // loop: handing the loop to a stand-in would cost more than the answer.
  if (runtime && is_answered_on_loop(operation)) {
    ExternalSignInServices native = select_external_sign_ins(runtime.get(), data_dir);
    Frame frame{std::move(store), std::move(data_dir), std::move(runtime), std::move(native)};
    co_return dispatch(frame, operation);
  }
  // The sessions list and the recovery status are shared among the callers of a few seconds, like
  // a capacity read, until an operation that changes sessions marks the folder.
  if (operation.get<op::SessionRows>() || operation.get<op::Recovery>()) {
    AnswerShare& share = operation.get<op::SessionRows>() ? session_rows_share() : recovery_share();
    auto compute = [&]() -> Task<Answer> {
      co_return run_blocking(context, [&] {
        Frame frame{store, data_dir, runtime, select_external_sign_ins(runtime.get(), data_dir),
                    context.get<ServedSender>()};
        return dispatch(frame, operation);
      });
    };
    co_return co_await shared_answer(share, data_dir, store->clock(), compute);
  }
  // Everything else, the frame's choice of access included (without the service it reads the
  // data folder), runs through the bridge.
  co_return run_blocking(context, [&] {
    Frame frame{std::move(store), data_dir, runtime, select_external_sign_ins(runtime.get(), data_dir),
                context.get<ServedSender>()};
    return dispatch(frame, operation);
  });
}

}  // namespace lanternwick
