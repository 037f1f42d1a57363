// Every way an account enters the window besides the sign-in itself: the "+ Add account" menu, the
// import of Claude Swap's accounts, the dialog that adds an API key or token, the receipt of a
// hand-over file, the group field the dialogs share, and the empty state with its restore. Runs on
// the page's one thread; secrets typed here never outlive the command that carries them.

import { state, guard } from '../state.js';
import { commandBridge, demoMode } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { GROUP_ID_PATTERN, displayGroupName, groupChoices } from '../accounts.js';
import { restoreSummary, offeredBackup } from '../backups.js';
import { providerName, shortDateTime } from '../helpers.js';
import { el, makeElement, makeButton, menuButton, render, focusKey, showNotice } from '../dom.js';
import { readAfterChange, applyAfterChange, runChange } from '../actions.js';
import { openDialog, runDialogAction, labelledField, makeInput, makeChoice, makeSubmit, formNote } from '../dialog.js';
import { SIGN_IN_HELD, heldSignIn, holdSignIn, startSignIn } from './sign-in.js';
import { emptyLead, setupPanelLeads } from './org-setup.js';
import { openSeatDialog } from './seat-dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const NEW_GROUP = '__new';
const IMPORT_LIST_FAILED = 'Import completed, but accounts could not be refreshed. Refresh to load the imported accounts.';

export function addAccountMenu(buttonClass) {
  return menuButton('add', translate('Add account'), [
    { label: translate('Sign in to another Claude account'), action: () => startSignIn('claude') },
    { label: translate('Sign in to another Codex account'), action: () => startSignIn('codex') },
    { label: translate('Import from Claude Swap'), action: importClaudeSwapAccounts },
    { label: translate('Add an API key or token…'), action: openAddKeyDialog },
    { label: translate('Receive a hand-over…'), action: receiveHandoverFlow },
  ], buttonClass, translate('+ Add account'));
}

// ---- import from Claude Swap

function importNotice(answer) {
  const imported = list(answer && answer.imported).length;
  const skipped = Number(answer && answer.skipped) || 0;
  const failed = Number(answer && answer.failed) || 0;
  const parts = [pluralText(imported, ['{n} Claude Swap account imported or updated in the default group',
    '{n} Claude Swap accounts imported or updated in the default group'])];
  if (skipped > 0) parts.push(translate('{n} skipped', { n: skipped }));
  if (failed > 0) parts.push(translate('{n} could not be read; check them in Claude Swap and import again', { n: failed }));
  if (answer && answer.claude_swap_running) {
    parts.push(translate('Claude Swap is still running, so it keeps renewing those accounts and Lanternwick follows its newest sign-ins'));
  }
  return { text: parts.join(' · ') + '.', failed: failed > 0 };
}

export async function importClaudeSwapAccounts() {
  state.busy = true;
  state.notice = '';
  guard.begin();
  render();
  try {
    const answer = await commandBridge.importClaudeSwap('default');
    applyAfterChange(await readAfterChange());
    try {
      state.snapshot = await commandBridge.snapshot();
      state.loadError = '';
    } catch {
      state.loadError = IMPORT_LIST_FAILED;
    }
    const notice = importNotice(answer);
    showNotice(notice.text, notice.failed);
  } catch (failure) {
    showNotice(wordFailure(failure, 'change'), true);
  } finally {
    guard.end();
    state.busy = false;
    render();
    focusKey('menu-add');
  }
}

// ---- the group field

export function groupField(pool, locked = false) {
  const snapshot = state.snapshot || {};
  const options = groupChoices(snapshot.accounts, snapshot.projects, pool)
    .map((choice) => [choice.pool, choice.group || choice.pool === 'default' ? choice.name : translate('Group {id} · no folders', { id: choice.pool })]);
  if (!locked) options.push([NEW_GROUP, translate('New id…')]);
  const select = makeChoice(options, pool);
  const input = makeInput('', 'text');
  input.maxLength = 32;
  input.pattern = GROUP_ID_PATTERN;
  input.placeholder = translate('e.g. client-a');
  input.title = translate('Use lowercase letters, numbers, hyphens, or underscores.');
  const newId = labelledField(translate('Group id'), input,
    translate('Accounts in one group switch among themselves. Use an existing group id, or a new one to start a group: lowercase letters, numbers, hyphens or underscores.'));
  const hooks = [];
  function follow(focus) {
    const fresh = select.value === NEW_GROUP;
    newId.hidden = !fresh;
    input.required = fresh;
    input.disabled = !fresh;
    input.dataset.locked = String(!fresh);
    if (!fresh) input.value = '';
    else if (focus) input.focus();
  }
  select.addEventListener('change', () => {
    follow(true);
    for (const hook of hooks) hook();
  });
  if (locked) {
    select.disabled = true;
    select.dataset.locked = 'true';
  }
  follow(false);
  const node = el('div', { className: 'group-field' },
    labelledField(translate('Group'), select, translate('The default group works in every folder outside other groups.')), newId);
  return {
    node,
    select,
    value: () => (select.value === NEW_GROUP ? input.value.trim() : select.value),
    onChange: (hook) => hooks.push(hook),
  };
}

// ---- adding an API key or token

const PROVIDERS = [['claude', 'Claude Code'], ['codex', 'Codex CLI']];
const KINDS = [['api_key', 'API key'], ['setup_token', 'Claude setup token'], ['oauth', 'OAuth JSON']];

function credentialControl(kind) {
  if (kind === 'oauth') {
    const area = el('textarea', { rows: 5, required: true, spellcheck: 'false', autocomplete: 'off', placeholder: translate('Paste credential JSON') });
    return { control: area, label: translate('OAuth credential JSON') };
  }
  const input = makeInput('', 'password');
  input.autocomplete = 'new-password';
  input.placeholder = translate('Enter credential');
  return { control: input, label: translate('Credential') };
}

function keyAddedText(provider, kind) {
  if (provider !== 'claude' || kind !== 'api_key') return translate('Account added. Select it when you are ready.');
  const tokens = list(state.snapshot && state.snapshot.projects).find((project) => project.tokens);
  const name = tokens ? displayGroupName(tokens) : translate('Pay-per-token keys');
  return tokens && !tokens.off ? translate('Added to {name}.', { name })
    : translate('Added to {name}. Turn it on there with a daily ceiling.', { name });
}

export function openAddKeyDialog() {
  const handle = openDialog(translate('Add an API key or token'),
    translate('For accounts without an official sign-in. To add a Claude Code or Codex login, use + Add account → Sign in, or add the account the CLI already uses.'),
    'menu-add');
  const provider = makeChoice(PROVIDERS.map(([value, name]) => [value, translate(name)]), 'claude');
  const kind = makeChoice(KINDS.map(([value, name]) => [value, translate(name)]), 'api_key');
  const label = makeInput('', 'text');
  label.maxLength = 80;
  label.placeholder = translate('e.g. Studio');
  const group = groupField('default');
  const credentialSlot = makeElement('div', 'credential-slot');
  let credential = null;

  function drawCredential() {
    if (credential) credential.control.value = '';
    const setupToken = kind.querySelector('option[value="setup_token"]');
    setupToken.disabled = provider.value !== 'claude';
    if (provider.value !== 'claude' && kind.value === 'setup_token') kind.value = 'api_key';
    credential = credentialControl(kind.value);
    const notes = [];
    if (kind.value === 'oauth') notes.push(formNote(translate('Imported OAuth is a snapshot. Sign in again when it expires. Imported identity is not independently verified.')));
    if (provider.value === 'claude' && kind.value === 'api_key') {
      notes.push(formNote(translate('A Claude API key always goes to the pay-per-token group, which starts off. Turn it on there with a daily ceiling.')));
    }
    credentialSlot.replaceChildren(labelledField(credential.label, credential.control, demoMode
      ? translate('Use synthetic input only. Nothing is stored after reload.')
      : translate('Sent only to native credential storage. Cleared on submit or cancel.')), ...notes);
  }
  provider.addEventListener('change', drawCredential);
  kind.addEventListener('change', drawCredential);
  label.addEventListener('input', () => label.setCustomValidity(''));
  drawCredential();

  handle.body.append(el('div', { className: 'form-grid' },
    labelledField(translate('Provider'), provider), labelledField(translate('Credential type'), kind),
    labelledField(translate('Account label'), label), group.node), credentialSlot);
  handle.actions.append(makeSubmit(translate('Add account')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    if (label.value.trim() === '') {
      label.setCustomValidity(translate('Enter an account label.'));
      label.reportValidity();
      return;
    }
    const secret = credential.control.value;
    credential.control.value = '';
    const chosen = { provider: provider.value, kind: kind.value };
    runDialogAction(handle, () => commandBridge.add({
      provider: chosen.provider, label: label.value.trim(), pool: group.value(), kind: chosen.kind, secret,
    }), () => keyAddedText(chosen.provider, chosen.kind));
  });
  provider.focus();
  return handle;
}

// ---- receiving a hand-over

function receiveDialog(record, preview) {
  const provider = providerName(preview.provider);
  const handle = openDialog(translate('Receive {label}', { label: preview.label }),
    translate('A {provider} sign-in handed over to {to}. You sign in to it here; the giver no longer uses it.', { provider, to: preview.to }),
    'menu-add');
  const local = list(state.snapshot && state.snapshot.projects).find((project) => project.pool === preview.pool);
  const groupNameThere = local ? displayGroupName(local) : preview.group && preview.group.name;
  handle.body.append(formNote(groupNameThere ? translate('It joins group “{name}”.', { name: groupNameThere }) : translate('It joins the default group.')));
  for (const organization of list(preview.organizations)) {
    if (!organization.here) {
      handle.body.append(formNote(translate('Organization “{name}” is not on this computer; the account stays personal until you assign it.',
        { name: organization.name })));
    }
  }
  if (preview.held) handle.body.append(formNote(translate('This computer already holds this sign-in. There is nothing to receive.')));
  const key = makeInput('', 'text');
  key.maxLength = 200;
  handle.body.append(labelledField(translate("Giver's key"), key, translate('The key the giver sent with the file.')));
  const submit = makeSubmit(translate('Sign in'));
  if (preview.held) {
    submit.disabled = true;
    submit.dataset.locked = 'true';
  }
  handle.actions.append(submit);
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy || preview.held) return;
    const signer = key.value.trim();
    runDialogAction(handle, async () => {
      const answer = await commandBridge.receiveHandover(record, signer, true);
      if (answer && answer.login && typeof answer.login.login_id === 'string') {
        holdSignIn(answer.login.login_id, preview.provider, preview.label, preview.pool);
      }
      return answer;
    }, () => translate('Sign in to {provider} in the Terminal window that opened. Lanternwick adds the account when you finish.', { provider }),
    'sign_in');
  });
  key.focus();
}

export async function receiveHandoverFlow() {
  if (heldSignIn()) {
    showNotice(SIGN_IN_HELD, true);
    render();
    return;
  }
  let record;
  let preview;
  try {
    record = await commandBridge.openHandover();
    if (record === null || record === undefined) return;
    preview = await commandBridge.receiveHandover(record, null, false);
  } catch (failure) {
    showNotice(wordFailure(failure, 'change'), true);
    render();
    return;
  }
  receiveDialog(record, preview || {});
}

// ---- the empty state

function emptyText(lead, backup) {
  if (lead === 'backup') {
    return pluralText(backup.accounts, [
      'A backup from {date} with {n} account is on this computer. Restore it to get your accounts, groups and settings back, or add an account.',
      'A backup from {date} with {n} accounts is on this computer. Restore it to get your accounts, groups and settings back, or add an account.'],
    { date: shortDateTime(backup.created_at) });
  }
  if (lead === 'sign_in') {
    return translate('Neither Claude Code nor Codex CLI is signed in on this computer. Press + Add account to sign in: Terminal opens the official sign-in, and Lanternwick adds the account when you finish.');
  }
  return translate('Add the account Claude Code or Codex CLI already uses with Add to Lanternwick above, or sign in to another account with + Add account. Nothing opens until you choose.');
}

function restore(backup) {
  return runChange(async () => {
    const answer = await commandBridge.restoreBackup(backup.file);
    try { state.backups = await commandBridge.backups(); } catch { /* the old list stays */ }
    state.pendingNotice = restoreSummary(answer);
    return answer;
  }, 'Backup restored.', 'empty-restore');
}

export function emptyState() {
  const backup = offeredBackup(state.backups);
  const lead = emptyLead();
  const quiet = setupPanelLeads() || lead.lead === 'org_seat';
  const buttonClass = setupPanelLeads() ? 'button quiet' : 'button primary';
  const section = el('section', { className: 'empty-state' },
    el('span', { className: 'empty-mark', 'aria-hidden': 'true' }, '◇'),
    el('h2', {}, translate('Start with one account')),
    makeElement('p', '', lead.lead === 'org_seat' ? lead.line : emptyText(lead.lead, backup)));
  const actions = makeElement('div', 'empty-actions');
  if (backup) actions.append(makeButton(translate('Restore from backup'), () => restore(backup), buttonClass, 'empty-restore'));
  if (lead.lead === 'org_seat') {
    actions.append(makeButton(lead.label, () => openSeatDialog({ organization: lead.organization, pool: lead.pool, group: lead.group }, 'empty-org-sign-in'),
      buttonClass, 'empty-org-sign-in'));
  }
  actions.append(addAccountMenu(quiet ? 'button quiet' : 'button primary'));
  section.append(actions);
  return section;
}
