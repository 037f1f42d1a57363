// The table of the 189 operation variants, in declaration order: one row per variant. A row gives
// the variant's index, wire name, message name (also its C++ type in namespace `op`), whether the
// hidden-name check applies (`checked`) or not (`exempt`), and for a struct variant its fields.
//
// A field row: F(key, C++ type, codec, presence, omission, initial value).
//   presence (reading): required   must be present, null refused (unless the type takes any value);
//                       nullable   must be present, null means none;
//                       keep       optional, absent or null means none, but the array form must
//                                  still hold its element;
//                       optional   absent or null means none, in both forms;
//                       defaulted  absent means the initial value, null refused.
//   omission (writing): always, if_set (left out when none), if_true (left out when false),
//                       if_any (left out when the list is empty).
// H(name, type) is a member that has no key: never written, and false after reading.
//
// The rows come in three parts (indices 0-62, 63-125, 126-188) so that the machinery can be
// expanded in three sources that compile side by side.
//
// Everything else is derived from these rows: the structs (operation.h), the reader of both forms,
// the writer, the least array length and the isolation exemption. operation.h expands it into
// plain structs only; the reading and writing machinery is expanded in operation_table_*.cc.
#pragma once

#define LW_OPERATION_VARIANTS(UNIT, STRUCT, F, H)   \
  LW_OPERATION_VARIANTS_ACCOUNTS(UNIT, STRUCT, F, H) \
  LW_OPERATION_VARIANTS_PROJECTS(UNIT, STRUCT, F, H) \
  LW_OPERATION_VARIANTS_AGENTS(UNIT, STRUCT, F, H)

// Indices 0 to 62: accounts, delegation, sessions, capacity, machines, hand-overs.
#define LW_OPERATION_VARIANTS_ACCOUNTS(UNIT, STRUCT, F, H)                                   \
    UNIT(0, snapshot, Snapshot, checked)                                                     \
    UNIT(1, status, Status, checked)                                                         \
    UNIT(2, current_accounts, CurrentAccounts, checked)                                      \
    STRUCT(3, capture_current, CaptureCurrent, checked,                                      \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(label, std::optional<std::string>, Text, keep, always, {})                           \
      F(pool, std::string, Text, required, always, {}))                                      \
    STRUCT(4, import_claude_swap, ImportClaudeSwap, checked,                                 \
      F(pool, std::string, Text, required, always, {}))                                      \
    STRUCT(5, activate_native, ActivateNative, checked,                                      \
      F(id, std::string, Text, required, always, {})                                         \
      F(force, bool, Bool, defaulted, if_true, {}))                                          \
    STRUCT(6, set_policy, SetPolicy, checked,                                                \
      F(policy, RotationPolicy, RotationPolicyCodec, required, always, {}))                  \
    UNIT(7, monitor_status, MonitorStatus, checked)                                          \
    STRUCT(8, add, Add, checked,                                                             \
      F(label, std::string, Text, required, always, {})                                      \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(kind, AccountKind, Word<AccountKind>, required, always, {})                          \
      F(pool, std::string, Text, required, always, {})                                       \
      F(secret, std::string, Text, required, always, {}))                                    \
    STRUCT(9, add_delegated, AddDelegated, exempt,                                           \
      F(label, std::string, Text, required, always, {})                                      \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(pool, std::string, Text, required, always, {})                                       \
      F(secret, std::string, Text, required, always, {})                                     \
      F(sender_key, std::string, Text, required, always, {})                                 \
      F(from, std::optional<std::string>, Text, optional, always, {})                        \
      F(lease_hours, uint32_t, U32, required, always, {})                                    \
      F(served, bool, Bool, defaulted, always, {}))                                          \
    STRUCT(10, surrender_delegated, SurrenderDelegated, exempt,                              \
      F(id, std::string, Text, required, always, {})                                         \
      F(sender_key, std::string, Text, required, always, {})                                 \
      F(undo, bool, Bool, defaulted, always, {})                                             \
      F(served, bool, Bool, defaulted, always, {}))                                          \
    STRUCT(11, lease_delegated, LeaseDelegated, exempt,                                      \
      F(id, std::string, Text, required, always, {})                                         \
      F(sender_key, std::string, Text, required, always, {})                                 \
      F(hours, uint32_t, U32, required, always, {})                                          \
      F(served, bool, Bool, defaulted, always, {}))                                          \
    STRUCT(12, remove_delegated, RemoveDelegated, exempt,                                    \
      F(id, std::string, Text, required, always, {})                                         \
      F(sender_key, std::string, Text, required, always, {})                                 \
      F(served, bool, Bool, defaulted, always, {}))                                          \
    STRUCT(13, lend_account, LendAccount, exempt,                                            \
      F(sender_key, std::string, Text, required, always, {})                                 \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(organization, std::optional<std::string>, Text, optional, always, {})                \
      F(lease_hours, uint32_t, U32, required, always, {})                                    \
      F(served, bool, Bool, defaulted, always, {}))                                          \
    STRUCT(14, lend_return, LendReturn, exempt,                                              \
      F(id, std::string, Text, required, always, {})                                         \
      F(sender_key, std::string, Text, required, always, {})                                 \
      F(secret, std::string, Text, required, always, {})                                     \
      F(served, bool, Bool, defaulted, always, {}))                                          \
    STRUCT(15, own_sign_in, OwnSignIn, checked,                                              \
      F(on, std::optional<bool>, Bool, optional, always, {}))                                \
    STRUCT(16, usage_mode, UsageMode, checked,                                               \
      F(mode, std::optional<std::string>, Text, optional, always, {}))                       \
    STRUCT(17, watchdog, Watchdog, checked,                                                  \
      F(on, std::optional<bool>, Bool, optional, always, {})                                 \
      F(run, bool, Bool, defaulted, always, {}))                                             \
    STRUCT(18, update, Update, checked,                                                      \
      F(id, std::string, Text, required, always, {})                                         \
      F(label, std::optional<std::string>, Text, optional, if_set, {})                       \
      F(enabled, std::optional<bool>, Bool, optional, if_set, {})                            \
      F(elsewhere, std::optional<bool>, Bool, optional, if_set, {})                          \
      F(location, std::optional<std::string>, Text, optional, if_set, {})                    \
      F(force, bool, Bool, defaulted, if_true, {}))                                          \
    STRUCT(19, remove, Remove, checked,                                                      \
      F(id, std::string, Text, required, always, {}))                                        \
    STRUCT(20, select, Select, checked,                                                      \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(pool, std::string, Text, required, always, {})                                       \
      F(id, std::string, Text, required, always, {})                                         \
      F(force, bool, Bool, defaulted, if_true, {}))                                          \
    STRUCT(21, assign, Assign, checked,                                                      \
      F(id, std::string, Text, required, always, {})                                         \
      F(to, std::optional<std::string>, Text, optional, if_set, {})                          \
      F(force, bool, Bool, defaulted, if_true, {}))                                          \
    STRUCT(22, usage, Usage, checked,                                                        \
      F(id, std::string, Text, required, always, {}))                                        \
    STRUCT(23, launch, Launch, exempt,                                                       \
      F(id, std::string, Text, required, always, {})                                         \
      F(mode, std::string, Text, required, always, {})                                       \
      F(working_directory, std::string, PathText, required, always, {})                      \
      F(in_place, bool, Bool, defaulted, always, {})                                         \
      F(args, StringList, TextList, defaulted, always, {})                                   \
      F(headless, bool, Bool, defaulted, if_true, {})                                        \
      F(as_holder, std::optional<std::string>, Text, optional, if_set, {}))                  \
    STRUCT(24, launch_account, LaunchAccount, exempt,                                        \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(working_directory, std::string, PathText, required, always, {}))                     \
    STRUCT(25, start_overflow, StartOverflow, exempt,                                        \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(working_directory, std::string, PathText, required, always, {}))                     \
    STRUCT(26, continue, Continue, exempt,                                                   \
      F(workflow_id, std::string, Text, required, always, {})                                \
      F(id, std::string, Text, required, always, {})                                         \
      F(mode, std::string, Text, required, always, {})                                       \
      F(working_directory, std::string, PathText, required, always, {})                      \
      F(in_place, bool, Bool, defaulted, always, {})                                         \
      H(for_offer, bool))                                                                      \
    STRUCT(27, dispatch, Dispatch, exempt,                                                   \
      F(working_directory, std::string, PathText, required, always, {})                      \
      F(workflow_id, std::string, Text, required, always, {})                                \
      F(handoff_id, std::string, Text, required, always, {})                                 \
      F(reason, DispatchReason, Word<DispatchReason>, required, always, {})                  \
      F(permissions, DispatchPermissions, Word<DispatchPermissions>, required, always, {})   \
      F(timeout_minutes, uint32_t, U32, required, always, {})                                \
      F(request_id, std::optional<std::string>, Text, optional, if_set, {})                  \
      F(dispatch_id, std::optional<std::string>, Text, optional, if_set, {})                 \
      F(target, std::optional<std::string>, Text, optional, if_set, {})                      \
      F(remote, std::optional<std::string>, Text, optional, if_set, {})                      \
      F(remote_data_dir, std::optional<std::string>, Text, optional, if_set, {})             \
      F(candidates, StringList, TextList, defaulted, if_any, {})                             \
      F(mcp_profile, std::optional<std::string>, Text, optional, if_set, {})                 \
      F(queue_on_busy, bool, Bool, defaulted, if_true, {})                                   \
      F(wait, std::optional<StartWait>, Rec<StartWait>, optional, if_set, {}))               \
    STRUCT(28, dispatch_stop, DispatchStop, exempt,                                          \
      F(launch_id, std::string, Text, required, always, {})                                  \
      F(if_gone, bool, Bool, defaulted, if_true, {})                                         \
      F(target, std::optional<std::string>, Text, optional, if_set, {}))                     \
    STRUCT(29, session_ended, SessionEnded, exempt,                                          \
      F(launch_id, std::string, Text, required, always, {})                                  \
      F(exit_code, int32_t, I32, required, always, {})                                       \
      F(reason, std::optional<std::string>, Text, optional, always, {}))                     \
    STRUCT(30, dispatch_status, DispatchStatus, exempt,                                      \
      F(launch_id, std::string, Text, required, always, {}))                                 \
    STRUCT(31, continue_to_console, ContinueToConsole, exempt,                               \
      F(workflow_id, std::string, Text, required, always, {})                                \
      F(id, std::string, Text, required, always, {})                                         \
      F(working_directory, std::string, PathText, required, always, {}))                     \
    STRUCT(32, begin_login, BeginLogin, checked,                                             \
      F(provider, Provider, Word<Provider>, required, always, {})                            \
      F(label, std::string, Text, required, always, {})                                      \
      F(pool, std::string, Text, required, always, {})                                       \
      F(headless, bool, Bool, defaulted, always, {}))                                        \
    STRUCT(33, hand_over, HandOver, checked,                                                 \
      F(id, std::string, Text, required, always, {})                                         \
      F(to, std::string, Text, required, always, {})                                         \
      F(decision, std::optional<Decision>, Rec<Decision>, optional, always, {}))             \
    STRUCT(34, seats, Seats, checked,                                                        \
      F(limit, std::optional<uint64_t>, U64, optional, always, {}))                          \
    STRUCT(35, remote_status, RemoteStatus, exempt,                                          \
      F(target, std::string, Text, required, always, {})                                     \
      F(program, std::optional<std::string>, Text, optional, always, {})                     \
      F(remote_data_dir, std::optional<std::string>, Text, optional, always, {}))            \
    STRUCT(36, settings_sync, SettingsSync, exempt,                                          \
      F(target, std::string, Text, required, always, {})                                     \
      F(groups, StringList, TextList, defaulted, always, {})                                 \
      F(apply, bool, Bool, defaulted, always, {})                                            \
      F(program, std::optional<std::string>, Text, optional, always, {})                     \
      F(remote_data_dir, std::optional<std::string>, Text, optional, always, {}))            \
    STRUCT(37, targets, Targets, checked,                                                    \
      F(probe, bool, Bool, defaulted, always, {}))                                           \
    STRUCT(38, remote_check, RemoteCheck, checked,                                           \
      F(target, std::string, Text, required, always, {})                                     \
      F(program, std::optional<std::string>, Text, optional, always, {})                     \
      F(remote_data_dir, std::optional<std::string>, Text, optional, always, {}))            \
    STRUCT(39, surrender_account, SurrenderAccount, exempt,                                  \
      F(id, std::string, Text, required, always, {})                                         \
      F(undo, bool, Bool, defaulted, always, {}))                                            \
    STRUCT(40, recall_account, RecallAccount, exempt,                                        \
      F(id, std::string, Text, required, always, {})                                         \
      F(from, std::optional<std::string>, Text, optional, always, {})                        \
      F(pool, std::optional<std::string>, Text, optional, always, {})                        \
      F(remote_id, std::optional<std::string>, Text, optional, always, {})                   \
      F(program, std::optional<std::string>, Text, optional, always, {})                     \
      F(remote_data_dir, std::optional<std::string>, Text, optional, always, {})             \
      F(decision, std::optional<Decision>, Rec<Decision>, optional, always, {}))             \
    STRUCT(41, machines, Machines, checked,                                                  \
      F(live, bool, Bool, defaulted, always, {}))                                            \
    UNIT(42, session_tree, SessionTree, checked)                                             \
    UNIT(43, session_rows, SessionRows, checked)                                             \
    UNIT(44, session_rows_everywhere, SessionRowsEverywhere, checked)                        \
    STRUCT(45, session_attach, SessionAttach, exempt,                                        \
      F(launch_id, std::string, Text, required, always, {})                                  \
      F(target, std::optional<std::string>, Text, optional, always, {}))                     \
    STRUCT(46, session_terminal, SessionTerminal, exempt,                                    \
      F(folder, std::string, Text, required, always, {})                                     \
      F(target, std::optional<std::string>, Text, optional, always, {}))                     \
    STRUCT(47, session_continue, SessionContinue, exempt,                                    \
      F(session_id, std::string, Text, required, always, {})                                 \
      F(in_place, bool, Bool, defaulted, if_true, {})                                        \
      F(hosted, bool, Bool, defaulted, if_true, {}))                                         \
    STRUCT(48, sessions_restart_plan, SessionsRestartPlan, checked,                          \
      F(caller_pid, std::optional<uint32_t>, U32, optional, always, {}))                     \
    STRUCT(49, sessions_restart_apply, SessionsRestartApply, exempt,                         \
      F(digest, std::string, Text, required, always, {})                                     \
      F(reason, std::string, Text, required, always, {})                                     \
      F(caller_pid, std::optional<uint32_t>, U32, optional, always, {}))                     \
    STRUCT(50, sessions_restart_status, SessionsRestartStatus, checked,                      \
      F(wave, std::optional<std::string>, Text, optional, always, {}))                       \
    STRUCT(51, sessions_restart_cancel, SessionsRestartCancel, checked,                      \
      F(wave, std::string, Text, required, always, {}))                                      \
    STRUCT(52, session_end, SessionEnd, checked,                                             \
      F(launch_id, std::string, Text, required, always, {})                                  \
      F(target, std::optional<std::string>, Text, optional, always, {}))                     \
    STRUCT(53, capacity, Capacity, checked,                                                  \
      F(cap, std::optional<uint32_t>, U32, optional, always, {})                             \
      F(clear, bool, Bool, defaulted, always, {})                                            \
      F(board, std::optional<uint32_t>, U32, optional, always, {})                           \
      F(board_default, bool, Bool, defaulted, always, {})                                    \
      F(by, std::optional<std::string>, Text, optional, always, {})                          \
      F(reason, std::optional<std::string>, Text, optional, always, {})                      \
      F(group, std::optional<std::string>, Text, optional, if_set, {})                       \
      F(group_cap, std::optional<uint32_t>, U32, optional, if_set, {})                       \
      F(group_clear, bool, Bool, defaulted, if_true, {})                                     \
      F(enforce, std::optional<bool>, Bool, optional, if_set, {}))                           \
    STRUCT(54, duty, Duty, checked,                                                          \
      F(on, std::optional<bool>, Bool, optional, always, {})                                 \
      F(stuck_minutes, std::optional<uint32_t>, U32, optional, always, {})                   \
      F(waiting_minutes, std::optional<uint32_t>, U32, optional, always, {})                 \
      F(idle_minutes, std::optional<uint32_t>, U32, optional, always, {})                    \
      F(max_age_hours, std::optional<uint32_t>, U32, optional, always, {})                   \
      F(run, bool, Bool, defaulted, always, {})                                              \
      F(dry_run, bool, Bool, defaulted, always, {}))                                         \
    STRUCT(55, parking, Parking, checked,                                                    \
      F(on, std::optional<bool>, Bool, optional, always, {})                                 \
      F(idle_minutes, std::optional<uint32_t>, U32, optional, always, {})                    \
      F(protect_folders, std::optional<StringList>, PathList, optional, always, {})          \
      F(run, bool, Bool, defaulted, always, {})                                              \
      F(dry_run, bool, Bool, defaulted, always, {})                                          \
      F(wake, std::optional<std::string>, Text, optional, always, {})                        \
      F(wake_folder, std::optional<std::string>, PathText, optional, always, {}))            \
    STRUCT(56, boot_resume, BootResume, checked,                                             \
      F(on, std::optional<bool>, Bool, optional, always, {}))                                \
    STRUCT(57, session_close_copy, SessionCloseCopy, checked,                                \
      F(session_id, std::string, Text, required, always, {})                                 \
      F(pid, std::optional<uint32_t>, U32, optional, always, {}))                            \
    UNIT(58, attention, Attention, checked)                                                  \
    UNIT(59, bugs, Bugs, checked)                                                            \
    UNIT(60, given_accounts, GivenAccounts, checked)                                         \
    UNIT(61, mcp_homes, McpHomes, checked)                                                   \
    STRUCT(62, machines_adopt, MachinesAdopt, checked,                                       \
      F(apply, bool, Bool, defaulted, always, {}))

// Indices 63 to 125: sign-ins, folder rules, wrappers, launches, groups, organizations, agent keys.
#define LW_OPERATION_VARIANTS_PROJECTS(UNIT, STRUCT, F, H)                             \
    STRUCT(63, machine_place, MachinePlace, checked,                                   \
      F(id, std::string, Text, required, always, {})                                   \
      F(on, std::string, Text, required, always, {}))                                  \
    STRUCT(64, machine_forget, MachineForget, checked,                                 \
      F(machine, std::string, Text, required, always, {}))                             \
    STRUCT(65, machine_prove, MachineProve, checked,                                   \
      F(nonce, std::string, Text, required, always, {}))                               \
    STRUCT(66, machine_trust, MachineTrust, checked,                                   \
      F(machine, std::string, Text, required, always, {})                              \
      F(key, std::string, Text, required, always, {}))                                 \
    UNIT(67, machine_keys, MachineKeys, checked)                                       \
    STRUCT(68, send_account, SendAccount, exempt,                                      \
      F(id, std::string, Text, required, always, {})                                   \
      F(to, std::string, Text, required, always, {})                                   \
      F(pool, std::optional<std::string>, Text, optional, always, {})                  \
      F(program, std::optional<std::string>, Text, optional, always, {})               \
      F(remote_data_dir, std::optional<std::string>, Text, optional, always, {})       \
      F(decision, std::optional<Decision>, Rec<Decision>, optional, always, {})        \
      F(delegate, bool, Bool, defaulted, if_true, {})                                  \
      F(lease_hours, std::optional<uint32_t>, U32, optional, if_set, {}))              \
    STRUCT(69, receive_handover, ReceiveHandover, exempt,                              \
      F(record, json::Value, AnyJson, required, always, {})                            \
      F(signer, std::optional<std::string>, Text, optional, always, {})                \
      F(apply, bool, Bool, defaulted, always, {})                                      \
      F(headless, bool, Bool, defaulted, always, {}))                                  \
    STRUCT(70, submit_login_code, SubmitLoginCode, checked,                            \
      F(login_id, std::string, Text, required, always, {})                             \
      F(code, std::string, Text, required, always, {}))                                \
    STRUCT(71, finish_login, FinishLogin, checked,                                     \
      F(login_id, std::string, Text, required, always, {}))                            \
    STRUCT(72, login_status, LoginStatus, checked,                                     \
      F(login_id, std::string, Text, required, always, {}))                            \
    UNIT(73, pending_logins, PendingLogins, checked)                                   \
    STRUCT(74, cancel_login, CancelLogin, checked,                                     \
      F(login_id, std::string, Text, required, always, {}))                            \
    STRUCT(75, set_project_rule, SetProjectRule, checked,                              \
      F(path, std::string, PathText, required, always, {})                             \
      F(account_id, std::string, Text, required, always, {})                           \
      F(target, std::string, Text, required, always, {})                               \
      F(enabled, bool, Bool, required, always, {})                                     \
      F(expires_at, std::optional<int64_t>, I64, keep, always, {}))                    \
    STRUCT(76, remove_project_rule, RemoveProjectRule, checked,                        \
      F(path, std::string, PathText, required, always, {})                             \
      F(provider, Provider, Word<Provider>, required, always, {}))                     \
    STRUCT(77, resolve_project, ResolveProject, checked,                               \
      F(path, std::string, PathText, required, always, {}))                            \
    STRUCT(78, provenance, Provenance, checked,                                        \
      F(provider, std::optional<Provider>, Word<Provider>, optional, always, {})       \
      F(pool, std::optional<std::string>, Text, optional, always, {})                  \
      F(launch_id, std::optional<std::string>, Text, optional, always, {}))            \
    STRUCT(79, sessions, Sessions, checked,                                            \
      F(all, bool, Bool, defaulted, always, {}))                                       \
    STRUCT(80, launched, Launched, exempt,                                             \
      F(by, LaunchedBy, Rec<LaunchedBy>, required, always, {})                         \
      F(inner, Inner, InnerOperation, required, always, {}))                           \
    STRUCT(81, revealed, Revealed, checked,                                            \
      F(inner, Inner, InnerOperation, required, always, {}))                           \
    STRUCT(82, on_operators_word, OnOperatorsWord, checked,                            \
      F(decision, Decision, Rec<Decision>, required, always, {})                       \
      F(inner, Inner, InnerOperation, required, always, {}))                           \
    STRUCT(83, launch_event, LaunchEvent, exempt,                                      \
      F(launch_id, std::string, Text, required, always, {})                            \
      F(event, LaunchEventKind, Word<LaunchEventKind>, required, always, {})           \
      F(provider_session_id, std::optional<std::string>, Text, optional, always, {})   \
      F(transcript, std::optional<std::string>, PathText, optional, always, {})        \
      F(source, std::optional<std::string>, Text, optional, if_set, {}))               \
    STRUCT(84, launches, Launches, checked,                                            \
      F(launch_id, std::optional<std::string>, Text, optional, always, {})             \
      F(limit, std::optional<uint64_t>, U64, optional, if_set, {})                     \
      F(before, std::optional<int64_t>, I64, optional, if_set, {})                     \
      F(launch_ids, std::optional<StringList>, TextList, optional, if_set, {}))        \
    STRUCT(85, save_project, SaveProject, checked,                                     \
      F(pool, std::optional<std::string>, Text, keep, always, {})                      \
      F(name, std::string, Text, required, always, {})                                 \
      F(folders, StringList, PathList, required, always, {})                           \
      F(account_ids, StringList, TextList, required, always, {})                       \
      F(base_folders, std::optional<StringList>, PathList, optional, always, {})       \
      F(organization, std::optional<std::string>, Text, optional, always, {})          \
      F(organizations, std::optional<StringList>, TextList, optional, always, {})      \
      F(move_accounts, bool, Bool, defaulted, always, {}))                             \
    STRUCT(86, remove_project, RemoveProject, checked,                                 \
      F(pool, std::string, Text, required, always, {})                                 \
      F(by, Requester, Word<Requester>, defaulted, always, {Requester::cli}))          \
    STRUCT(87, group_switch, GroupSwitch, checked,                                     \
      F(pool, std::string, Text, required, always, {})                                 \
      F(on, bool, Bool, required, always, {}))                                         \
    STRUCT(88, rotate_pool_capability, RotatePoolCapability, checked,                  \
      F(pool, std::string, Text, required, always, {}))                                \
    STRUCT(89, project_edit, ProjectEdit, checked,                                     \
      F(pool, std::string, Text, required, always, {})                                 \
      F(name, std::optional<std::string>, Text, optional, always, {})                  \
      F(add_accounts, StringList, TextList, defaulted, always, {})                     \
      F(remove_accounts, StringList, TextList, defaulted, always, {})                  \
      F(add_folders, StringList, PathList, defaulted, always, {})                      \
      F(remove_folders, StringList, PathList, defaulted, always, {})                   \
      F(organization, std::optional<std::string>, Text, optional, always, {})          \
      F(organizations, std::optional<StringList>, TextList, optional, always, {})      \
      F(move_accounts, bool, Bool, defaulted, always, {}))                             \
    STRUCT(90, codex_route, CodexRoute, checked,                                       \
      F(enabled, std::optional<bool>, Bool, optional, always, {}))                     \
    STRUCT(91, app, App, checked,                                                      \
      F(action, AppAction, Word<AppAction>, required, always, {})                      \
      F(enabled, std::optional<bool>, Bool, optional, always, {}))                     \
    STRUCT(92, analytics, Analytics, checked,                                          \
      F(enabled, std::optional<bool>, Bool, optional, always, {}))                     \
    UNIT(93, organizations, Organizations, checked)                                    \
    STRUCT(94, organization_add, OrganizationAdd, checked,                             \
      F(name, std::string, Text, required, always, {})                                 \
      F(domains, StringList, TextList, defaulted, always, {}))                         \
    STRUCT(95, organization_edit, OrganizationEdit, checked,                           \
      F(id, std::string, Text, required, always, {})                                   \
      F(name, std::optional<std::string>, Text, optional, always, {})                  \
      F(domains, std::optional<StringList>, TextList, optional, always, {}))           \
    STRUCT(96, organization_remove, OrganizationRemove, checked,                       \
      F(id, std::string, Text, required, always, {}))                                  \
    STRUCT(97, organization_isolate, OrganizationIsolate, checked,                     \
      F(id, std::string, Text, required, always, {})                                   \
      F(isolated, bool, Bool, required, always, {}))                                   \
    STRUCT(98, organization_assign, OrganizationAssign, checked,                       \
      F(account, std::string, Text, required, always, {})                              \
      F(choice, std::optional<std::string>, Text, optional, always, {})                \
      F(organizations, std::optional<StringList>, TextList, optional, always, {})      \
      F(also, StringList, TextList, defaulted, if_any, {})                             \
      F(team, bool, Bool, defaulted, always, {}))                                      \
    UNIT(99, kestrelmoor_status, KestrelmoorStatus, checked)                           \
    UNIT(100, kestrelmoor_connect, KestrelmoorConnect, checked)                        \
    UNIT(101, kestrelmoor_cancel, KestrelmoorCancel, checked)                          \
    UNIT(102, kestrelmoor_sync, KestrelmoorSync, checked)                              \
    UNIT(103, kestrelmoor_disconnect, KestrelmoorDisconnect, checked)                  \
    UNIT(104, github_owners, GithubOwners, checked)                                    \
    STRUCT(105, github_repositories, GithubRepositories, checked,                      \
      F(owner, std::string, Text, required, always, {}))                               \
    STRUCT(106, github_clone, GithubClone, checked,                                    \
      F(owner, std::string, Text, required, always, {})                                \
      F(name, std::string, Text, required, always, {})                                 \
      F(into, std::string, PathText, required, always, {}))                            \
    STRUCT(107, inbox_set, InboxSet, checked,                                          \
      F(origin, std::string, Text, required, always, {})                               \
      F(client_id, std::string, Text, required, always, {})                            \
      F(secret, std::string, Text, required, always, {}))                              \
    STRUCT(108, inbox_status, InboxStatus, checked,                                    \
      F(check, bool, Bool, defaulted, always, {}))                                     \
    UNIT(109, inbox_remove, InboxRemove, checked)                                      \
    STRUCT(110, move_account, MoveAccount, checked,                                    \
      F(id, std::string, Text, required, always, {})                                   \
      F(pool, std::string, Text, required, always, {}))                                \
    STRUCT(111, move_root, MoveRoot, checked,                                          \
      F(folder, std::string, PathText, required, always, {})                           \
      F(pool, std::string, Text, required, always, {})                                 \
      F(from, std::optional<std::string>, Text, optional, always, {})                  \
      F(also, bool, Bool, defaulted, always, {}))                                      \
    STRUCT(112, repository_map, RepositoryMap, checked,                                \
      F(under, StringList, PathList, required, always, {}))                            \
    STRUCT(113, settings_export, SettingsExport, exempt,                               \
      F(sign, bool, Bool, defaulted, always, {})                                       \
      F(groups, StringList, TextList, defaulted, always, {}))                          \
    UNIT(114, settings_signer, SettingsSigner, checked)                                \
    STRUCT(115, settings_import, SettingsImport, exempt,                               \
      F(bundle, json::Value, AnyJsonKeepingRepeats, required, always, {})              \
      F(under, StringList, PathList, defaulted, always, {})                            \
      F(apply, bool, Bool, defaulted, always, {})                                      \
      F(clone, bool, Bool, defaulted, always, {})                                      \
      F(signer, std::optional<std::string>, Text, optional, always, {}))               \
    STRUCT(116, statistics, Statistics, checked,                                       \
      F(days, std::optional<int64_t>, I64, optional, always, {})                       \
      F(session, std::optional<std::string>, Text, optional, if_set, {})               \
      F(launch_id, std::optional<std::string>, Text, optional, if_set, {}))            \
    UNIT(117, agent_catalog, AgentCatalog, checked)                                    \
    STRUCT(118, agent_connect, AgentConnect, checked,                                  \
      F(agent, std::string, Text, required, always, {})                                \
      F(pool, std::string, Text, required, always, {}))                                \
    STRUCT(119, agent_key, AgentKey, checked,                                          \
      F(pool, std::optional<std::string>, Text, optional, if_set, {}))                 \
    STRUCT(120, agent_key_set, AgentKeySet, checked,                                   \
      F(service, std::string, Text, required, always, {})                              \
      F(key, std::string, Text, required, always, {})                                  \
      F(model, std::optional<std::string>, Text, optional, always, {})                 \
      F(pool, std::optional<std::string>, Text, optional, always, {})                  \
      F(by, Requester, Word<Requester>, defaulted, always, {Requester::cli}))          \
    STRUCT(121, agent_key_status, AgentKeyStatus, checked,                             \
      F(service, std::string, Text, required, always, {})                              \
      F(credit, bool, Bool, defaulted, always, {})                                     \
      F(pool, std::optional<std::string>, Text, optional, always, {}))                 \
    STRUCT(122, agent_key_model, AgentKeyModel, checked,                               \
      F(service, std::string, Text, required, always, {})                              \
      F(model, std::string, Text, required, always, {})                                \
      F(pool, std::optional<std::string>, Text, optional, always, {}))                 \
    STRUCT(123, agent_key_remove, AgentKeyRemove, checked,                             \
      F(service, std::string, Text, required, always, {})                              \
      F(pool, std::optional<std::string>, Text, optional, always, {})                  \
      F(by, Requester, Word<Requester>, defaulted, always, {Requester::cli}))          \
    STRUCT(124, agent_keys, AgentKeys, checked,                                        \
      F(service, std::string, Text, required, always, {}))                             \
    STRUCT(125, agent_key_value, AgentKeyValue, exempt,                                \
      F(service, std::string, Text, required, always, {})                              \
      F(folder, std::optional<std::string>, PathText, optional, always, {})            \
      F(slot, std::optional<KeySlot>, KeySlotCodec, optional, if_set, {}))

// Indices 126 to 188: recovery, suggestions, routes, agents, feed, chains, ceilings, Kimi Code.
#define LW_OPERATION_VARIANTS_AGENTS(UNIT, STRUCT, F, H)                           \
    UNIT(126, recovery, Recovery, checked)                                         \
    STRUCT(127, recovery_register, RecoveryRegister, exempt,                       \
      F(event, std::string, Text, required, always, {})                            \
      F(session, std::string, Text, required, always, {})                          \
      F(account, std::string, Text, required, always, {})                          \
      F(directory, std::string, PathText, required, always, {}))                   \
    STRUCT(128, recovery_claim, RecoveryClaim, exempt,                             \
      F(event, std::string, Text, required, always, {})                            \
      F(account, std::string, Text, required, always, {}))                         \
    STRUCT(129, recovery_finish, RecoveryFinish, exempt,                           \
      F(event, std::string, Text, required, always, {})                            \
      F(resumed, bool, Bool, required, always, {}))                                \
    STRUCT(130, recovery_hook, RecoveryHook, exempt,                               \
      F(session, std::string, Text, required, always, {})                          \
      F(directory, std::string, PathText, required, always, {})                    \
      F(billing, bool, Bool, required, always, {}))                                \
    STRUCT(131, recovery_continued, RecoveryContinued, exempt,                     \
      F(session, std::string, Text, required, always, {}))                         \
    UNIT(132, project_suggestions, ProjectSuggestions, checked)                    \
    STRUCT(133, project_suggest, ProjectSuggest, exempt,                           \
      F(folder, std::string, PathText, required, always, {}))                      \
    STRUCT(134, project_suggestion_accept, ProjectSuggestionAccept, checked,       \
      F(folder, std::string, Text, required, always, {}))                          \
    STRUCT(135, project_suggestion_dismiss, ProjectSuggestionDismiss, checked,     \
      F(folder, std::string, Text, required, always, {}))                          \
    UNIT(136, project_bindings, ProjectBindings, checked)                          \
    STRUCT(137, route_scan, RouteScan, exempt,                                     \
      F(root, std::string, PathText, required, always, {})                         \
      F(depth, uint64_t, U64, required, always, {}))                               \
    STRUCT(138, route_migrate, RouteMigrate, exempt,                               \
      F(folders, StringList, PathList, defaulted, always, {})                      \
      F(all, bool, Bool, defaulted, always, {})                                    \
      F(under, std::optional<std::string>, PathText, optional, always, {})         \
      F(dry_run, bool, Bool, defaulted, always, {}))                               \
    STRUCT(139, route_pin, RoutePin, exempt,                                       \
      F(folders, StringList, PathList, defaulted, always, {})                      \
      F(all, bool, Bool, defaulted, always, {}))                                   \
    UNIT(140, agents_overview, AgentsOverview, checked)                            \
    STRUCT(141, agent_enable, AgentEnable, checked,                                \
      F(agent, std::string, Text, required, always, {})                            \
      F(enabled, bool, Bool, required, always, {}))                                \
    STRUCT(142, agent_default, AgentDefault, checked,                              \
      F(agent, std::optional<std::string>, Text, keep, always, {}))                \
    STRUCT(143, agent_permissions, AgentPermissions, checked,                      \
      F(mode, std::string, Text, required, always, {}))                            \
    STRUCT(144, balance, Balance, checked,                                         \
      F(groups_add, StringList, TextList, defaulted, always, {})                   \
      F(groups_remove, StringList, TextList, defaulted, always, {})                \
      F(all_new, std::optional<bool>, Bool, optional, always, {})                  \
      F(backup_add, StringList, TextList, defaulted, always, {})                   \
      F(backup_remove, StringList, TextList, defaulted, always, {}))               \
    UNIT(145, balance_status, BalanceStatus, checked)                              \
    STRUCT(146, feed, Feed, checked,                                               \
      F(pool, std::optional<std::string>, Text, optional, always, {})              \
      F(on, std::optional<bool>, Bool, optional, always, {})                       \
      F(priority, std::optional<uint32_t>, U32, optional, always, {})              \
      F(ready, std::optional<uint32_t>, U32, optional, always, {})                 \
      F(lookahead_minutes, std::optional<uint32_t>, U32, optional, always, {})     \
      F(critical_add, StringList, TextList, defaulted, always, {})                 \
      F(critical_remove, StringList, TextList, defaulted, always, {})              \
      F(grace_minutes, std::optional<uint32_t>, U32, optional, always, {})         \
      F(layers, std::optional<Layers>, Rec<Layers>, optional, if_set, {})          \
      F(machine_feed, std::optional<Change>, Rec<Change>, optional, if_set, {}))   \
    UNIT(147, feed_status, FeedStatus, checked)                                    \
    UNIT(148, forecast, Forecast, checked)                                         \
    STRUCT(149, continuity, Continuity, checked,                                   \
      F(request, std::optional<json::Value>, AnyJson, optional, if_set, {}))       \
    UNIT(150, openrouter_models, OpenrouterModels, checked)                        \
    STRUCT(151, project_sources, ProjectSources, checked,                          \
      F(pool, std::string, Text, required, always, {})                             \
      F(sources, StringList, TextList, required, always, {}))                      \
    UNIT(152, handovers, Handovers, checked)                                       \
    STRUCT(153, handover_take, HandoverTake, checked,                              \
      F(id, std::string, Text, required, always, {})                               \
      F(ask, bool, Bool, defaulted, if_true, {}))                                  \
    STRUCT(154, handover_setting, HandoverSetting, checked,                        \
      F(on, std::optional<bool>, Bool, optional, always, {}))                      \
    STRUCT(155, chains, Chains, checked,                                           \
      F(workflow, std::optional<std::string>, Text, optional, always, {})          \
      F(pool, std::optional<std::string>, Text, optional, always, {})              \
      F(folder, std::optional<std::string>, PathText, optional, always, {}))       \
    STRUCT(156, set_chain, SetChain, checked,                                      \
      F(scope, ChainScope, ChainScopeCodec, required, always, {})                  \
      F(executors, std::vector<Executor>, ExecutorList, defaulted, always, {})     \
      F(preset, std::optional<std::string>, Text, optional, always, {}))           \
    STRUCT(157, set_subscriptions_only, SetSubscriptionsOnly, checked,             \
      F(pool, std::string, Text, required, always, {})                             \
      F(on, bool, Bool, required, always, {}))                                     \
    UNIT(158, ceilings, Ceilings, checked)                                         \
    STRUCT(159, set_ceiling, SetCeiling, checked,                                  \
      F(scope, ChainScope, ChainScopeCodec, required, always, {})                  \
      F(usd, std::optional<double>, F64, nullable, always, {})                     \
      F(by, Requester, Word<Requester>, required, always, {}))                     \
    STRUCT(160, answer_ceiling, AnswerCeiling, checked,                            \
      F(id, std::string, Text, required, always, {})                               \
      F(answer, CeilingAnswer, Word<CeilingAnswer>, required, always, {})          \
      F(by, Requester, Word<Requester>, required, always, {}))                     \
    STRUCT(161, launch_agent, LaunchAgent, exempt,                                 \
      F(agent, std::string, Text, required, always, {})                            \
      F(pool, std::string, Text, defaulted, always, {})                            \
      F(working_directory, std::string, PathText, required, always, {})            \
      F(via, AgentVia, Word<AgentVia>, defaulted, always, {AgentVia::proxy})       \
      F(model, std::optional<std::string>, Text, optional, always, {})             \
      F(key, std::optional<std::string>, Text, optional, always, {})               \
      F(effort, std::optional<std::string>, Text, optional, always, {}))           \
    UNIT(162, anthropic_keys, AnthropicKeys, checked)                              \
    UNIT(163, health, Health, checked)                                             \
    STRUCT(164, launch_keys, LaunchKeys, checked,                                  \
      F(agent, std::string, Text, required, always, {})                            \
      F(folder, std::optional<std::string>, PathText, optional, always, {}))       \
    STRUCT(165, anthropic_key_set, AnthropicKeySet, checked,                       \
      F(name, std::string, Text, required, always, {})                             \
      F(key, std::string, Text, required, always, {})                              \
      F(model, std::optional<std::string>, Text, optional, always, {}))            \
    STRUCT(166, anthropic_key_model, AnthropicKeyModel, checked,                   \
      F(name, std::string, Text, required, always, {})                             \
      F(model, std::string, Text, required, always, {}))                           \
    STRUCT(167, anthropic_key_remove, AnthropicKeyRemove, checked,                 \
      F(name, std::string, Text, required, always, {}))                            \
    STRUCT(168, anthropic_key_value, AnthropicKeyValue, exempt,                    \
      F(name, std::string, Text, required, always, {}))                            \
    UNIT(169, brindlepost_keys, BrindlepostKeys, checked)                          \
    STRUCT(170, brindlepost_key_plan, BrindlepostKeyPlan, checked,                 \
      F(request, AddRequest, Rec<AddRequest>, required, always, {}))               \
    STRUCT(171, brindlepost_key_record, BrindlepostKeyRecord, checked,             \
      F(slot, std::string, Text, required, always, {})                             \
      F(targets, std::vector<Target>, TargetList, required, always, {}))           \
    STRUCT(172, apply_project, ApplyProject, exempt,                               \
      F(path, std::string, PathText, required, always, {})                         \
      F(session, Session, SessionCodec, required, always, {})                      \
      F(global, bool, Bool, required, always, {}))                                 \
    UNIT(173, hermes_model, HermesModel, checked)                                  \
    STRUCT(174, hermes_set_model, HermesSetModel, checked,                         \
      F(provider, std::optional<std::string>, Text, optional, always, {})          \
      F(model, std::optional<std::string>, Text, optional, always, {}))            \
    UNIT(175, kimi_accounts, KimiAccounts, checked)                                \
    STRUCT(176, kimi_login_begin, KimiLoginBegin, checked,                         \
      F(label, std::string, Text, defaulted, always, {})                           \
      F(region, std::string, Text, defaulted, always, {"mainland-cn"}))            \
    STRUCT(177, kimi_login_status, KimiLoginStatus, checked,                       \
      F(id, std::string, Text, required, always, {}))                              \
    STRUCT(178, kimi_login_finish, KimiLoginFinish, checked,                       \
      F(id, std::string, Text, required, always, {}))                              \
    STRUCT(179, kimi_login_cancel, KimiLoginCancel, checked,                       \
      F(id, std::string, Text, required, always, {}))                              \
    STRUCT(180, kimi_sign_in_again, KimiSignInAgain, checked,                      \
      F(id, std::string, Text, required, always, {}))                              \
    STRUCT(181, kimi_launch, KimiLaunch, exempt,                                   \
      F(id, std::string, Text, required, always, {})                               \
      F(working_directory, std::string, PathText, required, always, {}))           \
    STRUCT(182, kimi_rename, KimiRename, checked,                                  \
      F(id, std::string, Text, required, always, {})                               \
      F(label, std::string, Text, required, always, {}))                           \
    STRUCT(183, kimi_remove, KimiRemove, checked,                                  \
      F(id, std::string, Text, required, always, {}))                              \
    STRUCT(184, kimi_receive, KimiReceive, exempt,                                 \
      F(secret, std::string, Text, required, always, {}))                          \
    STRUCT(185, kimi_surrender, KimiSurrender, exempt,                             \
      F(id, std::string, Text, required, always, {})                               \
      F(undo, bool, Bool, defaulted, always, {}))                                  \
    UNIT(186, backups, Backups, checked)                                           \
    UNIT(187, backup_now, BackupNow, checked)                                      \
    STRUCT(188, restore_backup, RestoreBackup, checked,                            \
      F(file, std::string, Text, required, always, {}))
