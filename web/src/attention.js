// Attention items: reading the `attention` answer into the items the window can act on, and the
// wording of each reason, watchdog code, action button, duplicate session and board refusal. Pure
// functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';
import { elapsedText } from './accounts.js';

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
