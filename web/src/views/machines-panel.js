// The "Other machines" panel of the Classes view: one card per machine the person's accounts live
// on, with what this computer last read from it, a live read over ssh on request, and the actions
// that bring an account here or move one there. Page thread only.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { machineLabel } from '../accounts.js';
import { accountThereLine, elsewhereUnknown, liveReadLine, machineReadLine } from '../machines.js';
import { providerName } from '../helpers.js';
import { el, makeElement, makeButton, render } from '../dom.js';
import { machineListAnswer, openBringBackDialog, openMoveToMachineDialog, readMachineList } from './lending.js';

const list = (value) => (Array.isArray(value) ? value : []);
const live = { answer: null, reading: false, error: '', done: false };

export async function readMachinesLive() {
  if (live.reading) return;
  live.reading = true;
  live.error = '';
  render();
  try {
    live.answer = await commandBridge.machinesLive();
  } catch (failure) {
    live.error = wordFailure(failure, 'read');
  } finally {
    live.reading = false;
    live.done = true;
    render();
  }
}

function liveEntry(machine) {
  return list(live.answer && live.answer.machines).find((entry) => entry.pool === machine.pool || entry.name === machine.name) || null;
}

function listedEntry(machine) {
  return list(machineListAnswer() && machineListAnswer().machines).find((entry) => entry.pool === machine.pool) || null;
}

function machineCard(machine, machines) {
  const label = machineLabel(machine, machines);
  const accounts = list(state.snapshot.accounts).filter((account) => account.pool === machine.pool);
  const count = pluralText(accounts.length, ['{n} account', '{n} accounts']);
  const card = el('article', { className: 'account-card project-card', 'aria-label': label + ', ' + count },
    el('div', { className: 'card-title' }, el('strong', {}, label), ' ', makeElement('span', 'badge muted', count)));
  const liveMachine = liveEntry(machine);
  const reachable = Boolean(liveMachine && liveMachine.live && liveMachine.live.reachable);
  if (liveMachine) {
    const line = liveReadLine(liveMachine.live);
    if (line) card.append(makeElement('p', reachable ? 'form-note' : 'form-error', line));
  }
  const listed = listedEntry(machine);
  const read = listed ? listed.read : null;
  const readLine = machineReadLine(read, Date.now() / 1000);
  if (readLine) {
    const failing = read && ((read.failures || 0) >= 3 || list(read.health && read.health.failing).length > 0);
    card.append(makeElement('p', failing ? 'form-error' : 'form-note', readLine));
  }
  if (accounts.length === 0) card.append(makeElement('p', 'form-note', translate('No account lives there now.')));
  else {
    card.append(el('ul', { className: 'machine-accounts', 'aria-label': translate('Accounts on {machine}', { machine: label }) },
      accounts.map((account) => {
        const parts = [account.label, providerName(account.provider)];
        if (reachable) {
          const entry = list(liveMachine.accounts).find((item) => item.id === account.id);
          const there = accountThereLine(entry ? entry.there : undefined, true);
          if (there) parts.push(there);
        }
        return el('li', {}, parts.join(' · '), ' ',
          makeButton(translate('Bring here…'), () => openBringBackDialog(account, machine), 'text-button', 'bring-' + account.id),
          account.kind === 'oauth'
            ? makeButton(translate('Move to another machine…'), () => openMoveToMachineDialog([account.id], null), 'text-button', 'send-' + account.id)
            : null);
      })));
  }
  card.append(makeButton(translate('Move an account here…'), () => openMoveToMachineDialog([], machine), 'text-button', 'move-here-' + machine.pool));
  return card;
}

export function otherMachinesPanel() {
  const machines = list(state.snapshot && state.snapshot.machines);
  if (machines.length) readMachineList();
  const panel = el('section', { className: 'about-panel machines-panel', 'aria-labelledby': 'machines-heading' },
    el('h2', { id: 'machines-heading', tabindex: '-1', 'data-focus': 'machines-heading' }, translate('Other machines')),
    makeElement('p', 'form-note', translate('Each machine your accounts live on is a group of its own. An account there is in no group on this computer: Lanternwick never renews it, switches to it or lends it here. Bring one here to use it in a group of this computer.')));
  if (machines.length === 0) {
    panel.append(makeElement('p', 'form-note', translate('No account lives on another machine. To move one, open its menu on Accounts and choose Move to another machine….')));
  } else {
    const label = live.reading ? translate('Reading the other machines…') : live.done ? translate('Read again') : translate('Read their state');
    const button = makeButton(label, () => readMachinesLive(), 'button', 'machines-read');
    if (live.reading) button.disabled = true;
    panel.append(button);
    if (live.error) panel.append(makeElement('p', 'form-error', translate(live.error)));
    panel.append(el('div', { className: 'group-cards', role: 'list', 'aria-label': translate('Other machines') },
      machines.map((machine) => el('div', { role: 'listitem' }, machineCard(machine, machines)))));
  }
  const unknown = elsewhereUnknown(state.snapshot);
  if (unknown.length) {
    panel.append(makeElement('p', 'form-note', translate('Marked as used elsewhere, machine not known, so they stay in their groups here: {labels}.',
      { labels: unknown.map((account) => account.label).join(', ') })));
  }
  return panel;
}
