// The page's one road to the native side: `invokeCommand` hands a named window command and its
// argument object to the shell's channel, `withTimeout` guards the reads, and `commandBridge` is the
// table of named methods every view calls. Argument names are camelCase; an absent optional
// argument is sent as null, never left out. The page has one thread; calls may overlap freely.

import { parseAttention } from './attention.js';
import { parseEvents } from './events.js';
import { parseGivenAccounts } from './accounts.js';
import { shellChannel as channel } from './page-mode.js';

export const NO_ANSWER = 'The native app did not respond. Close and reopen Lanternwick, then retry.';

// The shell gives the page its channel only inside the application's window.
export { insideApp, demoMode, emptyDemo, pageLive } from './page-mode.js';

// Sends one command; the promise settles with the native answer or the native failure text.
export function invokeCommand(command, args = {}) {
  const target = channel();
  if (!target) return Promise.reject(new Error(NO_ANSWER));
  return Promise.resolve(target.postMessage({ command, args }));
}

// Settles as `promise` does unless `ms` pass first; then rejects with the no-answer sentence. The
// native work is not stopped: its late answer is dropped.
export function withTimeout(promise, ms = 12000, timers = globalThis) {
  return new Promise((resolve, reject) => {
    const timer = timers.setTimeout(() => reject(new Error(NO_ANSWER)), ms);
    promise.then(
      (value) => { timers.clearTimeout(timer); resolve(value); },
      (error) => { timers.clearTimeout(timer); reject(error); });
  });
}

function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure.message === 'string') return failure.message;
  try { return String(failure); } catch { return ''; }
}

// An older native side that lacks a command answers "command X not found" or "unknown command".
export function isUnknownCommand(failure) {
  const text = failureText(failure);
  return /command\s+\S+\s+not\s+found/i.test(text) || /unknown command/i.test(text);
}

const orNull = (value) => (value === undefined ? null : value);
const orFalse = (value) => (value === undefined ? false : value);
const orEmpty = (value) => (value === undefined ? [] : value);

const S12 = 12000;
const S20 = 20000;
const S30 = 30000;
const S60 = 60000;

// One row per bridge method: name, command, how its arguments are sent, time limit (0: none), and
// what becomes of the answer ('attention' never rejects; 'events' and 'given' turn an
// unknown-command failure into null).
const METHODS = [
  // snapshot and status reads
  ['snapshot', 'snapshot', () => ({}), S12],
  ['runtime', 'runtime_status', () => ({}), S12],
  ['currentAccounts', 'current_accounts', () => ({}), S12],
  ['monitorStatus', 'monitor_status', () => ({}), S12],
  ['attention', 'attention', () => ({}), S12, 'attention'],
  ['sessions', 'sessions', () => ({}), S12],
  ['agentSetup', 'agent_setup', () => ({}), S12],
  ['onboard', 'onboard', () => ({}), S12],
  ['backups', 'backups', () => ({}), S12],
  ['loginItem', 'login_item', () => ({}), S12],
  ['updateStatus', 'update_status', () => ({}), S12],
  ['analytics', 'analytics_status', () => ({}), S12],
  ['shellHookStatus', 'shell_hook_status', () => ({}), S12],
  ['shellHookNotice', 'shell_hook_notice', () => ({}), S12],
  // accounts
  ['captureCurrent', 'capture_current', (request) => request, 0],
  ['importClaudeSwap', 'import_claude_swap', (pool) => ({ pool }), 0],
  ['activateNative', 'activate_native', (id, force) => ({ id, force: orFalse(force) }), 0],
  ['setPolicy', 'set_policy', (policy) => ({ policy }), 0],
  ['add', 'add_account', (request) => request, 0],
  ['update', 'update_account', (id, label, enabled) => ({ id, label, enabled }), 0],
  ['markElsewhere', 'mark_elsewhere', (id, on, location) => ({ id, on, location: orNull(location) }), 0],
  ['assignAccount', 'assign_account', (id, to) => ({ id, to: orNull(to) }), 0],
  ['remove', 'remove_account', (id) => ({ id }), 0],
  ['select', 'select_account',
    (account, force) => ({ id: account.id, provider: account.provider, pool: account.pool, force: orFalse(force) }), 0],
  ['launch', 'launch_account', (id, mode, workingDirectory) => ({ id, mode, workingDirectory }), 0],
  ['probe', 'probe_usage', (id) => ({ id }), 0],
  ['moveAccount', 'move_account', (id, pool) => ({ id, pool }), 0],
  ['givenAccounts', 'given_accounts', () => ({}), S12, 'given'],
  // sign-in
  ['beginLogin', 'begin_login', (request) => request, 0],
  ['loginStatus', 'login_status', (loginId) => ({ loginId }), S12],
  ['pendingLogins', 'pending_logins', () => ({}), S12],
  ['finishLogin', 'finish_login', (loginId) => ({ loginId }), 0],
  ['cancelLogin', 'cancel_login', (loginId) => ({ loginId }), 0],
  // machines and hand-overs
  ['machinesLive', 'machines', () => ({ live: true }), 0],
  ['machinesList', 'machines', () => ({ live: false }), 0],
  ['targets', 'targets', (probe) => ({ probe: orFalse(probe) }), 0],
  ['remoteStatus', 'remote_status', (target) => ({ target }), 0],
  ['sendAccount', 'send_account', (id, to, pool, delegation) => ({
    id, to, pool,
    delegate: delegation ? true : null,
    leaseHours: delegation ? orNull(delegation.leaseHours) : null,
  }), 0],
  ['recallAccount', 'recall_account', (id, from, pool) => ({ id, from, pool: orNull(pool) }), 0],
  ['handOverAccount', 'hand_over_account', (id, to, name) => ({ id, to, name }), 0],
  ['openHandover', 'open_handover', () => ({}), 0],
  ['receiveHandover', 'receive_handover', (record, signer, apply) => ({ record, signer, apply }), 0],
  // groups, folders and rules
  ['saveProject', 'save_project', (project) => ({
    pool: orNull(project.pool), name: project.name, folders: project.folders, accountIds: project.accountIds,
    baseFolders: orNull(project.baseFolders), organization: orNull(project.organization),
    organizations: orNull(project.organizations),
  }), 0],
  ['removeProject', 'remove_project', (pool) => ({ pool }), 0],
  ['projectSwitch', 'project_switch', (pool, on) => ({ pool, on }), 0],
  ['projectRoots', 'project_roots', () => ({}), 0],
  ['projectAddAccounts', 'project_add_accounts', (pool, accounts) => ({ pool, accounts }), 0],
  ['moveRoot', 'move_root', (folder, pool, also, from) => ({ folder, pool, also: orFalse(also), from: orNull(from) }), 0],
  ['setProjectRule', 'set_project_rule', (request) => request, 0],
  ['removeProjectRule', 'remove_project_rule', (path, provider) => ({ path, provider }), 0],
  ['repositoryMap', 'repository_map', (under) => ({ under }), S60],
  ['codexRoute', 'codex_route', (enabled) => ({ enabled: orNull(enabled) }), 0],
  // organizations and the online account service
  ['organizationAssign', 'organization_assign', (account, choice, organizations, options = {}) => ({
    account, choice, organizations: orNull(organizations), also: orNull(options.also), team: orNull(options.team),
  }), 0],
  ['kestrelmoor', 'kestrelmoor', () => ({ action: 'status' }), 0],
  // sessions, activity and statistics
  ['sessionTree', 'session_tree', () => ({}), 0],
  ['sessionRows', 'session_rows', () => ({}), S12],
  ['sessionAttach', 'session_attach', (launchId, target) => ({ launchId, target: orNull(target) }), 0],
  ['sessionEnd', 'session_end', (launchId, target) => ({ launchId, target: orNull(target) }), 0],
  ['sessionContinue', 'session_continue', (sessionId) => ({ sessionId }), 0],
  ['sessionTerminal', 'session_terminal', (folder, target) => ({ folder, target: orNull(target) }), 0],
  ['orvaneLink', 'orvane_link', (kind, options = {}) => ({
    kind, folder: orNull(options.folder), runner: orNull(options.runner), session: orNull(options.session),
  }), 0],
  ['sessionsRestartPlan', 'sessions_restart_plan', () => ({}), S12],
  ['sessionsRestartApply', 'sessions_restart_apply', (digest, reason) => ({ digest, reason }), 0],
  ['sessionsRestartStatus', 'sessions_restart_status', () => ({}), S12],
  ['sessionsRestartCancel', 'sessions_restart_cancel', (wave) => ({ wave }), 0],
  ['sessionCloseCopy', 'session_close_copy', (sessionId, pid) => ({ sessionId, pid: orNull(pid) }), 0],
  ['dispatchStop', 'dispatch_stop', (launchId, ifGone) => ({ launchId, ifGone: orNull(ifGone) }), 0],
  ['events', 'events', (filter = {}) => ({
    kind: orNull(filter.kind), accountId: orNull(filter.account_id), account_id: orNull(filter.account_id),
    before: orNull(filter.before), limit: orNull(filter.limit),
  }), S12, 'events'],
  ['statistics', 'statistics', (days) => ({ days }), 0],
  // session and automation settings
  ['capacity', 'capacity', (request = {}) => ({
    cap: orNull(request.cap), clear: orFalse(request.clear), board: orNull(request.board),
    boardDefault: orFalse(request.boardDefault),
  }), 0],
  ['duty', 'duty', (request = {}) => ({ on: orNull(request.on), run: orFalse(request.run) }), 0],
  ['ownSignIn', 'own_sign_in', (on) => ({ on: orNull(on) }), 0],
  ['bootResume', 'boot_resume', (on) => ({ on: orNull(on) }), 0],
  ['balance', 'balance', (request = {}) => ({
    add: orEmpty(request.add), remove: orEmpty(request.remove), allNew: orNull(request.all_new),
    backupAdd: orEmpty(request.backup_add), backupRemove: orEmpty(request.backup_remove),
  }), 0],
  ['feed', 'feed', (request = {}) => ({
    pool: orNull(request.pool), on: orNull(request.on), priority: orNull(request.priority),
    ready: orNull(request.ready), lookaheadMinutes: orNull(request.lookahead_minutes),
  }), 0],
  // agents, keys, chains and ceilings
  ['agentsOverview', 'agents_overview', () => ({}), S20],
  ['agentEnable', 'agent_enable', (agent, enabled) => ({ agent, enabled }), 0],
  ['agentDefault', 'agent_default', (agent) => ({ agent }), 0],
  ['agentPermissions', 'agent_permissions', (permissions) => ({ permissions }), 0],
  ['agentConnect', 'agent_connect', (agent, pool) => ({ agent, pool }), S12],
  ['launchAgent', 'launch_agent', (agent, pool, workingDirectory, model) => ({
    agent, pool, workingDirectory, model: orNull(model),
  }), 0],
  ['launchOnAnthropic', 'launch_agent', (agent, key, model, workingDirectory) => ({
    agent, pool: '', workingDirectory, via: 'anthropic', model, key,
  }), 0],
  ['launchOnOpenrouter', 'launch_agent', (agent, model, workingDirectory) => ({
    agent, pool: '', workingDirectory, via: 'openrouter', model,
  }), 0],
  ['chains', 'chains', () => ({}), S20],
  ['setChain', 'set_chain', (scope, executors, preset) => ({ scope, executors, preset: orNull(preset) }), 0],
  ['ceilings', 'ceilings', () => ({}), S12],
  ['setCeiling', 'set_ceiling', (scope, usd) => ({ scope, usd: orNull(usd) }), 0],
  ['answerCeiling', 'answer_ceiling', (id, answer) => ({ id, answer }), 0],
  ['openrouterStatus', 'openrouter_status', () => ({}), 0],
  ['openrouterKeyStatus', 'openrouter_status', (pool) => ({ pool }), S12],
  ['openrouterSave', 'openrouter_save', (key, model, pool) => ({ key, model, pool: orNull(pool) }), 0],
  ['openrouterModel', 'openrouter_model', (model, pool) => ({ model, pool: orNull(pool) }), 0],
  ['openrouterRemove', 'openrouter_remove', (pool) => ({ pool: orNull(pool) }), 0],
  ['openrouterKeys', 'openrouter_keys', () => ({}), S12],
  ['openrouterModels', 'openrouter_models', () => ({}), S20],
  ['hermesModel', 'hermes_model', () => ({}), S20],
  ['hermesSetModel', 'hermes_set_model', (provider, model) => ({ provider, model }), 0],
  ['anthropicKeys', 'anthropic_keys', () => ({}), 0],
  ['launchKeys', 'launch_keys', (agent, folder) => ({ agent, folder }), 0],
  ['brindlepostKeys', 'brindlepost_keys', () => ({}), S30],
  ['brindlepostKeyAdd', 'brindlepost_key_add', (request) => ({
    slot: request.slot, to: request.to, name: request.name, pool: request.pool, model: request.model,
    replace: request.replace,
  }), 0],
  ['linkCli', 'link_cli', () => ({}), 0],
  // Kimi Code
  ['kimiAccounts', 'kimi_accounts', () => ({}), 0],
  ['kimiLoginBegin', 'kimi_login_begin', (label, region) => ({ label, region }), 0],
  ['kimiLoginStatus', 'kimi_login_status', (id) => ({ id }), S12],
  ['kimiLoginFinish', 'kimi_login_finish', (id) => ({ id }), 0],
  ['kimiLoginCancel', 'kimi_login_cancel', (id) => ({ id }), 0],
  ['kimiSignInAgain', 'kimi_sign_in_again', (id) => ({ id }), 0],
  ['kimiLaunch', 'kimi_launch', (id, workingDirectory) => ({ id, workingDirectory }), 0],
  ['kimiRemove', 'kimi_remove', (id) => ({ id }), 0],
  // application, backups, updates and notices
  ['pickFolder', 'pick_folder', (start) => ({ start: orNull(start) }), 0],
  ['pickFolders', 'pick_folders', (start) => ({ start: orNull(start) }), 0],
  ['backupNow', 'backup_now', () => ({}), 0],
  ['restoreBackup', 'restore_backup', (file) => ({ file }), 0],
  ['setLoginItem', 'set_login_item', (enabled) => ({ enabled }), 0],
  ['setShellHook', 'set_shell_hook', (on) => ({ on }), 0],
  ['acknowledgeShellHookNotice', 'acknowledge_shell_hook_notice', () => ({}), 0, 'drop'],
  ['setAnalytics', 'set_analytics', (enabled) => ({ enabled }), 0],
  ['analyticsNoticeSeen', 'analytics_notice_seen', () => ({}), 0],
  ['analyticsNoticeShown', 'analytics_notice_shown', () => ({}), 0],
  ['setAutoUpdate', 'set_auto_update', (enabled) => ({ enabled }), 0],
  ['restartToUpdate', 'restart_to_update', () => ({}), 0],
  ['checkForUpdates', 'check_for_updates', () => ({}), 0],
];

const ANSWERS = {
  attention: (call) => call.then(parseAttention, () => parseAttention(null)),
  events: (call) => call.then(parseEvents, (failure) => {
    if (isUnknownCommand(failure)) return null;
    throw failure;
  }),
  given: (call) => call.then(parseGivenAccounts, (failure) => {
    if (isUnknownCommand(failure)) return null;
    throw failure;
  }),
  drop: (call) => call.then(() => undefined),
};

// Builds the bridge over a command sender and a timer source (both replaceable in tests).
export function makeCommandBridge(invoke = invokeCommand, timers = globalThis) {
  const bridge = {};
  for (const [name, command, argsOf, limit, answer] of METHODS) {
    bridge[name] = (...params) => {
      let call;
      try {
        call = Promise.resolve(invoke(command, argsOf(...params)));
      } catch (failure) {
        call = Promise.reject(failure);
      }
      if (limit > 0) call = withTimeout(call, limit, timers);
      return answer ? ANSWERS[answer](call) : call;
    };
  }
  return bridge;
}

export const commandBridge = makeCommandBridge();

// Puts another implementation with the same methods (the browser demo's) in the bridge's place, for
// the rest of the page's life. Views keep calling `commandBridge`.
export function replaceBridge(implementation) {
  for (const name of Object.keys(commandBridge)) {
    if (typeof implementation[name] !== 'function') throw new Error('the replacement lacks ' + name);
  }
  Object.assign(commandBridge, implementation);
}
export const BRIDGE_METHOD_COUNT = METHODS.length;

