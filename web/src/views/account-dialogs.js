// The dialogs an account row's menu opens for one account: launch a terminal session on it,
// rename or disable it, move it to another group, and remove it. Each sends its change through
// `runDialogAction`; focus returns to the row's menu button when it closes. Page thread only.

import { state } from '../state.js';
import { commandBridge, demoMode } from '../bridge.js';
import { translate } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { displayGroupName, groupName, groupPhrase } from '../accounts.js';
import { returnedText } from '../organizations.js';
import { claudeKeyLaunch, launchModes, moveTargets, movePool } from '../routing.js';
import { isSelectedRoute, providerName } from '../helpers.js';
import { el, makeElement, render } from '../dom.js';
import {
  WordedFailure, openDialog, runDialogAction, labelledField, fieldGroup, makeInput, makeSubmit, checkboxField, formNote, folderField,
  lastChosenFolder,
} from '../dialog.js';
import { describeWithHint, groupHint } from './group-roots.js';

const list = (value) => (Array.isArray(value) ? value : []);
const trigger = (account) => 'menu-' + account.id;
const tokensGroup = () => list(state.snapshot && state.snapshot.projects).find((project) => project.tokens) || null;
const isClaudeKey = (account) => account.provider === 'claude' && account.kind === 'api_key';
const whereText = (account) => translate('{provider} · {group}',
  { provider: providerName(account.provider), group: groupName(account.pool, state.snapshot.projects) });

function dangerButton(label) {
  return el('button', { type: 'submit', className: 'button danger' }, label);
}

// ---- launch

const NO_TOOLS = 'Agents in this session have no Lanternwick tools: link the command-line tool under Agents, then launch again.';

export function openLaunchDialog(account) {
  const snapshot = state.snapshot;
  const selected = isSelectedRoute(account, snapshot);
  const proxyKnown = !state.runtimeFailed;
  const tokens = tokensGroup();
  const keyRoute = claudeKeyLaunch(account, tokens ? tokens.pool : null, selected, proxyKnown);
  const modes = launchModes(selected, proxyKnown);
  const handle = openDialog(translate('Launch {label}', { label: account.label }), whereText(account), trigger(account));
  const folder = folderField(handle, lastChosenFolder(), 'launch-folder-' + account.id);
  handle.body.append(fieldGroup(translate('Folder'), folder.node));

  const isolated = el('input', { type: 'checkbox' });
  isolated.checked = keyRoute === null && modes.isolatedByDefault;
  if (!modes.managed || keyRoute !== null) {
    isolated.disabled = true;
    isolated.dataset.locked = 'true';
  }
  handle.body.append(checkboxField(isolated, translate('Isolated session')));
  const where = groupPhrase(account.pool, snapshot.projects);
  if (keyRoute === 'outside') {
    const move = el('button', { type: 'button', className: 'text-button', 'data-focus': 'launch-move-' + account.id }, translate('Move to Pay-per-token keys'));
    move.addEventListener('click', () => runDialogAction(handle, () => commandBridge.moveAccount(account.id, tokens ? tokens.pool : 'tokens'),
      () => translate('{label} moved to group “{name}”.', { label: account.label, name: tokens ? displayGroupName(tokens) : translate('Pay-per-token keys') })));
    handle.body.append(el('p', { className: 'form-note' },
      translate('This Claude API key is outside the pay-per-token group, so no daily ceiling holds it. Move it there to launch it.'), ' ', move));
  } else if (keyRoute === 'down') {
    handle.body.append(formNote(translate('The local proxy is not running, so this key cannot launch now.')));
  } else if (keyRoute === 'managed') {
    handle.body.append(formNote(translate('A Claude API key launches only through Lanternwick, from a folder of its group.')));
  } else if (keyRoute === 'select') {
    handle.body.append(formNote(translate('A Claude API key launches only through Lanternwick, as the selected key {where}, from a folder of its group. Launching selects it.', { where })));
  } else if (!modes.managed) {
    handle.body.append(formNote(proxyKnown ? translate('Only the account selected {where} launches through the proxy, so this session is isolated.', { where })
      : translate('The local proxy is not running, so this session is isolated.')));
  }
  const modeNote = makeElement('p', 'form-note');
  const showMode = () => {
    modeNote.textContent = demoMode ? translate('Synthetic launch only. The demo does not open a terminal.') : isolated.checked
      ? translate('Runs in this account’s own home and keeps this account; automatic switching does not move it. Existing clients are not changed.')
      : translate('Goes through the local proxy: new requests use the selected account of its group, and automatic switching can move it. In-progress responses keep their account.');
  };
  isolated.addEventListener('change', showMode);
  showMode();
  handle.body.append(modeNote);

  const submit = makeSubmit(translate('Launch'));
  const blocked = keyRoute === 'down' || keyRoute === 'outside';
  if (blocked) {
    submit.disabled = true;
    submit.dataset.locked = 'true';
  }
  handle.actions.append(submit);
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy || blocked) return;
    const chosen = folder.require();
    if (!chosen) return;
    const mode = isolated.checked && !isClaudeKey(account) ? 'isolated' : 'managed';
    let tools = true;
    runDialogAction(handle, async () => {
      if (keyRoute === 'select') await commandBridge.select(account, false);
      const answer = await commandBridge.launch(account.id, mode, chosen);
      tools = !(answer && answer.agent_tools === false);
      return answer;
    }, () => {
      if (demoMode) {
        return translate(mode === 'managed' ? 'Synthetic managed launch recorded. No terminal was opened.'
          : 'Synthetic isolated launch recorded. No terminal was opened.');
      }
      const text = translate(mode === 'managed'
        ? 'Terminal launch requested in your folder through the local proxy. Selection takes effect on the next request.'
        : 'Terminal launch requested in your folder with this account’s private home. Provider acceptance is not yet observed.');
      return tools ? text : text + ' ' + translate(NO_TOOLS);
    }, 'launch');
  });
  folder.focus();
  return handle;
}

// ---- edit

export function openEditDialog(account) {
  const handle = openDialog(translate('Edit account'),
    translate('{provider} · {group}. To change credentials, add the account again; to change the group, use Move to another group.',
      { provider: providerName(account.provider), group: groupName(account.pool, state.snapshot.projects) }), trigger(account));
  const label = makeInput(account.label, 'text');
  label.maxLength = 80;
  const enabled = el('input', { type: 'checkbox' });
  enabled.checked = account.enabled !== false;
  handle.body.append(labelledField(translate('Account label'), label), checkboxField(enabled, translate('Enabled for selection and launch')),
    formNote(translate('Disabling a selected account clears its route. Managed requests in its group fail until you select another account.')));
  handle.actions.append(makeSubmit(translate('Save changes')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const text = label.value.trim();
    if (text === '') {
      label.setCustomValidity(translate('Enter an account label.'));
      label.reportValidity();
      return;
    }
    const on = enabled.checked;
    runDialogAction(handle, () => commandBridge.update(account.id, text, on),
      on ? 'Account updated.' : 'Account disabled. Any selection for this account has been cleared.');
  });
  label.focus();
  return handle;
}

// ---- move to another group

export function openMoveDialog(account, inCli) {
  const snapshot = state.snapshot;
  const handle = openDialog(translate('Move to another group'),
    translate('Choose where “{label}” is used. A group’s accounts work only in its folders; the default group works in every other folder.',
      { label: account.label }), trigger(account));
  const targets = moveTargets(account.pool, snapshot.projects, inCli, list(snapshot.projects).map((project) => project.pool), isClaudeKey(account));
  const fieldset = el('fieldset', { className: 'appearance-options move-options' }, el('legend', { className: 'sr-only' }, translate('Group')));
  const radios = [];
  for (const target of targets) {
    const name = target.name === null ? translate('Default group') : translate('Group “{name}”', { name: target.name });
    const radio = el('input', { type: 'radio', name: 'move-target', value: target.pool });
    radio.checked = target.current;
    if (target.blocked) {
      radio.disabled = true;
      radio.dataset.locked = 'true';
    }
    radios.push(radio);
    const text = target.current ? translate('{target} (now)', { target: name }) : name;
    const project = list(snapshot.projects).find((entry) => entry.pool === target.pool);
    const hint = project ? groupHint(project, { text, id: 'move-tip-' + target.pool }) : null;
    if (hint) describeWithHint(radio, hint);
    fieldset.append(el('label', { className: 'radio-field' }, radio, ' ', hint || text));
  }
  handle.body.append(fieldset);
  const tokens = tokensGroup();
  if (targets.some((target) => target.keys)) {
    handle.body.append(formNote(translate(tokens && account.pool === tokens.pool
      ? 'A key in the pay-per-token group stays there. Remove the account to take it out.'
      : isClaudeKey(account) ? 'A Claude API key moves only to the pay-per-token group, where its daily ceiling holds it.'
        : 'Only a Claude API key can be in the pay-per-token group.')));
  }
  if (inCli) {
    handle.body.append(formNote(translate('This account is signed in to Claude Code or Codex, which every folder uses, so it cannot join a group. Switch the CLI to another account first.')));
  }
  if (list(snapshot.projects).length === 0) handle.body.append(formNote(translate('There are no groups yet. Create one under Classes, then move accounts into it.')));
  const submit = makeSubmit(translate('Move'));
  const chosen = () => radios.find((radio) => radio.checked) || null;
  const follow = () => {
    const radio = chosen();
    const off = !radio || radio.value === account.pool;
    submit.disabled = off;
    submit.dataset.locked = String(off);
  };
  fieldset.addEventListener('change', follow);
  follow();
  handle.actions.append(submit);
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    const radio = chosen();
    if (handle.busy || !radio || radio.value === account.pool) return;
    const target = targets.find((entry) => entry.pool === radio.value);
    const pool = movePool(radio.value);
    const text = target.name === null ? translate('{label} moved to the default group.', { label: account.label })
      : translate('{label} moved to group “{name}”.', { label: account.label, name: target.name });
    runDialogAction(handle, () => commandBridge.moveAccount(account.id, pool),
      (answer) => returnedText(account.label, text, answer, state.snapshot && state.snapshot.projects));
  });
  const first = radios.find((radio) => radio.checked && !radio.disabled) || radios.find((radio) => !radio.disabled);
  if (first) first.focus();
  return handle;
}

// ---- remove

export function openRemoveDialog(account) {
  const selected = isSelectedRoute(account, state.snapshot);
  const handle = openDialog(translate('Remove account?'),
    translate('Remove “{label}” from Lanternwick and delete its stored credential. This cannot be undone.', { label: account.label }), trigger(account));
  handle.body.append(formNote(translate(selected
    ? 'This account is selected for managed sessions in its group. Removing it disables it first, which clears that selection: managed requests there fail until you select another account.'
    : 'Existing external clients are not signed out. Managed account metadata and its vault entry will be removed.')));
  handle.actions.append(dangerButton(translate(selected ? 'Disable and remove' : 'Remove account')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    let disabled = false;
    await runDialogAction(handle, async () => {
      if (selected) {
        await commandBridge.update(account.id, account.label, false);
        disabled = true;
      }
      try {
        return await commandBridge.remove(account.id);
      } catch (failure) {
        if (!disabled) throw failure;
        try { state.snapshot = await commandBridge.snapshot(); render(); } catch { /* the list stays as it was */ }
        throw new WordedFailure(translate('{label} is disabled now but was not removed: {reason}',
          { label: account.label, reason: translate(wordFailure(failure, 'change')) }));
      }
    }, 'Account removed.');
  });
  handle.actions.querySelector('button').focus();
  return handle;
}
