// The Settings page: one column of folds, one per setting area, each with a short state beside its
// title; and the general sections: running in the background, updates, language and appearance,
// backups with their restore, and usage counts. It also reads the backup list, and tells once per
// backup file that the native side restored one at start.

import { browserStorage } from '../page-mode.js';
import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText, readLanguageChoice, saveLanguageChoice } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { repeatingTimer, shortDateTime } from '../helpers.js';
import { restoreSummary } from '../backups.js';
import { updateButton, updateLine } from '../updates.js';
import { el, makeElement, makeButton, fold, render, renderQuietly, focusKey, announce, showNotice } from '../dom.js';
import { runChange } from '../actions.js';
import { openDialog, runDialogAction, makeSubmit } from '../dialog.js';
import { copyButton } from './copyable.js';
import { installationParagraph, setAnalyticsChoice, usageCountsParagraph } from './tour.js';
import { switchingPanel } from './switching.js';
import { balancingSection, balancingState, refreshBalancing } from './balancing.js';
import {
  bootResumeSection, bootResumeState, codexRouteSection, codexRouteState, dutySection, dutyState, ownSignInSection, ownSignInState,
  sessionLimitSection, sessionLimitState, startSectionReads, terminalsSection, terminalsState,
} from './session-settings.js';

const list = (value) => (Array.isArray(value) ? value : []);
const RESTORED_PREFIX = 'lanternwick.restored.';
const NO_SNAPSHOT = 'Reading account metadata from the native app…';

// Hooks the frame fills in: the appearance in use and its setter live with the theme.
export const settingsHooks = { appearance: () => 'system', setAppearance: () => {} };

const page = { updates: null, updatesFailed: false, backupsFailed: false };
const updateTimer = repeatingTimer(() => readUpdateStatus(), 60000);

const storage = browserStorage;

const onOff = (value) => (value === true ? translate('On') : value === false ? translate('Off') : '');
const desktopTray = () => state.runtime && (state.runtime.platform === 'windows' || state.runtime.platform === 'linux');
const note = (text) => makeElement('p', 'form-note', text);

function checkbox(label, checked, disabled, key, onChange) {
  const input = el('input', { type: 'checkbox', 'data-focus': key });
  input.checked = Boolean(checked);
  input.disabled = Boolean(disabled) || state.busy;
  input.addEventListener('change', () => onChange(input.checked));
  return el('label', { className: 'appearance-option login-option' }, input, ' ', label);
}

// ---- reads

export async function readLoginItem(stamp) {
  try {
    const answer = await commandBridge.loginItem();
    if (guard.accepts(stamp)) {
      state.loginItem = answer;
      state.loginItemFailed = false;
    }
  } catch {
    state.loginItemFailed = true;
  }
  renderQuietly();
}

export async function readUpdateStatus() {
  try {
    page.updates = await commandBridge.updateStatus();
    page.updatesFailed = false;
  } catch {
    page.updatesFailed = true;
  }
  const status = page.updates;
  updateTimer.sync(Boolean(status && status.available && status.enabled && status.state !== 'ready'));
  renderQuietly();
}

export async function readBackups(stamp = null) {
  try {
    const answer = await commandBridge.backups();
    if (stamp === null || guard.accepts(stamp)) {
      state.backups = answer;
      page.backupsFailed = false;
    }
  } catch {
    page.backupsFailed = true;
  }
  const restored = state.backups && state.backups.restored_at_start;
  if (restored && typeof restored.file === 'string') tellRestoredAtStart(restored);
  renderQuietly();
}

function tellRestoredAtStart(restored) {
  const key = RESTORED_PREFIX + restored.file;
  const store = storage();
  let told = false;
  try { told = Boolean(store) && store.getItem(key) !== null; } catch { told = false; }
  try { if (store) store.setItem(key, '1'); } catch { /* told again at the next read */ }
  if (told) return;
  showNotice(translate('Lanternwick found your backup from {date} and restored it: {what}',
    { date: shortDateTime(restored.created_at), what: restoreSummary(restored.restored) }));
  commandBridge.snapshot().then((snapshot) => {
    state.snapshot = snapshot;
    renderQuietly();
  }, () => {});
}

// ---- running in the background

function backgroundSection() {
  const parts = [makeElement('p', '', desktopTray()
    ? translate('Closing the window keeps Lanternwick running, so quota checks, automatic switching, sign-in renewal and backups continue. To stop it, choose Quit Lanternwick from its icon in the notification area.')
    : translate('Closing the window keeps Lanternwick running, so quota checks, automatic switching, sign-in renewal and backups continue. To stop it, choose Quit Lanternwick from its menu-bar icon or the app menu.'))];
  if (state.loginItemFailed) return [...parts, note(translate('The login setting is unavailable. Refresh to retry.'))];
  const item = state.loginItem;
  if (!item) return [...parts, note(translate('Reading the login setting…'))];
  parts.push(checkbox(translate('Open at login, in the background'), item.enabled, !item.available, 'login-item', (on) => runChange(async () => {
    state.loginItem = await commandBridge.setLoginItem(on);
    return state.loginItem;
  }, on ? translate('Lanternwick will open at login, in the background.') : translate('Lanternwick will no longer open at login.'), 'login-item')));
  if (!item.available) parts.push(note(translate('Available in the installed app.')));
  else parts.push(note(desktopTray() ? translate('Starts without a window; open it from its icon in the notification area.') : translate('Starts without a window; open it from the menu-bar icon.')));
  return parts;
}

// ---- updates

export async function checkUpdatesNow() {
  if (page.updates) {
    page.updates = { ...page.updates, state: 'checking' };
    render();
    focusKey('update-check');
  }
  try {
    page.updates = await commandBridge.checkForUpdates();
  } catch (failure) {
    showNotice(wordFailure(failure, 'change'), true);
  }
  await readUpdateStatus();
  if (page.updates) showNotice(updateLine(page.updates, shortDateTime).text, page.updates.state === 'failed');
  renderQuietly();
}

function updatesSection() {
  if (page.updatesFailed) return note(translate('The update setting is unavailable. Refresh to retry.'));
  const status = page.updates;
  if (!status) return note(translate('Reading the update setting…'));
  const parts = [checkbox(translate('Install updates automatically'), status.enabled, !status.available, 'auto-update', (on) => runChange(async () => {
    page.updates = await commandBridge.setAutoUpdate(on);
    await readUpdateStatus();
    return page.updates;
  }, on ? translate('Lanternwick will install new versions on its own.') : translate('Automatic updates are off. Lanternwick tells you when a new version is out.'), 'auto-update'))];
  const line = updateLine(status, shortDateTime);
  parts.push(note(line.text));
  if (line.command) {
    parts.push(el('div', { className: 'deb-commands' },
      el('pre', { tabindex: '0' }, line.command),
      copyButton(line.command, translate('Install the newer .deb'), 'deb-commands-copy')));
  }
  if (line.fingerprint) {
    parts.push(note(translate('It accepts the checksums only when they are signed by the Kestrelmoor Hub release key {fingerprint}.', { fingerprint: line.fingerprint })));
  }
  if (list(line.needs).length > 0) {
    parts.push(note(translate('The command needs curl and gpgv; where one is missing, install it first with sudo apt install curl gpgv.')));
  }
  const button = updateButton(status, line);
  if (button === 'restart') {
    parts.push(makeButton(translate('Restart to update'), () => runChange(async () => {
      page.updates = await commandBridge.restartToUpdate();
      return page.updates;
    }, translate('Restarting Lanternwick with the new version…'), 'update-restart'), 'button', 'update-restart'));
  } else if (button === 'install') {
    parts.push(makeButton(translate('Update'), () => checkUpdatesNow(), 'button primary', 'update-install'));
  } else if (button === 'check') {
    parts.push(makeButton(translate('Check for updates'), () => checkUpdatesNow(), 'button', 'update-check'));
  }
  return parts;
}

// ---- language and appearance

function radioGroup(name, legend, options, chosen, onChoose) {
  const fieldset = el('fieldset', { className: 'appearance-options' }, el('legend', { className: 'sr-only' }, legend));
  for (const [value, label] of options) {
    const input = el('input', { type: 'radio', name, value, 'data-focus': name + '-' + value });
    input.checked = value === chosen;
    input.addEventListener('change', () => { if (input.checked) onChoose(value, label); });
    fieldset.append(el('label', { className: 'appearance-option' }, input, ' ', label));
  }
  return fieldset;
}

function foldPart(heading, id, children) {
  return el('div', { className: 'fold-part', role: 'group', 'aria-labelledby': id },
    el('h3', { className: 'fold-part-heading', id }, heading), children);
}

function languageSection() {
  const options = [['system', translate('Same as system')], ['en', 'English'], ['ru', 'Русский']];
  return foldPart(translate('Language'), 'language-heading', [
    radioGroup('language', translate('Language'), options, readLanguageChoice(storage()), (value) => {
      if (saveLanguageChoice(value, storage())) {
        globalThis.location.reload();
        return;
      }
      showNotice(translate('The language could not be saved on this machine.'), true);
      render();
    }),
    note(translate('Same as system follows the language of your operating system. Changing the language reloads the window.')),
  ]);
}

function appearanceSection() {
  const options = [['system', translate('System')], ['dark', translate('Dark')], ['light', translate('Light')]];
  return foldPart(translate('Appearance'), 'appearance-heading', [
    radioGroup('appearance', translate('Appearance'), options, settingsHooks.appearance(), (value, label) => {
      settingsHooks.setAppearance(value);
      render();
      focusKey('appearance-' + value);
      announce(state.appearanceUnsaved
        ? translate('{theme} appearance applied. It could not be saved and resets when Lanternwick restarts.', { theme: label })
        : translate('{theme} appearance applied.', { theme: label }));
    }),
    note(state.appearanceUnsaved ? translate('This choice could not be saved on this machine. It applies until Lanternwick restarts.')
      : translate('System follows the light or dark setting of your operating system. The choice is saved on this machine.')),
  ]);
}

// ---- backups

// The key note follows where the backup key lives: a file key stays in the data folder.
function backupKeyNote() {
  const platform = state.runtime && state.runtime.platform;
  if (state.runtime && state.runtime.vault === 'file') {
    return translate("The key stays in Lanternwick's data folder. These backups cannot be opened without that folder.");
  }
  if (platform === 'windows') return translate('The key is protected by Windows for your user account. These backups restore after reinstalling Lanternwick on this computer; they cannot be opened on another computer or by another Windows user.');
  if (platform === 'linux') return translate('The key stays in this computer’s Secret Service keyring. These backups restore after reinstalling Lanternwick here; they cannot be opened on another computer or after the keyring is erased.');
  return translate('The key stays in this Mac’s Keychain. These backups restore after reinstalling Lanternwick on this Mac; they cannot be opened on another Mac or after the Keychain is erased.');
}

function openRestoreDialog(backup) {
  const description = pluralText(backup.accounts, [
    'It holds {n} account. Accounts, groups, rules and settings in it come back, including any you removed since; accounts already here stay as they are.',
    'It holds {n} accounts. Accounts, groups, rules and settings in it come back, including any you removed since; accounts already here stay as they are.']);
  const handle = openDialog(translate('Restore the backup from {date}?', { date: shortDateTime(backup.created_at) }), description,
    'restore-' + backup.file);
  handle.actions.append(makeSubmit(translate('Restore')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    runDialogAction(handle, async () => {
      const answer = await commandBridge.restoreBackup(backup.file);
      try { state.backups = await commandBridge.backups(); } catch { /* the old list stays */ }
      state.pendingNotice = restoreSummary(answer);
      return answer;
    }, 'Backup restored.');
  });
  handle.actions.querySelector('button').focus();
}

function backupRow(backup) {
  const row = el('li', { className: 'policy-row' },
    el('div', {}, el('strong', { className: 'block' }, shortDateTime(backup.created_at)),
      makeElement('span', 'usage-caption', pluralText(backup.accounts, ['{n} account', '{n} accounts'])
        + (backup.openable === false ? ' · ' + translate('made on another computer') : ''))));
  if (backup.openable !== false) {
    row.append(makeButton(translate('Restore…'), () => openRestoreDialog(backup), 'text-button', 'restore-' + backup.file));
  }
  return row;
}

function backupsSection() {
  if (page.backupsFailed) return note(translate('Backup status is unavailable. Refresh to retry.'));
  const answer = state.backups;
  if (!answer) return note(translate('Reading backups…'));
  const parts = [makeElement('p', '', answer.enabled
    ? translate('Lanternwick saves an encrypted copy of your accounts after every change and once a day, and keeps the newest ten.')
    : translate('Automatic backups run in the desktop app.'))];
  if (answer.directory) parts.push(el('code', { className: 'address' }, answer.directory));
  parts.push(note(backupKeyNote()));
  if (answer.last_error) {
    parts.push(makeElement('p', 'usage-error', translate('The last automatic backup failed: {error}', { error: translate(wordFailure(answer.last_error)) })));
  }
  const backups = list(answer.backups);
  parts.push(backups.length === 0 ? note(translate('No backups yet.'))
    : el('ul', { className: 'backup-list' }, backups.slice(0, 5).map(backupRow)));
  parts.push(makeButton(translate('Back up now'), () => runChange(async () => {
    await commandBridge.backupNow();
    state.backups = await commandBridge.backups();
    page.backupsFailed = false;
    return state.backups;
  }, translate('Backup saved.'), 'backup-now'), 'button', 'backup-now'));
  return parts;
}

// ---- usage counts

function usageCountsSection() {
  const parts = [makeElement('p', '', usageCountsParagraph())];
  if (state.analyticsFailed) return [...parts, note(translate('The analytics setting is unavailable. Refresh to retry.'))];
  const status = state.analytics;
  if (!status) return [...parts, note(translate('Reading the analytics setting…'))];
  parts.push(checkbox(translate('Share anonymous usage and error counts'), status.enabled, !status.available, 'analytics',
    (on) => setAnalyticsChoice(on, 'analytics')));
  parts.push(note(status.available ? translate('This switch applies to Lanternwick only.') : translate('Only installed release builds send analytics; this build sends nothing.')));
  if (status.available && status.enabled && status.held === 'shared_unreadable') {
    parts.push(note(translate('On, but nothing is sent: the installation file the Kestrelmoor Hub apps share cannot be read.')));
  }
  if (status.available && !status.enabled && status.shared_no) {
    parts.push(note(translate('Off because another Kestrelmoor Hub app on this computer was told no before Lanternwick sent anything. Turn it on here if Lanternwick should share its counts.')));
  }
  if (status.available && status.installation_id) parts.push(makeElement('p', '', installationParagraph()));
  return parts;
}

// ---- the page

function switchingState() {
  if (!state.snapshot) return '';
  const pools = new Set(list(state.snapshot.policies).filter((policy) => policy.enabled).map((policy) => policy.pool));
  return pools.size === 0 ? translate('Off') : pluralText(pools.size, ['On for {n} group', 'On for {n} groups']);
}

function languageState() {
  const choice = readLanguageChoice(storage());
  if (choice === 'en') return 'English';
  if (choice === 'ru') return 'Русский';
  return translate('Same as system');
}

function backupsState() {
  const backups = list(state.backups && state.backups.backups).filter((backup) => typeof backup.created_at === 'number');
  if (backups.length === 0) return '';
  return translate('Newest {date}', { date: shortDateTime(Math.max(...backups.map((backup) => backup.created_at))) });
}

const needsSnapshot = (body) => () => (state.snapshot ? body() : note(translate(NO_SNAPSHOT)));

export const FOLDS = [
  { key: 'switching', title: 'Automatic switching', state: switchingState, body: needsSnapshot(switchingPanel) },
  { key: 'balancing', title: 'Balancing between groups', state: balancingState, body: needsSnapshot(balancingSection) },
  { key: 'session-limit', title: 'Coding sessions', state: sessionLimitState, body: sessionLimitSection },
  { key: 'session-duty', title: 'Session duty officer', state: dutyState, body: dutySection },
  { key: 'boot-resume', title: 'Sessions after a restart', state: bootResumeState, body: bootResumeSection },
  { key: 'own-sign-in', title: 'Your own sign-in', state: ownSignInState, body: ownSignInSection },
  { key: 'codex-route', title: 'Codex in group folders', state: codexRouteState, body: needsSnapshot(codexRouteSection) },
  { key: 'terminals', title: 'Terminals in organization folders', state: terminalsState, body: needsSnapshot(terminalsSection) },
  { key: 'background', title: 'Running in the background', state: () => (state.loginItem && state.loginItem.available ? onOff(state.loginItem.enabled) : ''), body: backgroundSection },
  { key: 'updates', title: 'Updates', state: () => (page.updates ? (page.updates.enabled ? translate('Automatic') : translate('Off')) : ''), body: updatesSection },
  { key: 'language', title: 'Language and appearance', state: languageState, body: () => [languageSection(), appearanceSection()] },
  { key: 'backups', title: 'Backups', state: backupsState, body: backupsSection },
  { key: 'usage-counts', title: 'Usage counts', state: () => onOff(state.analytics && state.analytics.enabled), body: usageCountsSection },
];

export function renderSettingsPage() {
  startSectionReads();
  refreshBalancing();
  return el('div', { className: 'settings-page' }, FOLDS.map((entry) => fold({
    key: entry.key, title: translate(entry.title), stateText: entry.state(),
    body: () => el('div', { className: 'fold-content' }, entry.body()),
  })));
}
