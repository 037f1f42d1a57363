// The Settings sections on how this computer runs coding sessions and how Lanternwick touches the
// person's own tools: the session limit with the board's share, the duty officer, sessions after a
// restart, the person's own sign-in, Codex in group folders and terminals in organization folders;
// and the one-time notice that the terminal hook started applying to an organization.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { shortDateTime } from '../helpers.js';
import { actText, boardRefusedText, defaultBoardShare } from '../attention.js';
import { codexHookNote, hookNotice, hookToggledText, hookView } from '../organizations.js';
import { displayGroupName } from '../accounts.js';
import { el, makeElement, makeButton, render, renderQuietly, showNotice } from '../dom.js';
import { openSettingsFold, runChange } from '../actions.js';
import { openDialog, runDialogAction, makeSubmit, labelledField } from '../dialog.js';
import { copyButton } from './copyable.js';

const list = (value) => (Array.isArray(value) ? value : []);
const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const note = (text) => makeElement('p', 'form-note', text);
const errorLine = (text) => makeElement('p', 'usage-error', translate(text));
const lastPart = (folder) => String(folder || '').split(/[\\/]/).filter(Boolean).pop() || String(folder || '');

const section = () => ({ answer: null, error: '', reading: false, signature: null });
export const sections = {
  capacity: section(), duty: section(), bootResume: section(), ownSignIn: section(), codex: section(), hook: section(),
};

const READS = {
  capacity: () => commandBridge.capacity(),
  duty: () => commandBridge.duty(),
  bootResume: () => commandBridge.bootResume(null),
  ownSignIn: () => commandBridge.ownSignIn(null),
  codex: () => commandBridge.codexRoute(null),
  hook: () => commandBridge.shellHookStatus(),
};

// One read per section at a time. Guarded sections take an answer the guard still accepts, or any
// answer while they hold none; the Codex route's answer is taken as it arrives.
async function readSection(name, signature = null) {
  const slot = sections[name];
  if (slot.reading) return;
  slot.reading = true;
  const stamp = guard.stamp();
  const take = () => name === 'codex' || guard.accepts(stamp) || slot.answer === null;
  if (name === 'codex' || name === 'hook') slot.signature = signature;
  try {
    const answer = await READS[name]();
    if (take()) {
      slot.answer = answer;
      slot.error = '';
    }
  } catch (failure) {
    if (take()) slot.error = wordFailure(failure, 'read');
  } finally {
    slot.reading = false;
    renderQuietly();
  }
}

const codexSignature = (snapshot) => JSON.stringify([list(snapshot.projects).map((project) => project.pool),
  list(snapshot.accounts).filter((account) => account.provider === 'codex').map((account) => account.pool)]);
const hookSignature = (snapshot) => JSON.stringify(list(snapshot.projects).map((project) => [project.pool,
  list(project.organizations).length > 0 ? project.organizations : project.organization ? [project.organization] : [], list(project.folders).length]));

// Starts the reads of the sections that hold neither an answer nor an error; the Codex route and the
// terminal hook also read again when the groups they follow changed.
export function startSectionReads() {
  const snapshot = state.snapshot;
  if (!snapshot) return;
  for (const name of ['capacity', 'duty', 'bootResume', 'ownSignIn']) readUnlessHeld(name);
  const follow = (name, signature) => {
    const slot = sections[name];
    if ((slot.answer === null && !slot.error) || (slot.answer !== null && slot.signature !== signature)) readSection(name, signature);
  };
  follow('codex', codexSignature(snapshot));
  follow('hook', hookSignature(snapshot));
}

// Starts a section's read while it holds neither an answer nor an error; a section drawn unfolded
// does this for itself, so that it needs no snapshot to fill.
function readUnlessHeld(name) {
  const slot = sections[name];
  if (slot.answer === null && !slot.error) readSection(name);
  return slot;
}

// A full load reads the Codex route and the hook again; the 60-second refresh the hook only.
export function forgetRouteAndHook() {
  sections.codex = section();
  sections.hook = section();
}
export function forgetHookSignature() {
  sections.hook.signature = null;
}

function keep(name) {
  return (answer) => {
    sections[name].answer = answer;
    return answer;
  };
}

// ---- fold states

export function sessionLimitState() {
  const answer = sections.capacity.answer;
  if (!answer) return '';
  return typeof answer.cap === 'number' ? translate('{used} of {cap} working', { used: count(answer.used), cap: answer.cap }) : translate('No limit');
}
const onOff = (value) => (value === true ? translate('On') : value === false ? translate('Off') : '');
export const dutyState = () => onOff(sections.duty.answer && sections.duty.answer.settings && sections.duty.answer.settings.on);
export const bootResumeState = () => onOff(sections.bootResume.answer && sections.bootResume.answer.settings && sections.bootResume.answer.settings.on);
export const ownSignInState = () => onOff(sections.ownSignIn.answer && sections.ownSignIn.answer.on);
export const codexRouteState = () => onOff(sections.codex.answer && sections.codex.answer.on);
export function terminalsState() {
  if (!sections.hook.answer) return '';
  const view = hookView(sections.hook.answer, '');
  if (['on', 'default_on', 'inactive'].includes(view.state)) return translate('On');
  if (['off', 'default_off'].includes(view.state)) return translate('Off');
  return '';
}

// ---- coding sessions

function openLimitDialog(answer) {
  const handle = openDialog(translate('Limit of working coding sessions'),
    translate("Hosted consoles wait while this many sessions work on this computer. Orvane board runs still start within the board's share."), 'capacity-set');
  handle.form.noValidate = true;
  const cap = el('input', { type: 'number', min: '1', max: '500', step: '1' });
  cap.value = String(typeof answer.cap === 'number' ? answer.cap : 20);
  const share = el('input', { type: 'number', min: '0', step: '1' });
  const preset = answer.board_share_set && typeof answer.board_share === 'number' ? String(answer.board_share) : '';
  share.value = preset;
  const floor = answer.board_floor_percent;
  const wholeLimit = () => {
    const text = cap.value.trim();
    const value = Number(text);
    return /^\d+$/.test(text) && value >= 1 && value <= 500 ? value : null;
  };
  const follow = () => {
    const limit = wholeLimit();
    share.max = String(limit ?? 500);
    share.placeholder = limit === null ? '' : String(defaultBoardShare(limit, floor));
  };
  cap.addEventListener('input', follow);
  follow();
  const shareHelp = typeof floor === 'number'
    ? translate("Board runs that start whatever the limit holds, from 0 to the limit. Leave it empty for this computer's lane floors: {percent} % of the limit, rounded up.", { percent: floor })
    : translate('Board runs that start whatever the limit holds, from 0 to the limit. Leave it empty for a quarter of the limit, rounded up.');
  handle.body.append(labelledField(translate('Sessions'), cap, translate('From 1 to 500.')),
    labelledField(translate('Board runs'), share, shareHelp));
  handle.actions.append(makeSubmit(translate('Save limit')));
  // The figures are checked before anything is sent, so a refused one keeps the focus in its field.
  const refuse = (field, text) => {
    handle.error.textContent = translate(text);
    field.focus();
  };
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const limit = wholeLimit();
    if (limit === null) { refuse(cap, 'Give the session limit as a whole number from 1 to 500.'); return; }
    const text = share.value.trim();
    const request = { cap: limit };
    if (text !== preset.trim()) {
      if (text === '') request.boardDefault = true;
      else if (/^\d+$/.test(text) && Number(text) <= limit) request.board = Number(text);
      else { refuse(share, "Give the board's share as a whole number from 0 to the session limit."); return; }
    }
    runDialogAction(handle, async () => keep('capacity')(await commandBridge.capacity(request)), (saved) => {
      const done = translate('Limit saved: {cap} working sessions.', { cap: limit });
      return saved && saved.board_share_clamped && typeof saved.board_share === 'number'
        ? done + ' ' + translate("The board's share was larger than the new limit, so it is now {n}.", { n: saved.board_share }) : done;
    });
  });
  cap.focus();
}

export function sessionLimitSection() {
  const slot = readUnlessHeld('capacity');
  const parts = [note(translate('Lanternwick counts every Claude Code and Codex session doing work on this computer. A session with no writes for 30 minutes outside a turn, one in a turn with no writes and no CPU for 15 minutes (stalled), or one waiting on a limit or on a wait of its own, is not counted. At the limit, hosted consoles wait until one ends, and Orvane board runs still start inside the board\'s share.'))];
  if (slot.error) return [...parts, errorLine(slot.error)];
  const answer = slot.answer;
  if (!answer) return [...parts, note(translate('Counting sessions…'))];
  const quiet = count(answer.quiet) + count(answer.on_limit_stop) + count(answer.on_waits) + count(answer.stalled);
  parts.push(makeElement('p', '', translate('Working now: {used}, {quiet} quiet or waiting not counted.', { used: count(answer.used), quiet })));
  const limited = typeof answer.cap === 'number';
  if (limited && typeof answer.board_share === 'number') {
    parts.push(makeElement('p', '', translate("Board runs: {used} of {share} in the board's share.", { used: count(answer.board_used), share: answer.board_share })));
  }
  const refused = answer.refused_waiting;
  if (refused && count(refused.count) > 0) {
    parts.push(makeElement('p', 'usage-caption', boardRefusedText({ ...refused, cap: answer.cap, used: answer.used, board_share: answer.board_share, board_used: answer.board_used })));
  }
  const actions = makeElement('div', 'fold-actions');
  actions.append(makeButton(limited ? translate('Change limit…') : translate('Set limit…'), () => openLimitDialog(answer), 'button', 'capacity-set'));
  if (limited) {
    actions.append(makeButton(translate('Remove limit'), () => runChange(async () => keep('capacity')(await commandBridge.capacity({ clear: true })),
      translate('Limit removed.'), 'capacity-clear'), 'button quiet', 'capacity-clear'));
  }
  parts.push(actions);
  return parts;
}

// ---- the duty officer

function actList(heading, acts, withTime) {
  return [el('h4', { className: 'fold-part-heading' }, heading),
    el('ul', { className: 'act-list' }, acts.map((act) => el('li', { className: 'usage-caption' },
      withTime ? shortDateTime(act.at) + ' · ' + actText(act) : actText(act))))];
}

export function dutySection() {
  const slot = readUnlessHeld('duty');
  const parts = [note(translate('Every 5 minutes Lanternwick looks at the Claude Code sessions on this computer and never ends one before it finished. A session that stalled (busy, writing nothing, using no CPU) is closed and resumed in a new Terminal window; one that finished, with nothing of its own still running, is closed. Sessions waiting for your answer and Orvane Dashboards consoles are left alone.'))];
  if (slot.error) return [...parts, errorLine(slot.error)];
  const answer = slot.answer;
  if (!answer) return [...parts, note(translate('Counting sessions…'))];
  const settings = answer.settings || {};
  if (answer.supported === false) parts.push(note(translate('On this system the duty officer only reports; it restarts nothing.')));
  parts.push(makeElement('p', '', translate('Watching {n} sessions: {running} running commands, {waiting} waiting for your answer. A session is restarted after {stuck} minutes stalled and closed after {idle} minutes finished.', {
    n: count(answer.watched), running: count(answer.running_commands), waiting: count(answer.waiting_for_person),
    stuck: settings.stuck_minutes ?? '', idle: answer.idle_closes_after_minutes ?? settings.idle_minutes ?? '',
  })));
  const due = list(answer.due);
  if (due.length > 0) parts.push(...actList(translate('At the next check'), due.slice(0, 5), false));
  const recent = list(answer.recent).filter((act) => typeof act.at === 'number');
  if (recent.length > 0) parts.push(...actList(translate('Recent actions'), recent.slice(0, 5), true));
  const on = Boolean(settings.on);
  const actions = makeElement('div', 'fold-actions');
  actions.append(makeButton(on ? translate('Turn off') : translate('Turn on'), () => runChange(async () => keep('duty')(await commandBridge.duty({ on: !on })),
    on ? translate('The duty officer is off.') : translate('The duty officer is on.'), 'duty-toggle'), 'button', 'duty-toggle'));
  if (on && answer.supported !== false) {
    actions.append(makeButton(translate('Check now'), () => runChange(async () => {
      await commandBridge.duty({ run: true });
      return keep('duty')(await commandBridge.duty());
    }, translate('Sessions checked.'), 'duty-run'), 'button quiet', 'duty-run'));
  }
  parts.push(actions);
  return parts;
}

// ---- sessions after a restart and the person's own sign-in

export const RESUME_OUTCOMES = {
  continued: 'Continued in {folder} after the restart.',
  at_capacity: 'Not continued in {folder}: the session pool was full.',
  over_limit: 'Not continued in {folder}: five sessions were already continued.',
  interrupted: 'Not continued in {folder}: Lanternwick stopped while starting it.',
  too_late: 'Nothing was continued: Lanternwick first ran more than six hours after the restart.',
};
export const RESUME_FALLBACK = 'Not continued in {folder}: it could not start.';

export const resumeText = (entry) => translate(Object.hasOwn(RESUME_OUTCOMES, entry.outcome) ? RESUME_OUTCOMES[entry.outcome] : RESUME_FALLBACK,
  { folder: lastPart(entry.folder) });

function toggle(label, checked, key, onChange) {
  const input = el('input', { type: 'checkbox', 'data-focus': key });
  input.checked = Boolean(checked);
  input.disabled = state.busy;
  input.addEventListener('change', () => onChange(input.checked));
  return el('label', { className: 'appearance-option login-option' }, input, ' ', label);
}

export function bootResumeSection() {
  const slot = readUnlessHeld('bootResume');
  const parts = [note(translate('After this computer restarts, Lanternwick continues the Claude Code sessions the restart cut in the middle of a turn: those it launched that were working and wrote in the two hours before. It leaves alone the sessions that waited for you, those you or Lanternwick closed, and board runs. While Lanternwick leaves your own sign-in alone, only sessions in its own homes are continued. Each opens as itself in a session you can attach to from Orvane Dashboards. At most five after one restart.'))];
  if (slot.error) return [...parts, errorLine(slot.error)];
  const answer = slot.answer;
  if (!answer) return [...parts, note(translate('Reading the setting…'))];
  if (answer.supported === false) parts.push(note(translate('On this system sessions are not continued after a restart.')));
  parts.push(toggle(translate('Continue my sessions after a restart'), answer.settings && answer.settings.on, 'boot-resume',
    (on) => runChange(async () => keep('bootResume')(await commandBridge.bootResume(on)),
      on ? translate('Sessions a restart cuts will be continued.') : translate('Sessions a restart cuts are left as they are.'), 'boot-resume')));
  const recent = list(answer.recent).slice(0, 5);
  if (recent.length > 0) {
    parts.push(el('h4', { className: 'fold-part-heading' }, translate('After the last restarts')),
      el('ul', { className: 'act-list' }, recent.map((entry) => el('li', { className: 'usage-caption' },
        (typeof entry.at === 'number' ? shortDateTime(entry.at) + ' · ' : '') + resumeText(entry)))));
  }
  return parts;
}

export function ownSignInSection() {
  const slot = readUnlessHeld('ownSignIn');
  const parts = [note(translate("On a teammate's computer that only serves seats an organization delegated, turn this off: Lanternwick then never reads or changes your own Claude Code or Codex sign-in, copies nothing from it and leaves your own sessions alone. Claude Desktop is never touched either way."))];
  if (slot.error) return [...parts, errorLine(slot.error)];
  const answer = slot.answer;
  if (!answer) return [...parts, note(translate('Reading the setting…'))];
  parts.push(toggle(translate('Use my own Claude Code and Codex sign-in'), answer.on, 'own-sign-in',
    (on) => runChange(async () => keep('ownSignIn')(await commandBridge.ownSignIn(on)),
      on ? translate('Lanternwick may use your own sign-in again.') : translate('Lanternwick leaves your own sign-in alone.'), 'own-sign-in')));
  return parts;
}

// ---- Codex in group folders

function retryButton(name, key) {
  return makeButton(translate('Retry'), () => {
    sections[name].error = '';
    readSection(name, name === 'codex' ? codexSignature(state.snapshot) : hookSignature(state.snapshot));
  }, 'button', key);
}

export function codexRouteSection() {
  const slot = sections.codex;
  const snapshot = state.snapshot;
  const parts = [note(translate("Codex sessions started in a group's folders use that group's Codex accounts, like Claude Code sessions do. Lanternwick adds one provider to Codex's own settings that goes through its local proxy; folders outside groups keep your own Codex sign-in. While Lanternwick is not running, Codex uses your own sign-in everywhere."))];
  if (!slot.answer && !slot.error) return [...parts, note(translate("Reading Codex's settings…"))];
  if (slot.error) {
    parts.push(errorLine(slot.error));
    if (!slot.answer) return [...parts, retryButton('codex', 'codex-route-retry')];
  }
  const answer = slot.answer;
  parts.push(makeElement('p', '', answer.on && answer.applied ? translate('On: Codex goes through Lanternwick.')
    : answer.on ? translate("On, but not in Codex's settings right now.") : translate('Off: Codex uses your own sign-in in every folder.')));
  const projects = list(answer.projects);
  if (projects.length > 0) {
    parts.push(note(translate('Groups with a Codex account: {names}.', { names: projects.join(', ') })));
  } else {
    const withFolders = new Set(list(snapshot.projects).filter((project) => list(project.folders).length > 0).map((project) => project.pool));
    const names = [];
    for (const account of list(snapshot.accounts)) {
      if (account.provider !== 'codex' || account.pool === 'default' || withFolders.has(account.pool)) continue;
      const project = list(snapshot.projects).find((entry) => entry.pool === account.pool);
      const name = project ? displayGroupName(project) : account.pool;
      if (!names.includes(name)) names.push(name);
    }
    parts.push(note(names.length > 0
      ? translate('Codex accounts are in groups without folders ({names}). Add a folder to one of them, or move the account into a group with folders.', { names: names.join(', ') })
      : translate('No group with folders has a Codex account yet. Move one into a group first.')));
  }
  const hookNote = codexHookNote(sections.hook.answer);
  if (hookNote) parts.push(note(hookNote));
  if (answer.conflict) parts.push(errorLine(answer.conflict));
  const on = Boolean(answer.on);
  const button = makeButton(on ? translate('Turn off') : translate('Turn on'), () => runChange(async () => keep('codex')(await commandBridge.codexRoute(!on)),
    on ? translate('Codex uses your own sign-in again.')
      : translate("Codex sessions in group folders now use their groups' Codex accounts. Start a new Codex session to pick it up."), 'codex-route-toggle'),
  'button', 'codex-route-toggle');
  if (!on && (answer.conflict || projects.length === 0)) button.disabled = true;
  parts.push(button);
  return parts;
}

// ---- terminals in organization folders

export function terminalsSection() {
  const slot = sections.hook;
  const parts = [note(translate("In the folders of a group that belongs to an organization, new terminals run claude and codex in that organization's context: its accounts, history and settings. Leaving the folder gives your own settings back. Lanternwick adds one marked block to each shell's start file and removes exactly that block when you turn this off."))];
  const view = hookView(slot.answer, slot.error);
  parts.push(makeElement('p', view.state === 'reading' ? 'form-note' : '', view.line));
  if (view.error) parts.push(makeElement('p', 'usage-error', translate(view.error)));
  if (view.retry) return [...parts, retryButton('hook', 'shell-hook-retry')];
  if (view.files.length > 0) {
    parts.push(el('ul', { className: 'hook-files', 'aria-label': translate('Start files') }, view.files.map((file, index) => el('li',
      { className: file.problem ? 'policy-row is-problem' : 'policy-row' }, makeElement('span', '', file.text),
      file.command ? el('div', { className: 'copy-row' }, el('code', {}, file.command), copyButton(file.command, translate('Terminal hook'), 'shell-hook-copy-' + index)) : null))));
  }
  if (view.note) parts.push(note(view.note));
  if (view.action && view.readd) parts.push(note(translate('Adding the block again saves your choice to keep the hook on, as Turn on does.')));
  if (view.action) {
    const actions = makeElement('div', 'fold-actions');
    const button = makeButton(view.action.label, () => runChange(async () => keep('hook')(await commandBridge.setShellHook(view.action.on)),
      hookToggledText(view.action.on), 'shell-hook-toggle'), 'button', 'shell-hook-toggle');
    button.disabled = button.disabled || Boolean(view.action.disabled);
    actions.append(button);
    if (view.readd) {
      actions.append(makeButton(translate('Add the block again'), () => runChange(async () => keep('hook')(await commandBridge.setShellHook(true)),
        hookToggledText(true), 'shell-hook-readd'), 'button quiet', 'shell-hook-readd'));
    }
    parts.push(actions);
  }
  return parts;
}

// ---- the notice that the hook started applying

let noticeReading = false;
const pageHidden = () => document.visibilityState === 'hidden';

export async function shellHookNoticeCheck() {
  if (noticeReading || pageHidden()) return;
  noticeReading = true;
  try {
    const answer = await commandBridge.shellHookNotice();
    if (!answer || pageHidden()) return;
    const { title, body } = hookNotice(answer);
    showNotice(title + '. ' + body);
    state.noticeAction = {
      label: 'Open Settings',
      action: () => {
        state.notice = '';
        state.noticeAction = null;
        openSettingsFold('terminals', 'shell-hook-toggle');
      },
    };
    sections.hook = section();
    if (state.snapshot) readSection('hook', hookSignature(state.snapshot));
    render();
    commandBridge.acknowledgeShellHookNotice().catch(() => {});
  } catch {
    // A notice that could not be read is asked for again at the next event or return to the page.
  } finally {
    noticeReading = false;
  }
}
