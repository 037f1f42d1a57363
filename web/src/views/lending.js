// Accounts that leave this computer or are lent: the dialogs that move accounts to another machine
// (optionally as a delegated seat with a lease), bring one back, hand one over through a signed
// record and this computer's key, mark one as used elsewhere, give one to an agent and use a given
// one anyway. Page thread only; a move's accounts go strictly one after another.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { displayGroupName, groupName, groupPhrase, isOAuth, machineLabel, machineOfAccount } from '../accounts.js';
import { remoteGroupChoices, sendTargets, sendableAccounts } from '../machines.js';
import { returnedText } from '../organizations.js';
import { providerName, switchedText } from '../helpers.js';
import { el, makeElement, render, renderQuietly, announce, showNotice } from '../dom.js';
import { readAfterChange, applyAfterChange, changeHooks } from '../actions.js';
import {
  LIST_REFRESH_FAILED, WordedFailure, openDialog, runDialogAction, labelledField, fieldGroup, makeInput, makeChoice, makeSubmit,
  checkboxField, formNote,
} from '../dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const trigger = (account) => 'menu-' + account.id;
const has = (map, key) => Object.prototype.hasOwnProperty.call(map || {}, key);
const NOTHING_SAVED = 'Nothing was saved. The account stays on this computer.';
const ANOTHER_MACHINE = '__another';
const DEFAULT_LEASE_HOURS = 48;

// ---- the machine list

const MACHINE_LIST_SPACING_MS = 55000;
const machineList = { answer: null, reading: false, startedAt: 0 };

// Reads `machines` (not live) at most once in 55 seconds, and only when the snapshot has machines.
export async function readMachineList() {
  if (machineList.reading || list(state.snapshot && state.snapshot.machines).length === 0
    || Date.now() - machineList.startedAt < MACHINE_LIST_SPACING_MS) return;
  machineList.reading = true;
  machineList.startedAt = Date.now();
  try {
    machineList.answer = await commandBridge.machinesList();
  } catch {
    // The cards and cells keep what the snapshot says.
  } finally {
    machineList.reading = false;
    renderQuietly();
  }
}

export const machineListAnswer = () => machineList.answer;

// The window event "machines-changed": the spacing is cleared, and the list read again while the
// page is visible on the Accounts or Classes view.
export function machinesChanged() {
  machineList.startedAt = 0;
  if (document.visibilityState !== 'hidden' && (state.view === 'accounts' || state.view === 'projects')) readMachineList();
}

// The machine list's entry for an account on the machine of `pool`, or null.
export function accountThere(pool, accountId) {
  const machine = list(machineList.answer && machineList.answer.machines).find((entry) => entry.pool === pool);
  const entry = machine && list(machine.accounts).find((item) => item.id === accountId);
  return entry ? entry.there : null;
}

function primaryButton(label) {
  return el('button', { type: 'button', className: 'button primary' }, label);
}

// ---- where it works

export function openWhereItWorksDialog(account) {
  const snapshot = state.snapshot;
  const marked = has(snapshot.elsewhere, account.id);
  const handle = openDialog(translate('Where does {label} work?', { label: account.label }),
    translate('This computer stops renewing it and switching to it, by hand or automatically, until you use it here again.'), trigger(account));
  const location = makeInput((snapshot.locations || {})[account.id] || '', 'text');
  location.required = false;
  location.maxLength = 80;
  location.placeholder = translate('e.g. studio-mac, user anna');
  handle.body.append(labelledField(translate('Where it works'), location, translate('A machine and its user, or a colleague. Optional.')));
  handle.actions.append(makeSubmit(translate(marked ? 'Save' : 'Mark as used elsewhere')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    // The location is optional. A blank one goes as an empty text, which forgets a recorded one;
    // no location at all would leave it as it was.
    runDialogAction(handle, () => commandBridge.markElsewhere(account.id, true, location.value.trim()),
      () => (marked ? translate('Saved for {label}.', { label: account.label })
        : translate('{label} is marked as used on another machine. This computer no longer renews it or switches to it, by hand or automatically.', { label: account.label })));
  });
  location.focus();
  return handle;
}

// ---- agents

export function openGiveToAgentDialog(account) {
  const given = (state.snapshot.assigned_to || {})[account.id];
  const already = typeof given === 'string';
  const handle = openDialog(translate('Give {label} to an agent', { label: account.label }),
    translate('For an account an agent or service signs in with now. Lanternwick keeps checking its usage, so you still see its activity, but never selects it or switches to it by itself.'),
    trigger(account));
  const agent = makeInput(already ? given : '', 'text');
  agent.maxLength = 120;
  agent.placeholder = translate('e.g. Video agent on Studio');
  handle.body.append(labelledField(translate('Which agent'), agent, translate('The agent or service and where it runs.')));
  handle.actions.append(makeSubmit(translate(already ? 'Save' : 'Give to agent')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    const to = agent.value.trim();
    if (handle.busy || to === '') return;
    runDialogAction(handle, () => commandBridge.assignAccount(account.id, to),
      () => (already ? translate('Saved for {label}.', { label: account.label })
        : translate('{label} is given to {agent}. Lanternwick no longer uses it by itself.', { label: account.label, agent: to })));
  });
  agent.focus();
  return handle;
}

export function openUseAnywayDialog(account) {
  const snapshot = state.snapshot;
  const agent = (snapshot.assigned_to || {})[account.id] || '';
  const handle = openDialog(translate('Use {label} anyway?', { label: account.label }),
    translate('It is given to {agent}. Using it here spends the same subscription the agent uses, and the activity records it. Lanternwick still never moves to it by itself.', { agent }),
    trigger(account));
  handle.actions.append(makeSubmit(translate('Use anyway')));
  const inGroup = list(snapshot.projects).some((project) => project.pool === account.pool);
  const native = account.provider === 'claude' && isOAuth(account) && account.external_identity && !inGroup;
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    if (native) {
      runDialogAction(handle, () => commandBridge.activateNative(account.id, true),
        () => switchedText(account.label));
    } else {
      runDialogAction(handle, () => commandBridge.select(account, true),
        () => translate('{label} selected for the next managed request {where}.', { label: account.label, where: groupPhrase(account.pool, snapshot.projects) }));
    }
  });
  handle.actions.querySelector('button[type="submit"]').focus();
  return handle;
}

// ---- bringing an account back

export function openBringBackDialog(account, machine) {
  const snapshot = state.snapshot;
  const name = machineLabel(machine, snapshot.machines);
  const handle = openDialog(translate('Bring {label} back to this computer', { label: account.label }),
    translate('Its sign-in comes back from {machine} over ssh: that machine stops using it, the provider is checked here, then its copy there is removed. If a step fails, it stays on {machine}.',
      { machine: name }), trigger(account));
  const options = [['default', translate('Default group')], ...list(snapshot.projects).map((project) => [project.pool, displayGroupName(project)])];
  const left = (snapshot.returns_to || {})[account.id];
  const select = makeChoice(options, options.some(([pool]) => pool === left) ? left : 'default');
  handle.body.append(labelledField(translate('Group here'), select, translate('The group it left is chosen first.')));
  handle.actions.append(makeSubmit(translate('Bring here')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const pool = select.value;
    const group = select.options[select.selectedIndex].textContent;
    runDialogAction(handle, () => commandBridge.recallAccount(account.id, null, pool),
      (answer) => returnedText(account.label, translate('{label} is back on this computer, in {group}.', { label: account.label, group }),
        answer, state.snapshot.projects));
  });
  select.focus();
  return handle;
}

// ---- handing over

async function copyKey(button, key) {
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(key);
    announce(translate('Key copied.'));
    button.textContent = translate('Copied');
    setTimeout(() => { button.textContent = translate('Copy'); }, 2000);
  } catch {
    announce(translate('Copy is unavailable here. Select the key instead.'));
  }
}

export function showHandOverKey(receiver, key) {
  const handle = openDialog(translate('Send the record and this key'),
    translate("Send the saved file and this computer's key to {to}. They open Accounts, + Add account, Receive a hand-over…, and paste the key.", { to: receiver }));
  const field = el('input', { type: 'text', readonly: true, spellcheck: 'false', autocomplete: 'off' });
  field.value = key;
  const copy = el('button', { type: 'button', className: 'button' }, translate('Copy'));
  copy.addEventListener('click', () => copyKey(copy, key));
  handle.body.append(labelledField(translate("This computer's key"), field), copy);
  const done = primaryButton(translate('Done'));
  done.addEventListener('click', () => handle.close());
  handle.actions.append(done);
  field.focus();
  field.select();
  return handle;
}

export function openHandOverDialog(account) {
  const handle = openDialog(translate('Hand over {label}', { label: account.label }),
    translate("Save a signed record for a colleague or another of your computers. They sign in to this account there with the record and this computer's key; this computer stops using it now."),
    trigger(account));
  const receiver = makeInput('', 'text');
  receiver.maxLength = 80;
  handle.body.append(labelledField(translate('Who receives it'), receiver, translate('A colleague, or a machine and its user.')));
  handle.actions.append(makeSubmit(translate('Save record…')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const to = receiver.value.trim();
    if (handle.busy || to === '') return;
    let key = null;
    await runDialogAction(handle, async () => {
      const answer = await commandBridge.handOverAccount(account.id, to, account.label);
      // A cancelled save answers a null `saved`; an older side leaves it out. Both saved nothing.
      if (!answer || typeof answer.saved !== 'string' || answer.saved === '') throw new WordedFailure(translate(NOTHING_SAVED));
      key = typeof answer.public_key === 'string' && answer.public_key !== '' ? answer.public_key : null;
      return answer;
    }, () => translate('Record for {label} saved. This computer no longer uses it.', { label: account.label }));
    if (key !== null && !handle.dialog.open) showHandOverKey(to, key);
  });
  receiver.focus();
  return handle;
}

// ---- moving to another machine

function delegateOption() {
  const box = el('input', { type: 'checkbox', 'data-focus': 'send-delegate' });
  const lease = el('input', { type: 'number', min: 1, max: 720, step: 1 });
  lease.value = String(DEFAULT_LEASE_HOURS);
  const details = el('div', { className: 'delegate-details' },
    formNote(translate('A delegated seat stays a guest there: it serves the group you name, is never moved on, lent or made its own sign-in, and only this computer calls it back. The teammate never signs in with it.')),
    labelledField(translate('Lease, hours'), lease,
      translate('This computer extends it each time it reads that machine. If it cannot reach it for this long, the seat there is switched off; its sign-in is kept 30 days for a call back, then removed.')));
  const follow = () => {
    details.hidden = !box.checked;
    lease.disabled = !box.checked;
    lease.dataset.locked = String(!box.checked);
    lease.required = box.checked;
  };
  box.addEventListener('change', follow);
  follow();
  return {
    node: el('div', { className: 'delegate-option' }, checkboxField(box, translate('Delegate to a teammate')), details),
    value() {
      if (!box.checked) return null;
      const hours = Math.round(Number(lease.value));
      return { leaseHours: Number.isFinite(hours) && hours !== 0 ? hours : DEFAULT_LEASE_HOURS };
    },
  };
}

function resultLine(account, machine, delegation, from) {
  if (from) return translate('{label}: came back from {from}, then moved to {machine}.', { label: account.label, from, machine });
  if (delegation) return translate('{label}: delegated to {machine}.', { label: account.label, machine });
  return translate('{label}: moved to {machine}.', { label: account.label, machine });
}

export function openMoveToMachineDialog(chosenIds, target) {
  const snapshot = state.snapshot;
  const movable = target ? sendableAccounts(snapshot, target) : sendableAccounts(snapshot, { pool: null });
  const lead = movable.find((account) => list(chosenIds).includes(account.id)) || null;
  const leaving = lead ? machineOfAccount(snapshot, lead) : null;
  const title = target ? translate('Move accounts to {machine}', { machine: target.name })
    : lead ? translate('Move {label} to another machine', { label: lead.label }) : translate('Move accounts to another machine');
  const handle = openDialog(title,
    translate('Each sign-in moves over ssh: this computer stops using it first, the other machine saves it and checks that it answers. If a step fails for one account, nothing changes for it.'),
    lead ? trigger(lead) : '');
  // "Done" closes; after a move with failures it is the only action left.
  const done = (alone) => {
    if (alone) handle.actions.querySelectorAll('button').forEach((button) => button.remove());
    const button = primaryButton(translate('Done'));
    button.addEventListener('click', () => handle.close());
    handle.actions.append(button);
    button.focus();
  };
  if (movable.length === 0) {
    handle.body.append(formNote(translate('No account here can move now: only a subscription sign-in that is on and used on this computer moves.')));
    done(false);
    return handle;
  }

  const boxes = movable.map((account) => {
    const box = el('input', { type: 'checkbox', value: account.id, 'data-focus': 'move-account-' + account.id });
    box.checked = list(chosenIds).includes(account.id);
    const machine = machineOfAccount(snapshot, account);
    const where = machine ? translate('on {machine}', { machine: machine.name }) : groupName(account.pool, snapshot.projects);
    return { account, box, node: checkboxField(box, [account.label, providerName(account.provider), where].join(' · ')) };
  });
  handle.body.append(labelledField(translate('Accounts'), el('div', { className: 'move-accounts' }, boxes.map((entry) => entry.node)),
    translate('Accounts on another machine come back here first, then move.')));

  const machineSelect = el('select', {});
  // Required while shown, but checked at submit ("Choose a machine."), not by the browser's form check.
  const ssh = makeInput('', 'text');
  ssh.required = false;
  ssh.maxLength = 255;
  ssh.placeholder = translate('e.g. anna@studio-mac');
  const sshField = labelledField(translate('Machine as ssh knows it'), ssh, translate('Reachable without a password prompt.'));
  const exclude = leaving ? leaving.name : null;
  let targets = [];
  function fillMachines() {
    const keep = machineSelect.value || (target ? target.name : '');
    machineSelect.replaceChildren();
    for (const entry of sendTargets(snapshot.machines, targets, exclude)) {
      machineSelect.append(el('option', { value: entry.name }, entry.name + ' · ' + entry.detail));
    }
    machineSelect.append(el('option', { value: ANOTHER_MACHINE }, translate('Another machine…')));
    if ([...machineSelect.options].some((option) => option.value === keep)) machineSelect.value = keep;
  }
  fillMachines();
  const another = () => machineSelect.value === ANOTHER_MACHINE;
  const followMachine = () => {
    sshField.hidden = !another();
    ssh.disabled = !another();
    ssh.dataset.locked = String(!another());
    ssh.setAttribute('aria-required', String(another()));
  };
  followMachine();
  handle.body.append(labelledField(translate('Machine'), machineSelect), sshField);

  const groupSelect = makeChoice([['default', translate('Default group')]], 'default');
  const groupNote = el('p', { className: 'form-note', role: 'status', 'aria-live': 'polite' });
  const groupId = makeInput('', 'text');
  groupId.required = false;
  groupId.maxLength = 32;
  const groupIdField = labelledField(translate('Group id there'), groupId, translate('As that machine names it; empty for its default group.'));
  groupIdField.hidden = true;
  const groupSelectField = labelledField(translate('Group there'), groupSelect);
  handle.body.append(groupSelectField, groupNote, groupIdField);

  let groupRead = 0;
  async function readGroups(machine) {
    const number = ++groupRead;
    groupIdField.hidden = true;
    groupSelectField.hidden = false;
    groupNote.textContent = translate('Reading the groups on {machine}…', { machine });
    try {
      const status = await commandBridge.remoteStatus(machine);
      if (number !== groupRead) return;
      const own = lead && !leaving ? lead.pool : 'default';
      const offered = remoteGroupChoices(status, own);
      groupSelect.replaceChildren(...offered.choices.map((choice) => el('option', { value: choice.pool }, choice.label)));
      groupSelect.value = offered.chosen;
      groupNote.textContent = '';
    } catch {
      if (number !== groupRead) return;
      groupSelectField.hidden = true;
      groupIdField.hidden = false;
      groupNote.textContent = translate('Could not read the groups on {machine}. Type the group id, or leave it empty for its default group.', { machine });
    }
  }
  machineSelect.addEventListener('change', () => {
    followMachine();
    if (another()) {
      groupRead += 1;
      groupSelectField.hidden = true;
      groupIdField.hidden = false;
      groupNote.textContent = '';
      ssh.focus();
    } else {
      readGroups(machineSelect.value);
    }
  });
  ssh.addEventListener('change', () => { if (ssh.value.trim() !== '') readGroups(ssh.value.trim()); });

  const delegate = delegateOption();
  const results = el('ul', { className: 'move-results', role: 'status', 'aria-live': 'polite' });
  handle.body.append(delegate.node, results);
  handle.actions.append(makeSubmit(translate('Move')));

  (async () => {
    try {
      const answer = await commandBridge.targets(false);
      targets = list(answer && answer.targets);
      fillMachines();
    } catch { /* the snapshot's machines stay the choices */ }
    if (!another() && machineSelect.value) readGroups(machineSelect.value);
  })();

  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const machine = another() ? ssh.value.trim() : machineSelect.value;
    const show = (text) => { handle.error.textContent = translate(text); };
    if (!machine) { show('Choose a machine.'); return; }
    if (!handle.form.checkValidity()) { handle.form.reportValidity(); return; }
    const ticked = boxes.filter((entry) => entry.box.checked);
    if (ticked.length === 0) { show('Choose at least one account.'); return; }
    const pool = (groupSelectField.hidden ? groupId.value.trim() : groupSelect.value) || 'default';
    const delegation = delegate.value();
    show('');
    results.replaceChildren();
    handle.setBusy(true);
    guard.begin();
    let failed = 0;
    let moved = 0;
    try {
      for (const { account } of ticked) {
        const line = makeElement('li', '', translate('{label}: moving…', { label: account.label }));
        results.append(line);
        const from = machineOfAccount(snapshot, account);
        try {
          await commandBridge.sendAccount(account.id, machine, pool, delegation);
          line.textContent = resultLine(account, machine, delegation, from ? from.name : null);
          moved += 1;
        } catch (failure) {
          line.textContent = translate('{label}: not moved. {reason}', { label: account.label, reason: translate(wordFailure(failure, 'change')) });
          failed += 1;
        }
      }
      applyAfterChange(await readAfterChange());
      try {
        state.snapshot = await commandBridge.snapshot();
        state.loadError = '';
      } catch {
        state.loadError = LIST_REFRESH_FAILED;
      }
      changeHooks.afterChange();
    } finally {
      guard.end();
      handle.setBusy(false);
    }
    if (failed === 0) {
      showNotice(pluralText(moved, ['{n} account moved to {machine}.', '{n} accounts moved to {machine}.'], { machine }));
      handle.close();
      render();
    } else {
      render();
      done(true);
    }
  });
  const first = boxes.find((entry) => entry.box.checked);
  if (first) first.box.focus(); else machineSelect.focus();
  return handle;
}
