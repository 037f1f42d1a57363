// The Sessions view: every coding session of this computer and of the other machines in four
// groups, each row with only the actions the native side allows; the end-session dialog; restart
// waves (plan, apply, the panel that follows a wave with its 10-second poll, cancel, continue) and
// the new-session dialog. The rows answer and the restart status live for the page's life; one
// read runs at a time. Page thread only.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { groupPhrase, machineLabel } from '../accounts.js';
import {
  ROW_GROUPS, machineRowsStatus, rowButtons, rowGroupTitle, rowTone, rowWhy, rowsDegradedText, skipReasonText, surfaceName,
  waveStateText, waveTone,
} from '../attention.js';
import { clientName } from '../agents.js';
import { shortDateTime } from '../helpers.js';
import { el, makeElement, makeButton, render, renderQuietly, focusKey, fold, announce, showNotice } from '../dom.js';
import { runChange } from '../actions.js';
import { openDialog, runDialogAction, labelledField, makeChoice, makeSubmit, formNote } from '../dialog.js';
import { emptyState } from './groups.js';

const list = (value) => (Array.isArray(value) ? value : []);
const nowSeconds = () => Date.now() / 1000;
const DAY = 86400;
const NO_WAVE = 'No restart wave has run on this computer.';
const NO_RESTARTS = 'Restarting sessions works on macOS and Linux for now.';
const PLAN_CHANGED = 'The sessions changed since that plan was made. Make a new plan, check it, then apply it.';
const RESTART_REASON = 'Restarted from the Sessions page';
const POLL_MS = 10000;
const QUIET_MS = 4000;

const view = { rows: null, rowsFailed: false, restart: null, reading: null, again: false };
let pollTimer = null;
let lastAnnounced = '';
let quietUntil = 0;

const lastSegment = (path) => String(path || '').split(/[\\/]/).filter(Boolean).pop() || '';
const folderName = (path) => lastSegment(path) || translate('an unknown folder');
const sessionsOpen = () => state.view === 'sessions';
const visible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';

// ---- the restart status

const counts = () => (view.restart && view.restart.counts) || {};
const count = (name) => Number(counts()[name]) || 0;

function recent() {
  return Boolean(view.restart) && typeof view.restart.at === 'number' && nowSeconds() - view.restart.at < DAY;
}

export const waveRunning = () => recent() && (view.restart.done_at === null || view.restart.done_at === undefined);

export function restartSummary() {
  const back = count('back') + count('continuing');
  const waiting = count('pending') + count('ending') + count('resuming');
  const failed = count('failed');
  return waveRunning() ? translate('{back} back, {waiting} waiting for their turn, {failed} not back.', { back, waiting, failed })
    : translate('{back} back, {failed} not back.', { back, failed });
}

export function restartFocusKey() {
  if (waveRunning()) return count('pending') > 0 ? 'restart-cancel' : 'restart-heading';
  return 'sessions-restart';
}

// ---- reading

export function readSessionsPage() {
  if (view.reading) {
    view.again = true;
    return view.reading;
  }
  view.reading = (async () => {
    do {
      view.again = false;
      const stamp = guard.stamp();
      const [rows, restart] = await Promise.allSettled([commandBridge.sessionRows(), commandBridge.sessionsRestartStatus()]);
      if (rows.status === 'fulfilled') {
        if (guard.accepts(stamp)) {
          view.rows = rows.value;
          view.rowsFailed = false;
        }
      } else {
        view.rowsFailed = true;
      }
      if (restart.status === 'fulfilled') {
        if (guard.accepts(stamp)) view.restart = restart.value || null;
      } else if (guard.accepts(stamp) && wordFailure(restart.reason, 'read') === NO_WAVE) {
        view.restart = null;
      }
    } while (view.again && sessionsOpen());
  })();
  const reading = view.reading;
  return reading.finally(() => {
    view.reading = null;
    scheduleRestartPoll();
    announceRestartProgress();
    renderQuietly();
  });
}

export function scheduleRestartPoll() {
  if (pollTimer !== null) clearTimeout(pollTimer);
  pollTimer = null;
  if (!sessionsOpen() || !visible() || !waveRunning()) return;
  pollTimer = setTimeout(() => {
    pollTimer = null;
    if (sessionsOpen() && visible()) readSessionsPage();
  }, POLL_MS);
}

function announceRestartProgress() {
  const text = recent() && sessionsOpen() ? restartSummary() : '';
  if (text && lastAnnounced && text !== lastAnnounced && Date.now() >= quietUntil) announce(text);
  lastAnnounced = text;
}

async function rereadAfterRestartAction() {
  quietUntil = Date.now() + QUIET_MS;
  await readSessionsPage();
  focusKey(restartFocusKey());
}

// ---- rows and panels

function endSessionDialog(row, machine) {
  const where = machine ? translate('on {machine}', { machine }) : translate('on this computer');
  const handle = openDialog(translate('End this session?'),
    translate('The session in {folder} {where} stops now, with whatever it was doing. Its transcript stays, so it can be continued later.',
      { folder: folderName(row.folder), where }), restartFocusKey());
  handle.actions.append(el('button', { type: 'submit', className: 'button danger' }, translate('End session')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    await runDialogAction(handle, () => commandBridge.sessionEnd(row.launch_id, machine || null), 'The session ended.');
    readSessionsPage();
  });
  handle.actions.querySelector('button').focus();
}

function sessionRow(row, machine, now) {
  const folder = folderName(row.folder);
  const name = [clientName(row.agent), row.account].filter(Boolean).join(' · ');
  const item = el('li', { className: 'session-row' },
    el('div', { className: 'event-title' }, el('strong', { className: 'session-name' }, name),
      makeElement('span', 'session-state is-' + rowTone(row.why), rowWhy(row, now))));
  if (row.folder) item.append(el('div', { className: 'account-meta session-folder', title: row.folder }, lastSegment(row.folder)));
  const id = String(row.id || '');
  const meta = [];
  if (!id.startsWith('stop:') && !id.startsWith('closed:')) meta.push(surfaceName(row.origin ?? null));
  if (row.pool) meta.push(groupPhrase(row.pool, state.snapshot && state.snapshot.projects));
  if (typeof row.since === 'number') meta.push(shortDateTime(row.since));
  if (meta.length) item.append(makeElement('div', 'form-note', meta.join(' · ')));

  const grants = rowButtons(row, machine);
  const key = 'session-' + id;
  const target = machine || null;
  const button = (label, aria, suffix, className, action) => {
    const made = makeButton(translate(label), action, className, key + suffix);
    made.setAttribute('aria-label', translate(aria, { folder }));
    return made;
  };
  const thenRead = (promise) => promise.finally(() => readSessionsPage());
  const buttons = [];
  if (grants.closeCopy) {
    buttons.push(button('Close this copy', 'Close this copy: the session in {folder}', '-close', 'button', () => thenRead(runChange(
      () => commandBridge.sessionCloseCopy(row.session_id, row.pid ?? null), 'Closed the quiet copy. The other one keeps working.', restartFocusKey()))));
  }
  if (grants.attach) {
    buttons.push(button('Open here', 'Open here: the session in {folder}', '-attach', 'button', () => runChange(
      () => commandBridge.sessionAttach(row.launch_id, target), 'Opened in a Terminal window. Closing that window leaves the session running.', key + '-attach')));
  }
  if (grants.continue) {
    buttons.push(button('Continue', 'Continue the session in {folder}', '-continue', 'button primary', () => thenRead(runChange(
      () => commandBridge.sessionContinue(row.session_id), 'Continued in a Terminal window as the same session, with its history.', restartFocusKey()))));
  }
  if (grants.open) {
    buttons.push(button('Open', 'Open the session in {folder} in Orvane', '-open', 'button', () => runChange(
      () => commandBridge.orvaneLink('open', { session: row.session_id }), 'Opened in Orvane.', key + '-open')));
  }
  if (grants.terminal) {
    buttons.push(button('Open terminal', 'Open a terminal in {folder}', '-terminal', 'button', () => runChange(
      () => commandBridge.sessionTerminal(row.folder, target), translate('Opened a terminal in {folder}.', { folder }), key + '-terminal')));
  }
  if (grants.orvane) {
    buttons.push(button('Open in Orvane', 'Continue the session in {folder} in Orvane', '-orvane', 'button', () => runChange(
      () => commandBridge.orvaneLink('continue', { session: row.session_id }), 'Orvane asks whether to continue the session there.', key + '-orvane')));
  }
  if (grants.end) {
    buttons.push(button('End…', 'End the session in {folder}', '-end', 'button danger-text', () => endSessionDialog(row, machine)));
  }
  if (buttons.length) item.append(el('div', { className: 'row-actions' }, buttons));
  return item;
}

const headingId = (machine) => 'machine-' + String(machine || 'here').replace(/[^A-Za-z0-9_-]/g, '-');

function machinePanel(title, machine, status, rows, degraded, askedAt) {
  const id = headingId(machine);
  const panel = el('section', { className: 'about-panel session-machine', 'aria-labelledby': id }, el('h2', { id }, title));
  if (status !== 'read') {
    panel.append(makeElement('p', status === 'no_lanternwick' ? 'form-note' : 'usage-error', machineRowsStatus(status) || ''));
    if (typeof askedAt === 'number') panel.append(makeElement('p', 'form-note', translate('Asked {date}.', { date: shortDateTime(askedAt) })));
    return panel;
  }
  const degradedText = rowsDegradedText(degraded);
  if (degradedText) panel.append(makeElement('p', 'form-note', degradedText));
  if (rows.length === 0) {
    panel.append(makeElement('p', 'form-note', translate('No session runs or waits here, and none ended in the last day.')));
    return panel;
  }
  const now = nowSeconds();
  for (const [group] of ROW_GROUPS) {
    const mine = rows.filter((row) => row.group === group);
    if (mine.length === 0) continue;
    panel.append(fold({
      key: 'sessions-' + (machine || 'here') + '-' + group, title: rowGroupTitle(group), level: 'h3',
      className: 'session-group is-' + group, stateText: pluralText(mine.length, ['{n} session', '{n} sessions']), open: group !== 'ended',
      body: () => el('ul', { className: 'session-list' }, mine.map((row) => sessionRow(row, machine, now))),
    }));
  }
  return panel;
}

function restartPanel() {
  if (!recent()) return null;
  const wave = view.restart;
  const running = waveRunning();
  const failed = count('failed');
  const panel = el('section', { className: 'about-panel session-restart', 'aria-labelledby': 'restart-heading' },
    el('h2', { id: 'restart-heading', tabindex: '-1', 'data-focus': 'restart-heading' }, translate(running ? 'Restart in progress' : 'Last restart')),
    makeElement('p', failed > 0 ? 'usage-error' : 'form-note', restartSummary()));
  const sessions = list(wave.sessions);
  const here = new Set(list(view.rows && view.rows.here && view.rows.here.rows)
    .filter((row) => row.pid !== null && row.pid !== undefined).map((row) => row.session_id));
  if (sessions.length) {
    panel.append(fold({
      key: 'restart-sessions', title: translate('Sessions in this restart'), level: 'h3', open: running || failed > 0,
      stateText: pluralText(sessions.length, ['{n} session', '{n} sessions']),
      body: () => el('ul', { className: 'session-list' }, sessions.map((session) => {
        const item = el('li', { className: 'session-row' }, el('div', { className: 'event-title' },
          el('strong', { title: session.folder || '' }, lastSegment(session.folder) || translate('Unknown folder')),
          makeElement('span', 'session-state is-' + waveTone(session.state), waveStateText(session.state, session.reason))));
        if (session.caller) item.append(makeElement('p', 'form-note', translate('The session that started this restart; it restarts last.')));
        if (session.state === 'failed' && session.session_id && session.reason !== 'cannot_resume' && !here.has(session.session_id)) {
          const button = makeButton(translate('Continue'), async () => {
            await runChange(() => commandBridge.sessionContinue(session.session_id),
              'Continued in a Terminal window as the same session, with its history.', restartFocusKey());
            rereadAfterRestartAction();
          }, 'button primary', 'restart-continue-' + session.session_id);
          button.setAttribute('aria-label', translate('Continue the session in {folder}', { folder: folderName(session.folder) }));
          item.append(el('div', { className: 'row-actions' }, button));
        }
        return item;
      })),
    }));
  }
  if (running && count('pending') > 0) {
    panel.append(el('div', { className: 'row-actions' }, makeButton(translate('Cancel the restart'), async () => {
      await runChange(() => commandBridge.sessionsRestartCancel(wave.wave),
        'Restart cancelled. Sessions still waiting for their turn are left as they are.', restartFocusKey());
      rereadAfterRestartAction();
    }, 'button', 'restart-cancel')));
  } else if (running) {
    panel.append(makeElement('p', 'form-note', translate('The remaining sessions are finishing their restart.')));
  }
  return panel;
}

function machineTitle(name) {
  const machines = list(state.snapshot && state.snapshot.machines);
  const found = machines.find((machine) => machine.name === name || list(machine.aliases).includes(name));
  return found ? machineLabel(found, machines) : name;
}

export function renderSessionsView() {
  if (!view.rows) {
    if (view.rowsFailed) {
      const failed = emptyState(translate('Unable to load sessions'), translate('The sessions could not be read.'), 'error-state');
      failed.append(makeButton(translate('Retry'), () => readSessionsPage(), 'button primary', 'sessions-retry'));
      return failed;
    }
    const loading = emptyState(translate('Loading sessions'), translate('Asking this computer and your other machines…'));
    loading.setAttribute('role', 'status');
    return loading;
  }
  const parts = [];
  if (view.rowsFailed) {
    parts.push(el('div', { className: 'notice error stale-list', role: 'status' },
      makeElement('span', '', translate('The list may be out of date: the last read failed.')),
      makeButton(translate('Retry'), () => readSessionsPage(), 'text-button', 'sessions-retry')));
  }
  parts.push(restartPanel());
  const here = view.rows.here || {};
  parts.push(machinePanel(translate('This computer'), null, 'read', list(here.rows), here.degraded, null));
  for (const machine of list(view.rows.machines)) {
    parts.push(machinePanel(machineTitle(machine.machine), machine.machine, machine.status, list(machine.rows), null, machine.read_at));
  }
  return parts;
}

// ---- the header's actions

export function sessionsHeaderActions() {
  const actions = [makeButton(translate('New session…'), openNewSessionDialog, 'button primary', 'sessions-new')];
  if (view.rows) {
    const restart = makeButton(translate('Restart all sessions…'), () => openRestartDialog(), 'button', 'sessions-restart');
    if (waveRunning()) {
      restart.disabled = true;
      restart.setAttribute('aria-describedby', 'restart-heading');
      restart.title = translate(count('pending') > 0 ? 'A restart is running. Cancel it or wait for it to finish.' : 'A restart is running. Wait for it to finish.');
    }
    actions.push(restart);
  }
  return actions;
}

// ---- the restart dialog

function closeOnly(handle) {
  const cancel = handle.actions.querySelector('button');
  cancel.textContent = translate('Close');
  cancel.focus();
}

export async function openRestartDialog(note = '') {
  const handle = openDialog(translate('Restart every running session?'), translate('Loading the restart plan…'), 'sessions-restart');
  const description = handle.form.querySelector('.dialog-header p');
  if (note) handle.body.append(formNote(translate(note)));
  let plan;
  try {
    plan = await commandBridge.sessionsRestartPlan();
  } catch (failure) {
    const worded = wordFailure(failure, 'read');
    if (worded === NO_RESTARTS) {
      description.textContent = translate(worded);
      closeOnly(handle);
      return;
    }
    description.textContent = translate('The restart plan could not be read.');
    const retry = el('button', { type: 'button', className: 'button primary' }, translate('Retry'));
    retry.addEventListener('click', () => {
      handle.close();
      openRestartDialog();
    });
    handle.actions.append(retry);
    retry.focus();
    return;
  }
  const restart = list(plan && plan.restart);
  const n = restart.length;
  description.textContent = n === 0 ? translate('No running session can be restarted now.') : pluralText(n, [
    'This session restarts at the end of its current turn, so it loads new skills, plugins and hooks, and comes back as the same session, with its history.',
    '{n} sessions restart at the end of their current turn, so they load new skills, plugins and hooks, and come back as the same sessions, with their history.']);
  const entry = (folder, note2) => el('li', { className: 'session-row' },
    el('div', { className: 'event-title' }, el('strong', { title: folder || '' }, lastSegment(folder))), note2);
  if (n > 0) {
    handle.body.append(el('ul', { className: 'session-list' }, restart.map((session) => entry(session.folder,
      makeElement('span', 'session-state', translate(session.how === 'in_place' ? 'restarts in its own window' : 'comes back in a new Terminal window'))))));
  }
  const skipped = list(plan && plan.skipped);
  if (skipped.length) {
    handle.body.append(el('h3', {}, translate('Left as they are')),
      el('ul', { className: 'session-list' }, skipped.map((session) => entry(session.folder, makeElement('p', 'form-note', skipReasonText(session.reason))))));
  }
  if (n === 0) {
    closeOnly(handle);
    return;
  }
  handle.actions.append(makeSubmit(pluralText(n, ['Restart {n} session', 'Restart {n} sessions'])));
  handle.actions.querySelector('button').focus();
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    handle.error.textContent = '';
    handle.setBusy(true);
    guard.begin();
    let started = false;
    try {
      await commandBridge.sessionsRestartApply(plan.digest, RESTART_REASON);
      started = true;
      handle.setBusy(false);
      handle.close();
      showNotice('The restart started. Each session restarts when its current turn ends.');
      render();
    } catch (failure) {
      handle.setBusy(false);
      const worded = wordFailure(failure, 'change');
      if (worded === PLAN_CHANGED) {
        handle.close();
        openRestartDialog('The sessions changed since the last plan, so this is a new one.');
      } else {
        handle.error.textContent = translate(worded);
        handle.error.tabIndex = -1;
        handle.error.focus();
      }
    } finally {
      guard.end();
    }
    if (started) {
      await readSessionsPage();
      focusKey(restartFocusKey());
    }
  });
}

// ---- the new-session dialog

function groupFolders() {
  const folders = [...new Set(list(state.snapshot && state.snapshot.projects).flatMap((project) => list(project.folders)))];
  return folders.sort((a, b) => lastSegment(a).localeCompare(lastSegment(b)));
}

export function openNewSessionDialog() {
  const folders = groupFolders();
  const handle = openDialog(translate('New session'), folders.length
    ? translate('Orvane opens its launch in the project of this folder, and starts the session when you press Start there.')
    : translate('No group has a folder yet. Add a repository to a group first.'), 'sessions-new');
  if (folders.length === 0) {
    closeOnly(handle);
    return;
  }
  const folder = makeChoice(folders.map((path) => [path, lastSegment(path)]), folders[0]);
  folder.id = 'new-session-folder';
  const agent = makeChoice([['', translate('Orvane chooses')], ['claude-code', 'Claude Code']], '');
  handle.body.append(el('div', { className: 'form-grid' }, labelledField(translate('Folder'), folder), labelledField(translate('Agent'), agent)));
  handle.actions.append(makeSubmit(translate('Open in Orvane')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    handle.error.textContent = '';
    handle.setBusy(true);
    try {
      await commandBridge.orvaneLink('new', { folder: folder.value, runner: agent.value || null });
      handle.setBusy(false);
      handle.close();
      showNotice('Orvane opened the launch. Press Start there.');
      render();
    } catch (failure) {
      handle.setBusy(false);
      handle.error.textContent = translate(wordFailure(failure, 'change'));
      handle.error.tabIndex = -1;
      handle.error.focus();
    }
  });
  folder.focus();
}

if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (!visible() && pollTimer !== null) {
      clearTimeout(pollTimer);
      pollTimer = null;
    }
  });
}
