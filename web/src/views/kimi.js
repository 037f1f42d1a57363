// The Kimi Code section of the Accounts view: the accounts the official kimi signs in, each in a
// folder of its own, with their usage windows read from Kimi; adding one through a Terminal
// sign-in, signing one in again (watched for five minutes), launching kimi on one and removing
// one. The Kimi answer lives for the page's life. Page thread only.

import { guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { countdownShort, kimiStatusLine, kimiUsedUpUntil, windowsLine, isPast, LOW_PERCENT } from '../accounts.js';
import { el, makeElement, makeButton, menuButton, render, renderQuietly, showNotice } from '../dom.js';
import { runChange } from '../actions.js';
import { openDialog, runDialogAction, labelledField, fieldGroup, makeInput, makeChoice, makeSubmit, folderField, lastChosenFolder } from '../dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const nowSeconds = () => Date.now() / 1000;
const STALE_AFTER_MS = 5 * 60000;
const POLL_MS = 1500;
const WATCH_MS = 3000;
const WATCH_FOR_MS = 5 * 60000;
const SERVICES = { global: 'kimi.com', 'mainland-cn': 'kimi.moonshot.cn' };

const kimi = { answer: null, error: '', readAt: 0 };
let watch = null;

export const kimiAnswer = () => kimi.answer;

export async function readKimiAccounts(stamp = null) {
  kimi.readAt = Date.now();
  try {
    const answer = await commandBridge.kimiAccounts();
    if (stamp === null || guard.accepts(stamp)) {
      kimi.answer = answer;
      kimi.error = '';
    }
  } catch (failure) {
    kimi.error = wordFailure(failure, 'read');
  }
  renderQuietly();
}

// The 60-second refresh reads Kimi again only when the last read is more than five minutes old.
export function refreshKimiIfStale() {
  if (Date.now() - kimi.readAt > STALE_AFTER_MS) readKimiAccounts();
}

function checkedText(status, now) {
  return translate('checked {time} ago', { time: countdownShort(now + Math.max(0, now - status.checked_at), now) });
}

function kimiUsageLine(status, now) {
  if (status && status.error) return makeElement('div', status.signed_in ? 'usage-sub is-stale' : 'usage-error', translate(status.error));
  let text = windowsLine(status && status.windows, now) || translate('Usage unknown');
  if (status && typeof status.checked_at === 'number') text += ' · ' + checkedText(status, now);
  return makeElement('div', 'usage-sub', text);
}

function rowState(status, until) {
  if (!status || !status.signed_in) return 'sign_in';
  if (until !== null) return 'blocked';
  return status.error ? 'stale' : 'available';
}

function kimiRow({ account, status }) {
  const now = nowSeconds();
  const signedIn = Boolean(status && status.signed_in);
  const until = signedIn ? kimiUsedUpUntil(status.windows, now) : null;
  const display = rowState(status, until);
  const row = el('article', { className: 'account-row kimi-account' + (signedIn ? '' : ' is-disabled'), role: 'listitem',
    'aria-label': translate('{label}, Kimi Code', { label: account.label }), 'data-state': display });
  row.append(el('span', { className: 'provider-icon kimi', 'aria-hidden': 'true' }, 'K'));
  const badges = [];
  if (!signedIn) badges.push(makeElement('span', 'badge danger-badge', translate('Sign in again')));
  else if (until !== null) {
    badges.push(makeElement('span', 'badge danger-badge', until > now
      ? translate('Limit reached · resets in {time}', { time: countdownShort(until, now) }) : translate('Limit reached')));
  }
  const sub = [account.tier, SERVICES[account.region === 'global' ? 'global' : 'mainland-cn']].filter(Boolean).join(' · ');
  row.append(el('div', { className: 'row-name' },
    el('div', { className: 'row-title' }, el('strong', { title: account.label }, account.label), badges),
    el('div', { className: 'row-sub' }, sub)));

  const cell = makeElement('div', 'usage-cell kimi-usage');
  const texts = status && !status.error ? windowsLine(status.windows, now).split(' · ').filter(Boolean) : [];
  if (texts.length) {
    const live = list(status.windows).filter((window) => window.resets_at == null || !isPast(window.resets_at, now)).map((window) => Number(window.used_percent));
    if (live.length) {
      const highest = Math.max(...live);
      const tone = display === 'blocked' ? 'blocked' : highest >= LOW_PERCENT ? 'low' : 'available';
      cell.append(el('div', { className: 'usage-line' }, el('meter', { className: 'usage-meter is-' + tone, min: 0, max: 100, value: Math.min(100, Math.max(0, highest)) }),
        el('strong', { className: 'usage-pct' }, Math.round(highest) + '%')));
    }
    for (const text of texts) cell.append(el('div', { className: 'usage-sub', title: text }, text));
    if (typeof status.checked_at === 'number') cell.append(makeElement('div', 'usage-sub', checkedText(status, now)));
  } else {
    cell.append(kimiUsageLine(status, now));
  }
  row.append(cell);
  const key = 'kimi-primary-' + account.id;
  row.append(el('div', { className: 'row-primary' }, signedIn
    ? makeButton(translate('Launch…'), () => openKimiLaunchDialog(account.id, account.label), 'button row-button', key)
    : makeButton(translate('Sign in again'), () => signInAgain(account, status), 'button row-button', key)));
  const items = [];
  if (signedIn) items.push({ label: translate('Sign in again'), action: () => signInAgain(account, status) });
  items.push({ label: translate('Remove…'), className: 'danger', action: () => openKimiRemoveDialog(account.id, account.label) });
  row.append(menuButton('kimi-' + account.id, translate('More actions for {label}', { label: account.label }), items));
  return row;
}

export function kimiSection(level = 'h2') {
  const answer = kimi.answer;
  const heading = el('div', { className: 'group-heading' }, el(level, { id: 'kimi-heading' }, 'Kimi Code'));
  const section = el('section', { className: 'account-group', 'aria-labelledby': 'kimi-heading' }, heading);
  if (!answer) {
    if (kimi.error) {
      section.append(makeElement('p', 'usage-error', translate(kimi.error)),
        makeButton(translate('Retry'), () => readKimiAccounts(), 'text-button', 'kimi-retry'));
    } else {
      section.append(makeElement('p', 'surface-note', translate('Reading Kimi Code accounts…')));
    }
    return section;
  }
  const entries = list(answer.accounts).filter((entry) => entry && entry.account);
  heading.append(makeElement('span', 'count', pluralText(entries.length, ['{n} account', '{n} accounts'])));
  if (kimi.error) section.append(makeElement('p', 'usage-error', translate('Kimi Code could not be refreshed: {error}', { error: translate(kimi.error) })));
  const current = answer.current;
  const now = nowSeconds();
  if (current && current.signed_in && !current.error) {
    const name = [current.nickname, current.tier].filter(Boolean).join(' · ') || translate('signed in');
    section.append(el('div', { className: 'kimi-current' }, makeElement('p', '', translate('Ordinary kimi: {name}', { name })), kimiUsageLine(current, now)));
  } else if (current) {
    section.append(makeElement('p', current.signed_in ? 'usage-sub is-stale' : 'usage-error', translate('Ordinary kimi: ') + kimiStatusLine(current)));
  } else {
    section.append(makeElement('p', 'surface-note', answer.installed ? translate('Ordinary kimi: not signed in.')
      : translate('Kimi Code is not installed. Install it from kimi.com/code, then add an account.')));
  }
  if (entries.length) section.append(el('div', { className: 'account-list', role: 'list' }, entries.map(kimiRow)));
  const actions = makeElement('div', 'row-actions');
  if (answer.installed) actions.append(makeButton(translate('Add Kimi Code account'), openKimiAddDialog, 'button row-button', 'kimi-add'));
  actions.append(makeButton(translate('Refresh'), () => {
    kimi.answer = null;
    render();
    readKimiAccounts();
  }, 'button row-button quiet', 'kimi-refresh'));
  section.append(actions, makeElement('p', 'surface-note', translate('Each Kimi Code account signs in with the official kimi in its own folder and stays there; Lanternwick never copies or renews its login. Usage comes from Kimi at each refresh.')));
  return section;
}

// ---- flows

function stopWatch() {
  if (watch) clearInterval(watch);
  watch = null;
}

function watchKimiSignIn(id, label) {
  stopWatch();
  const deadline = Date.now() + WATCH_FOR_MS;
  watch = setInterval(async () => {
    if (Date.now() > deadline) { stopWatch(); return; }
    try {
      const answer = await commandBridge.kimiAccounts();
      const entry = list(answer && answer.accounts).find((item) => item.account && item.account.id === id);
      if (!entry || (entry.status && entry.status.signed_in && !entry.status.error)) {
        stopWatch();
        kimi.answer = answer;
        kimi.readAt = Date.now();
        if (entry) showNotice(translate('{label} is signed in again.', { label }));
        renderQuietly();
      }
    } catch { /* the next tick asks again */ }
  }, WATCH_MS);
}

function signInAgain(account, status) {
  const watched = !status || !status.signed_in || Boolean(status.error);
  return runChange(async () => {
    const answer = await commandBridge.kimiSignInAgain(account.id);
    if (watched) watchKimiSignIn(account.id, account.label);
    return answer;
  }, () => (watched ? translate('Sign in to {label} in Terminal. The row updates when you finish.', { label: account.label })
    : translate('Sign in to {label} in Terminal, then refresh.', { label: account.label })), 'kimi-primary-' + account.id, null, 'sign_in');
}

export function openKimiAddDialog() {
  const handle = openDialog(translate('Add a Kimi Code account'),
    translate('Terminal opens the official kimi login: confirm the code in your browser, signed in to the account to add. Lanternwick saves it when Terminal says you are logged in.'),
    'kimi-add');
  const label = makeInput('', 'text');
  label.required = false;
  label.placeholder = translate("Kimi's nickname for the account");
  const region = makeChoice([['mainland-cn', SERVICES['mainland-cn'] + ' ' + translate('(mainland China)')], ['global', SERVICES.global + ' ' + translate('(global)')]], 'mainland-cn');
  handle.body.append(el('div', { className: 'form-grid' }, labelledField(translate('Label'), label, translate('Optional.')),
    labelledField(translate('Service'), region, translate('Where the membership was bought.'))));
  const waiting = makeElement('p', 'form-note', '');
  handle.body.append(waiting);
  const submit = makeSubmit(translate('Open sign-in'));
  handle.actions.append(submit);
  const flow = { id: null, finishing: false, complete: false };
  const lock = (on) => { submit.disabled = on; submit.dataset.locked = String(on); };

  async function finish() {
    flow.finishing = true;
    await runDialogAction(handle, async () => {
      const answer = await commandBridge.kimiLoginFinish(flow.id);
      flow.id = null;
      await readKimiAccounts();
      return answer;
    }, 'Kimi Code account saved.');
    if (handle.dialog.open) {
      flow.finishing = false;
      lock(false);
      submit.textContent = translate('Save the account');
    }
  }
  const timer = setInterval(async () => {
    if (!flow.id || flow.finishing || flow.complete) return;
    try {
      const answer = await commandBridge.kimiLoginStatus(flow.id);
      if (answer && answer.state === 'ended') {
        flow.id = null;
        waiting.textContent = '';
        lock(false);
        handle.error.textContent = translate('This Kimi Code sign-in is no longer waiting. Start it again.');
      } else if (answer && answer.state === 'complete') {
        flow.complete = true;
        clearInterval(timer);
        finish();
      }
    } catch { /* the next tick asks again */ }
  }, POLL_MS);
  handle.dialog.addEventListener('close', () => clearInterval(timer));
  handle.beforeCancel(async () => {
    flow.finishing = true;
    if (flow.id) {
      try {
        await commandBridge.kimiLoginCancel(flow.id);
      } catch (failure) {
        flow.finishing = false;
        throw failure;
      }
    }
    clearInterval(timer);
  });
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    if (flow.complete && flow.id && !flow.finishing) { finish(); return; }
    if (flow.id) return;
    handle.error.textContent = '';
    handle.setBusy(true);
    try {
      const answer = await commandBridge.kimiLoginBegin(label.value.trim(), region.value);
      flow.id = answer && answer.login_id;
      handle.setBusy(false);
      lock(true);
      waiting.textContent = translate('Waiting for the sign-in in Terminal…');
    } catch (failure) {
      handle.setBusy(false);
      handle.error.textContent = translate(wordFailure(failure, 'sign_in'));
    }
  });
  label.focus();
  return handle;
}

export function openKimiLaunchDialog(id, label) {
  const handle = openDialog(translate('Launch {label}', { label }),
    translate('Starts the official kimi on this account in Terminal, in the folder you choose. Kimi Code always runs in this account’s own folder.'),
    'kimi-primary-' + id);
  const folder = folderField(handle, lastChosenFolder(), 'kimi-folder-' + id);
  handle.body.append(fieldGroup(translate('Folder'), folder.node));
  handle.actions.append(makeSubmit(translate('Launch')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const chosen = folder.require();
    if (!chosen) return;
    runDialogAction(handle, () => commandBridge.kimiLaunch(id, chosen), () => translate('Terminal launch requested for {agent}.', { agent: label }), 'launch');
  });
  folder.focus();
  return handle;
}

export function openKimiRemoveDialog(id, label) {
  const handle = openDialog(translate('Remove {label}?', { label }),
    translate('Lanternwick forgets the account and deletes its login folder. The Kimi membership itself is not touched; sign in again to add it back.'),
    'menu-kimi-' + id);
  handle.actions.append(el('button', { type: 'submit', className: 'button danger' }, translate('Remove account')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    runDialogAction(handle, async () => {
      const answer = await commandBridge.kimiRemove(id);
      await readKimiAccounts();
      return answer;
    }, 'Kimi Code account removed.');
  });
  handle.actions.querySelector('button').focus();
  return handle;
}
