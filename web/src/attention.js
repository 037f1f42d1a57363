// Attention items: reading the `attention` answer into the items the window can act on, and the
// wording of each reason, watchdog code, action button, duplicate session and board refusal. Pure
// functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';
import { elapsedText, countdownShort } from './accounts.js';

const NAMED = 'An account no longer saved';

// reason -> [text, title when the item names no account]
export const ATTENTION_REASONS = {
  watchdog: ["Lanternwick's watchdog found work left unfinished. Look at Sessions.", 'Watchdog'],
  no_coverage: ['This group is in use and has no account with room, and the automatic feed could not give it one. Send it an account or sign one in again.', NAMED],
  limit_no_room: ['Sessions of this group stopped on a usage limit, and no account or model has room now. They go on by themselves once one has room.', 'Claude Code sign-in'],
  keychain_too_large: ["Claude Code's sign-in is too large to write to the Keychain safely, so Lanternwick could not update it. Sign out of MCP servers you no longer use in Claude Code.", 'Claude Code sign-in'],
  token_rotated: ["The proxy's token changed when its port was taken, so sessions started before it are refused. Restart them.", 'Sessions on the old token'],
  session_duplicate: ['One session runs in two processes. Close the quiet copy so they do not work over each other.', NAMED],
  session_stuck: ['A board run has been quiet for 30 minutes. Look at it, or stop it.', NAMED],
  session_gone: ["A board run's process is gone, but its end was not recorded. Stop the run to record it.", NAMED],
  session_continuable: ["A session's process ended without its end being recorded. Its history is here: continue it as the same session.", NAMED],
  pool_full_room_elsewhere: ["This computer's session pool is full while another machine has room. Starts that wait here can run there.", 'Session pool'],
  dispatch_refused: ["Board starts have been refused at this computer's session limit since the last one began.", 'Board runs'],
  sign_in: ['Its sign-in ended. Sign in again to use it and see its usage.', NAMED],
  seat_ended: ['Its seat in the organization ended. Sign in again if the seat was given back.', NAMED],
  renewal_refused: ['The provider refused to renew its sign-in. Sign in again.', NAMED],
  usage_failing: ['Its usage check has failed for over an hour.', NAMED],
  move_unknown: ['A move to another machine did not report how it ended. Check it under Other machines.', NAMED],
  refused_there: ['The provider refused its copy on the other machine: it needs a sign-in there.', NAMED],
  machine_unreachable: ["This machine's Lanternwick has not answered three reads in a row. Check that the machine is on and reachable over ssh.", NAMED],
  machine_health: ["This machine's Lanternwick reports a failing health check. Open Other machines to see which.", NAMED],
  machine_sessions: ['Sessions on this machine need a look: a second copy, or a board run that has gone quiet.', NAMED],
  machine_refuses_runs: ['This machine refuses the board runs sent to it, so they run elsewhere for now.', NAMED],
  key_outside_tokens: ['This Claude API key is outside the pay-per-token group, so no daily ceiling holds it. Move it there.', NAMED],
  ceiling_question: ['A spending ceiling was reached and waits for your answer.', 'Spending ceiling'],
  capability_unwritten: ["This group's new capability is in force, but Lanternwick cannot read its Claude Code bindings (claude-bindings.json in its data folder), so these folders still carry the old one and Claude Code there is refused. Mend the file; Lanternwick then rewrites the folders by itself.", 'Claude Code bindings'],
};

export const ACTION_LABELS = {
  sign_in: 'Sign in again',
  answer_ceiling: 'Answer',
  check_usage: 'Check again',
  open_machines: 'Open Other machines',
  open_sessions: 'Open sessions',
  close_copy: 'Close the quiet copy',
  dispatch_stop: 'Stop the run',
  continue_session: 'Continue',
  restart_wave: 'Restart sessions…',
  open_capacity: 'Open the session limit',
  move_tokens: 'Move to Pay-per-token keys',
  none: '',
};

export const WATCHDOG_TEXTS = {
  owner_down: 'Lanternwick stopped without finishing its work and has not started again. Open it.',
  owner_not_answering: 'Lanternwick is running but did not answer for five seconds. Quit it and open it again.',
  owner_stopped: 'Lanternwick is not running, so nothing switches accounts or watches sessions. Open it.',
  act_unfinished: "An act of the duty officer or a board run's stop was left half done more than 10 minutes ago.",
  board_run_gone: "A board run's process has been gone for over 30 minutes with no end recorded.",
  duplicate_session: 'One session has run in two processes for over 15 minutes.',
};

const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const str = (value) => (typeof value === 'string' ? value : null);
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const finiteOrNull = (value) => (isNumber(value) ? value : null);

function closeHint(value) {
  if (!value || typeof value !== 'object' || !isNumber(value.pid)) return null;
  if (value.why !== 'quiet' && value.why !== 'older') return null;
  return { pid: value.pid, why: value.why, command_age: finiteOrNull(value.command_age) };
}

function readItem(raw) {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  if (!has(ATTENTION_REASONS, raw.reason)) return null;
  const action = raw.action;
  if (!action || typeof action !== 'object' || !has(ACTION_LABELS, action.window)) return null;
  if (raw.reason === 'watchdog' && !has(WATCHDOG_TEXTS, raw.code)) return null;
  const item = {
    account_id: str(raw.account_id),
    label: str(raw.label),
    pool: str(raw.pool),
    session_id: str(raw.session_id),
    provider: raw.provider === 'claude' || raw.provider === 'codex' ? raw.provider : null,
    reason: raw.reason,
    detail: typeof raw.detail === 'string' ? raw.detail : '',
    since: isNumber(raw.since) ? raw.since : null,
    action: { tool: typeof action.tool === 'string' ? action.tool : '', window: action.window },
  };
  if (action.if_gone === true) item.action.if_gone = true;
  if (has(raw, 'launch_id')) item.launch_id = str(raw.launch_id);
  if (isNumber(raw.count)) item.count = raw.count;
  if (typeof raw.freed === 'boolean') item.freed = raw.freed;
  if (raw.reason === 'dispatch_refused') {
    for (const key of ['cap', 'used', 'board_share', 'board_used']) item[key] = finiteOrNull(raw[key]);
  }
  if (has(raw, 'close')) item.close = closeHint(raw.close);
  if (raw.reason === 'watchdog') item.code = raw.code;
  if (raw.reason === 'machine_refuses_runs') item.refusal = str(raw.refusal);
  if (raw.reason === 'capability_unwritten') item.folders = Array.isArray(raw.folders) ? raw.folders.filter((f) => typeof f === 'string') : [];
  return item;
}

// A failed read is read as no answer: no items.
export function parseAttention(answer) {
  const raw = answer && typeof answer === 'object' && Array.isArray(answer.items) ? answer.items : [];
  const items = raw.map(readItem).filter(Boolean);
  return { count: items.length, items };
}

export const attentionText = (reason) => translate(has(ATTENTION_REASONS, reason) ? ATTENTION_REASONS[reason][0] : '');
export const attentionTitle = (reason) => translate(has(ATTENTION_REASONS, reason) ? ATTENTION_REASONS[reason][1] : NAMED);
export const actionLabel = (kind) => translate(ACTION_LABELS[kind] || '');
export const watchdogText = (code) => translate(WATCHDOG_TEXTS[code] || ATTENTION_REASONS.watchdog[0]);

export function refusesRunsText(item) {
  const refusal = typeof item.refusal === 'string' ? item.refusal.trim() : '';
  if (refusal === '') return attentionText('machine_refuses_runs');
  return translate('This machine refuses the board runs sent to it, so they run elsewhere for now. It answers: “{refusal}”', { refusal });
}

// The group's capability item with the folders that still carry the old capability.
export function unwrittenCapabilityText(item) {
  const folders = Array.isArray(item.folders) ? item.folders : [];
  const text = attentionText('capability_unwritten');
  return folders.length === 0 ? text : text + ' ' + translate('Still on the old capability: {folders}', { folders: folders.join(', ') });
}

// The line, button label (null: no button) and pid of a duplicate-session item.
export function duplicateLine(item) {
  if (!item.session_id) {
    return { line: translate('Both copies of this session are working. Close one in its own window when it finishes.'), label: null, pid: null };
  }
  if (item.close && item.close.why === 'older') {
    const line = item.close.command_age !== null
      ? translate('One session runs in two processes, and both are working. The older copy has been in one command for {age}; closing it ends that command.', { age: elapsedText(item.close.command_age) })
      : translate('One session runs in two processes, and both are working. Closing the older copy ends what it is doing.');
    return { line, label: translate('Close the older copy'), pid: item.close.pid };
  }
  if (has(item, 'close') && item.close === null) {
    return { line: translate('One session runs in two processes, and both are answering now. When one of them finishes its turn, this item offers to close it.'), label: null, pid: null };
  }
  return { line: translate('One session runs in two processes. Close the quiet copy so they do not work over each other.'), label: translate('Close the quiet copy'), pid: null };
}

export function boardRefusedText(item) {
  const parts = [];
  if (isNumber(item.count) && item.count > 0) {
    parts.push(pluralText(item.count, ['A board start has been refused since the last one began.', '{n} board starts have been refused since the last one began.']));
  } else {
    parts.push(translate("Board starts have been refused at this computer's session limit since the last one began."));
  }
  if (isNumber(item.board_share) && isNumber(item.board_used) && item.board_used >= item.board_share) {
    parts.push(pluralText(item.board_share, ["Board runs use {used} of {n} place in the board's share.", "Board runs use {used} of {n} places in the board's share."], { used: item.board_used }));
  }
  if (isNumber(item.cap) && isNumber(item.used) && item.used >= item.cap) {
    parts.push(pluralText(item.used, ['{n} session is working against a limit of {cap}.', '{n} sessions are working against a limit of {cap}.'], { cap: item.cap }));
  }
  parts.push(item.freed
    ? translate("There is room for a board run again; Orvane's next try can start.")
    : translate("A board run can start when one ends or the limit or the board's share is raised; Orvane tries again by itself."));
  return parts.join(' ');
}

export function dispatchStopResult(state) {
  return state === 'already_ended' ? translate('The board run had already ended. Its end is recorded now.') : translate('Stopped the board run.');
}

export function defaultBoardShare(limit, floorPercent) {
  if (!Number.isInteger(limit) || limit < 1) return 1;
  const share = Number.isInteger(floorPercent) && floorPercent >= 1 && floorPercent <= 100
    ? Math.ceil((limit * floorPercent) / 100) : Math.ceil(limit / 4);
  return Math.min(limit, Math.max(1, share));
}

// ---- duty officer acts

const ACT_REASONS = {
  idle: 'finished its work and sat idle',
  old: 'ran past the age limit',
  waiting: 'waited too long for an answer',
  stuck: 'stopped writing while busy',
  idle_end: 'was a launched run with no task, quiet for an hour',
  duplicate: 'was a second copy of a session',
};

export const actReason = (reason) => (ACT_REASONS[reason] ? translate(ACT_REASONS[reason]) : reason);

const ACT_OUTCOMES = {
  still_running: 'it did not stop',
  failed: 'it did not stop',
  already_ended: 'it had already ended',
  closed_held_elsewhere: 'closed, not reopened: another process holds it',
  closed_no_folder: 'closed, not reopened: its folder is gone',
  closed_no_claude: 'closed, not reopened: Claude Code was not found',
  closed_not_restarted: 'closed, not reopened: the Terminal window did not open',
};
const SILENT_OUTCOMES = new Set(['restarted', 'closed', 'planned', 'stopped']);

export function actOutcome(outcome) {
  if (!outcome || SILENT_OUTCOMES.has(outcome)) return null;
  return ACT_OUTCOMES[outcome] ? translate(ACT_OUTCOMES[outcome]) : outcome;
}

const lastPart = (folder) => String(folder || '').split(/[\\/]/).filter(Boolean).pop() || String(folder || '');

function withOutcome(text, outcome) {
  const result = actOutcome(outcome);
  return result ? text + ' ' + translate('Result: {outcome}.', { outcome: result }) : text;
}

export function boardStopText(act, folder) {
  const text = act.reason === 'deadline' ? translate('Stopped a board run in {folder}: it reached its deadline.', { folder })
    : translate('Stopped a board run in {folder} at your request.', { folder });
  return withOutcome(text, act.outcome);
}

export const boardExtendText = (folder) => translate('Gave a board run in {folder} ten more minutes: it still writes its log.', { folder });

export function actText(act) {
  const folder = lastPart(act.folder);
  if (act.action === 'dispatch_stop') return boardStopText(act, folder);
  if (act.action === 'dispatch_extend') return boardExtendText(folder);
  const values = { folder, reason: actReason(act.reason) };
  const text = act.action === 'restart' ? translate('Restarted in {folder}: it {reason}.', values) : translate('Closed in {folder}: it {reason}.', values);
  return withOutcome(text, act.outcome);
}

// ---- session rows

export const ROW_GROUPS = [['needs_you', 'Needs attention'], ['running', 'Running now'], ['waiting', 'Waiting'], ['ended', 'Ended in the last day']];

export function rowGroupTitle(group) {
  const entry = ROW_GROUPS.find(([key]) => key === group);
  return entry ? translate(entry[1]) : group;
}

const WHY_TEXTS = {
  duplicate: 'Runs in two processes',
  gone: 'Its process is gone without an end',
  ready_to_continue: 'Stopped on a limit, ready to continue',
  working: 'Working',
  closed_idle: 'Closed after an idle hour, can continue',
  closed_idle_window: 'Its window closed after an idle hour, can continue',
  closed_duplicate: 'Closed as a second copy',
  closed_stuck: 'Closed after it stopped making progress',
  closed_restart: 'Ended by a restart and not back, can continue',
  ended_seen: 'Ended outside Lanternwick, can continue',
  reboot: 'Cut by a computer restart, continued after it',
  moved_on: 'Went on after its limit stop and ended, can continue',
  no_transcript: 'Stopped on a limit, its history is gone',
  not_started: 'Did not start',
  exited: 'Ended',
  ended: 'Ended',
  stopped: 'Stopped',
  timed_out: 'Stopped at its time limit',
  limit_stop: 'Stopped on a limit',
};

export function rowWhy(row, now) {
  switch (row.why) {
    case 'stuck': return translate('A board run quiet for {n} min', { n: row.quiet_minutes || 0 });
    case 'quiet': return translate('Quiet {n} min', { n: row.quiet_minutes || 0 });
    case 'limit':
      return typeof row.probe_at === 'number' && row.probe_at > now
        ? translate('Stopped on a limit, next try in {when}', { when: countdownShort(row.probe_at, now) }) : translate('Stopped on a limit');
    case 'monitoring':
      return row.wait && row.wait.until != null
        ? translate('Waiting on its own wake-up, due in {when}', { when: countdownShort(row.wait.until, now) }) : translate('Waiting on a schedule of its own');
    default:
      return translate(WHY_TEXTS[row.why] || 'Ended');
  }
}

const TONES = { working: 'ok', duplicate: 'warn', stuck: 'warn', ready_to_continue: 'warn', limit: 'warn', limit_stop: 'warn',
  gone: 'danger', not_started: 'danger', timed_out: 'danger' };
export const rowTone = (why) => TONES[why] || 'muted';

export function rowsDegradedText(parts) {
  const items = Array.isArray(parts) ? parts : [];
  const texts = [];
  if (items.includes('recovery')) texts.push(translate('Stops on a limit could not be read, so they are not listed.'));
  if (items.some((part) => part !== 'recovery')) texts.push(translate('Part of this list could not be read, so some sessions may be missing.'));
  return texts.length ? texts.join(' ') : null;
}

const MACHINE_ROW_STATUS = {
  unreachable: 'Not answering over ssh now.',
  no_lanternwick: 'Lanternwick is not installed there.',
  too_old: 'Its Lanternwick is older than this page. Update it there.',
  bad_answer: 'Its answer could not be read.',
};
export const machineRowsStatus = (status) => (MACHINE_ROW_STATUS[status] ? translate(MACHINE_ROW_STATUS[status]) : null);

const BOARD_SESSION_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;

// Which extra buttons a session row gets, and the buttons its acts give.
export function rowButtons(row, remoteMachine) {
  const here = !remoteMachine;
  const board = here && row.agent === 'claude-code' && typeof row.session_id === 'string' && BOARD_SESSION_ID.test(row.session_id);
  const acts = Array.isArray(row.acts) ? row.acts : [];
  return {
    open: board && !acts.includes('attach'),
    orvane: board,
    terminal: typeof row.folder === 'string' && row.folder.startsWith('/'),
    closeCopy: acts.includes('close_copy') && here && Boolean(row.session_id),
    attach: acts.includes('attach') && Boolean(row.launch_id),
    continue: acts.includes('continue') && here && Boolean(row.session_id),
    end: acts.includes('end') && Boolean(row.launch_id),
  };
}

// ---- restart waves

const WAVE_STATES = { pending: 'Waiting for its turn to end', ending: 'Ending', resuming: 'Coming back', back: 'Came back',
  continuing: 'Back and working', cancelled: 'Left as it was' };
const WAVE_FAILURES = { not_back: 'Not back five minutes after it ended', still_running: 'Not back: its old process did not end',
  host_refused: 'Not back: its window could not restart it', host_gone: 'Not back: its window could not restart it',
  host_busy: 'Not back: its window could not restart it', not_started: 'Not back: the Terminal window did not open',
  not_written: 'Not back: the Terminal window did not open', cannot_resume: 'Not back: its folder or history is gone',
  gone: 'Not back: it ended before its turn did' };

export const waveFailureText = (reason) => translate(WAVE_FAILURES[reason] || 'Not back');

export function waveStateText(state, reason) {
  if (WAVE_STATES[state]) return translate(WAVE_STATES[state]);
  if (state === 'skipped') return reason === 'still_busy' ? translate('Left as it was: busy for a day') : translate('Left as it was: it changed after the plan');
  if (state === 'failed') return waveFailureText(reason);
  return translate('State unknown');
}

export function waveTone(state) {
  if (state === 'back' || state === 'continuing') return 'ok';
  return state === 'failed' ? 'danger' : 'muted';
}

const SKIP_REASONS = { limit: 'stopped on a limit; it resumes when an account has room',
  has_waits: 'waiting on a wake-up or a schedule it set, or held by another tool', duplicate: 'runs in two processes',
  console_not_hosted: 'a Orvane Dashboards console', host_too_old: 'its window predates restarts in place',
  host_busy: 'its window did not answer; plan again', not_interactive: 'not an interactive session' };
export const skipReasonText = (reason) => translate(SKIP_REASONS[reason] || 'its folder or history is gone');

// ---- sessions

export function sessionTreeOrder(sessions) {
  const all = Array.isArray(sessions) ? sessions : [];
  const byLaunch = new Map(all.filter((s) => s.launch_id).map((s) => [s.launch_id, s]));
  const parentOf = (s) => (s.parent && s.parent !== s.launch_id && byLaunch.has(s.parent) ? byLaunch.get(s.parent) : null);
  const started = (a, b) => (a.started_at || 0) - (b.started_at || 0);
  const result = [];
  const seen = new Set();
  const visit = (session, depth) => {
    if (seen.has(session)) return;
    seen.add(session);
    result.push({ session, depth });
    all.filter((child) => parentOf(child) === session).sort(started).forEach((child) => visit(child, depth + 1));
  };
  all.filter((s) => !parentOf(s)).sort(started).forEach((root) => visit(root, 0));
  for (const session of all) if (!seen.has(session)) { seen.add(session); result.push({ session, depth: 0 }); }
  return result;
}

const SURFACES = { orvane: 'Orvane board', dashboards: 'Orvane Dashboards', cli: 'Command line', mcp: 'An agent through MCP',
  window: 'This window', fallback: 'Hand-over to the next agent', recovery: 'Continued after a limit' };

export function surfaceName(surface) {
  if (surface === null || surface === undefined) return translate('Not started by Lanternwick');
  return translate(SURFACES[surface] || 'Other');
}

const STATE_ORDER = { running: 0, starting: 1, unknown: 2, ended: 3 };

export function sortSessions(sessions) {
  const rank = (s) => (s.state in STATE_ORDER ? STATE_ORDER[s.state] : 2);
  return (Array.isArray(sessions) ? sessions : []).slice().sort((a, b) => rank(a) - rank(b) || (b.launched_at || 0) - (a.launched_at || 0));
}

export const SESSIONS_SHOWN = 10;

export function firstRows(rows, expanded, limit = SESSIONS_SHOWN) {
  if (expanded || rows.length <= limit) return { rows, hidden: 0 };
  return { rows: rows.slice(0, limit), hidden: rows.length - limit };
}

const SESSION_STATES = { running: 'Running', starting: 'Starting', ended: 'Ended' };
export const sessionStateText = (state) => translate(SESSION_STATES[state] || 'State unknown');
