// The Fallback chains panel of the Agents view: this computer's chain, each group's and each task's,
// whether each step could take a task now, the last hand-over, and the editor and clear dialogs
// that write a chain with `set_chain`. Page thread only.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { displayGroupName, servesPool } from '../accounts.js';
import { AGENT_ORDER, catalogueEntry } from '../agents.js';
import {
  chainText, handoverOutcomeText, moveStep, pinChoices, readinessText, scopeKey, shortTaskId, skippedList,
} from '../routing.js';
import { applyGuardedRead, guardedRead, shortDateTime } from '../helpers.js';
import { el, makeElement, makeButton, renderQuietly } from '../dom.js';
import { runChange } from '../actions.js';
import { openDialog, runDialogAction, makeSubmit } from '../dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const MAX_STEPS = 8;
const MACHINE = { kind: 'machine' };

const chains = { view: null, error: '' };
// Hooks the Agents view fills in: agent names from its overview, and Kimi Code accounts.
export const chainHooks = { agentName: (id) => id, kimiAccounts: () => [] };

export const chainsHeld = () => chains.view !== null;
export const anyChain = () => list(chains.view && chains.view.chains).some((chain) => list(chain.executors).length > 0);

export async function readChains(quiet = false) {
  const result = await guardedRead(guard, () => commandBridge.chains());
  const slot = applyGuardedRead({ view: chains.view, error: chains.error }, result, quiet, (failure) => wordFailure(failure, 'read'));
  chains.view = slot.view;
  chains.error = slot.error;
  renderQuietly();
}

const projects = () => list(state.snapshot && state.snapshot.projects);

function agentDisplayName(id) {
  const named = chainHooks.agentName(id);
  if (named && named !== id) return named;
  const entry = catalogueEntry(id);
  return entry ? entry.name : id;
}

function accountDisplayName(id) {
  const account = list(state.snapshot && state.snapshot.accounts).find((entry) => entry.id === id);
  if (account) return account.label;
  const kimi = list(chainHooks.kimiAccounts()).find((entry) => entry.id === id);
  return kimi ? kimi.label : id;
}

function scopeName(scope) {
  if (scope.kind === 'machine') return translate('This computer');
  if (scope.kind === 'workflow') return translate('Task {id}', { id: shortTaskId(scope.id) });
  const project = projects().find((entry) => entry.pool === scope.pool);
  return project ? displayGroupName(project) : scope.pool;
}

const rowPart = (scope) => (scope.kind === 'machine' ? 'machine' : scope.kind === 'project' ? 'project-' + scope.pool : 'workflow-' + scope.id);

function chainOf(scope) {
  const key = scopeKey(scope);
  const chain = list(chains.view && chains.view.chains).find((entry) => entry.scope && scopeKey(entry.scope) === key);
  return chain && list(chain.executors).length > 0 ? chain : null;
}

export const machineChainSummary = () => chainText(chainOf(MACHINE) ? chainOf(MACHINE).executors : [], agentDisplayName, accountDisplayName);

// ---- the panel

function readinessList(scope) {
  const entries = list(chains.view.readiness && chains.view.readiness[scopeKey(scope)]);
  if (entries.length === 0) return null;
  const group = scope.kind === 'project' ? scopeName(scope) : null;
  return el('ul', { className: 'chain-readiness', 'aria-label': translate('Whether each step could take a task now') }, entries.map((entry) =>
    el('li', { className: 'chain-ready is-' + String(entry.state || '').replace('_', '-') },
      el('strong', {}, entry.name || agentDisplayName(entry.agent)), ' ', readinessText(entry, group))));
}

function chainRow(scope) {
  const name = scopeName(scope);
  const chain = chainOf(scope);
  const part = rowPart(scope);
  const row = el('div', { className: 'chain-row', role: 'group', 'aria-label': name, id: 'chain-row-' + part }, el('strong', {}, name));
  if (chain) {
    const text = chainText(chain.executors, agentDisplayName, accountDisplayName);
    row.append(el('ol', { className: 'chain-steps', 'aria-label': name + ': ' + text }, chain.executors.map((step) => el('li', { className: 'chip' },
      agentDisplayName(step.agent),
      step.key ? makeElement('span', 'chain-pin', translate('key')) : step.account_id ? makeElement('span', 'chain-pin', accountDisplayName(step.account_id)) : null))));
  } else if (scope.kind === 'project') {
    row.append(makeElement('p', 'form-note', chainOf(MACHINE) ? translate("Uses this computer's chain") : translate("Uses this computer's chain, which is not set")));
  } else {
    row.append(makeElement('p', 'form-note', translate('Not set')));
  }
  const actions = makeElement('div', 'row-actions');
  if (scope.kind === 'machine' && !chain) {
    actions.append(makeButton(translate('Use Subscriptions first'), () => runChange(() => commandBridge.setChain(MACHINE, [], 'subscriptions-first'),
      translate("This computer's chain is set."), 'chain-edit-machine').then(() => readChains(true)), anyChain() ? 'button' : 'button primary', 'chain-preset'));
  }
  if (chain || scope.kind === 'machine') {
    actions.append(makeButton(translate('Edit…'), () => openChainEditor(scope), 'button', 'chain-edit-' + part));
  } else if (scope.kind === 'project') {
    actions.append(makeButton(translate('Set for this group…'), () => openChainEditor(scope), 'button', 'chain-edit-' + part));
  }
  if (chain) actions.append(makeButton(translate('Clear'), () => openClearDialog(scope), 'text-button', 'chain-clear-' + part));
  row.append(actions);
  if (chain) {
    const ready = readinessList(scope);
    if (ready) row.append(ready);
  }
  return row;
}

function lastHandover() {
  const last = chains.view.last_handover;
  const block = makeElement('div', 'chain-last');
  if (!last) {
    block.append(makeElement('p', 'form-note', translate('No hand-over yet.')));
    return block;
  }
  block.append(makeElement('p', 'form-note', translate('Last hand-over: {time}, task {task}: {outcome}.', {
    time: shortDateTime(last.at), task: shortTaskId(last.workflow || ''), outcome: handoverOutcomeText(last.outcome),
  })));
  const skipped = skippedList(last.skipped, agentDisplayName);
  if (skipped.length) block.append(makeElement('p', 'form-note', translate('Passed over: {steps}', { steps: skipped.join('; ') })));
  return block;
}

export function chainsPanel() {
  const panel = el('section', { className: 'about-panel chains-panel', id: 'chains-panel', 'aria-labelledby': 'chains-heading' },
    el('h2', { id: 'chains-heading' }, translate('Fallback chains')),
    makeElement('p', '', translate("When a task's accounts run out, Lanternwick hands it to the next agent in its chain. Nothing is handed over until a chain is set.")));
  if (chains.error) {
    const text = translate('Chains are unavailable. Refresh to retry.') + (chains.view ? ' ' + translate('The list may be out of date: the last read failed.') : '');
    panel.append(el('div', { className: 'notice error stale-list', role: 'status' }, makeElement('span', '', text),
      makeButton(translate('Retry'), () => readChains(), 'text-button', 'chains-retry')));
  }
  if (!chains.view) {
    if (!chains.error) panel.append(el('p', { className: 'form-note', role: 'status' }, translate('Reading fallback chains…')));
    return panel;
  }
  if (chains.view.ceilings_unreadable) {
    panel.append(makeElement('p', 'usage-error', translate('Spending ceilings (spend.json) could not be read, so no paid agent is handed work until they are. Delete spend.json, then restore a backup to get the ceilings back, or leave it deleted to start over with no ceilings.')));
  }
  if (!chains.view.limits_known) {
    panel.append(makeElement('p', 'form-note', translate('Account limits are not known right now, so a step may read ready when its accounts have no room.')));
  }
  panel.append(chainRow(MACHINE));
  for (const project of projects()) panel.append(chainRow({ kind: 'project', pool: project.pool }));
  if (projects().length === 0) panel.append(makeElement('p', 'form-note', translate('A group gets its own chain once you create one under Classes.')));
  for (const chain of list(chains.view.chains)) {
    if (chain.scope && chain.scope.kind === 'workflow' && list(chain.executors).length) panel.append(chainRow(chain.scope));
  }
  panel.append(lastHandover());
  return panel;
}

// ---- the editor

function savedText(scope) {
  if (scope.kind === 'machine') return translate("This computer's chain is saved.");
  if (scope.kind === 'workflow') return translate('The chain of task {id} is saved.', { id: shortTaskId(scope.id) });
  return translate('The chain of {group} is saved.', { group: scopeName(scope) });
}

function stepChoices(scope, agent) {
  let accounts = list(state.snapshot && state.snapshot.accounts);
  if (scope.kind === 'project' && agent === 'codex') accounts = accounts.filter((account) => servesPool(state.snapshot, account, scope.pool));
  return pinChoices(agent, accounts, chainHooks.kimiAccounts());
}

export function openChainEditor(scope) {
  const part = rowPart(scope);
  const handle = openDialog(translate('Fallback chain: {scope}', { scope: scopeName(scope) }),
    translate('Steps are tried in order: the first agent that can take the task gets it.'), 'chain-edit-' + part);
  let steps = (chainOf(scope) ? chainOf(scope).executors : []).map((step) => ({ ...step }));
  const listElement = el('ol', { className: 'chain-editor', 'aria-label': translate('Steps') });
  const add = el('button', { type: 'button', className: 'button', 'data-focus': 'chain-add' }, translate('+ Add agent'));
  const limitNote = makeElement('p', 'form-note', translate('A chain holds at most 8 agents.'));
  handle.body.append(listElement, add, limitNote);

  const focusIn = (key) => {
    const target = handle.form.querySelector('[data-focus="' + key + '"]');
    if (target) target.focus();
  };
  const stepButton = (text, name, key, disabled, action) => {
    const button = el('button', { type: 'button', className: 'text-button', 'aria-label': name, 'data-focus': key }, text);
    if (disabled) {
      button.disabled = true;
      button.dataset.locked = 'true';
    }
    button.addEventListener('click', action);
    return button;
  };

  function draw() {
    listElement.replaceChildren();
    if (steps.length === 0) listElement.append(el('li', { className: 'form-note' }, translate('No agents yet. Add the first one.')));
    steps.forEach((step, index) => {
      const n = index + 1;
      const name = agentDisplayName(step.agent);
      const item = el('li', { className: 'chain-step' }, makeElement('span', 'chain-step-number', n + '.'));
      if (step.key) {
        item.append(el('div', { className: 'chain-step-fixed' }, el('strong', {}, name), ' ',
          makeElement('span', 'form-note', translate('Pinned to key {name}: not automatic yet (waits for project grants)', { name: step.key }))));
      } else {
        const agentChoice = el('select', { 'aria-label': translate('Agent for step {n}', { n }), 'data-focus': 'chain-step-' + index + '-agent' },
          AGENT_ORDER.map((id) => el('option', { value: id, selected: id === step.agent }, agentDisplayName(id))),
          AGENT_ORDER.includes(step.agent) ? null : el('option', { value: step.agent, selected: true }, translate('{agent} (not automatic)', { agent: name })));
        agentChoice.addEventListener('change', () => {
          steps[index] = { agent: agentChoice.value };
          draw();
          focusIn('chain-step-' + index + '-agent');
        });
        const choices = stepChoices(scope, step.agent);
        if (step.account_id && !choices.some((choice) => choice.id === step.account_id)) {
          choices.push({ id: step.account_id, label: accountDisplayName(step.account_id) });
        }
        const free = step.agent === 'hermes' || step.agent === 'opencode' ? translate('The OpenRouter key') : translate('Any account with room');
        const accountChoice = el('select', { 'aria-label': translate('Account for step {n}', { n }), 'data-focus': 'chain-step-' + index + '-account' },
          el('option', { value: '' }, free),
          choices.map((choice) => el('option', { value: choice.id, selected: choice.id === step.account_id }, choice.label)));
        if (choices.length === 0) {
          accountChoice.disabled = true;
          accountChoice.dataset.locked = 'true';
        }
        accountChoice.addEventListener('change', () => {
          steps[index] = accountChoice.value ? { agent: step.agent, account_id: accountChoice.value } : { agent: step.agent };
        });
        item.append(el('div', { className: 'chain-step-fields' }, agentChoice, accountChoice));
      }
      const move = (offset) => {
        steps = moveStep(steps, index, offset);
        draw();
        const at = index + offset;
        const canAgain = offset < 0 ? at > 0 : at < steps.length - 1;
        focusIn('chain-step-' + at + (canAgain === (offset < 0) ? '-up' : '-down'));
      };
      item.append(el('div', { className: 'chain-step-moves' },
        stepButton(translate('Move up'), translate('Move up: step {n}, {agent}', { n, agent: name }), 'chain-step-' + index + '-up', index === 0, () => move(-1)),
        stepButton(translate('Move down'), translate('Move down: step {n}, {agent}', { n, agent: name }), 'chain-step-' + index + '-down',
          index === steps.length - 1, () => move(1)),
        stepButton(translate('Remove'), translate('Remove: step {n}, {agent}', { n, agent: name }), 'chain-step-' + index + '-remove', false, () => {
          steps.splice(index, 1);
          draw();
          if (steps.length === 0) focusIn('chain-add');
          else focusIn('chain-step-' + Math.min(index, steps.length - 1) + '-agent');
        })));
      listElement.append(item);
    });
    const full = steps.length >= MAX_STEPS;
    add.disabled = full;
    add.dataset.locked = full ? 'true' : 'false';
    limitNote.hidden = !full;
  }

  add.addEventListener('click', () => {
    if (steps.length >= MAX_STEPS) return;
    const agent = AGENT_ORDER.find((id) => !steps.some((step) => step.agent === id)) || 'claude-code';
    steps.push({ agent });
    draw();
    focusIn('chain-step-' + (steps.length - 1) + '-agent');
  });
  draw();
  handle.actions.append(makeSubmit(translate('Save chain')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    if (steps.length === 0) {
      handle.error.textContent = translate('Add an agent, or clear the chain instead.');
      focusIn('chain-add');
      return;
    }
    const executors = steps.map((step) => {
      const sent = { agent: step.agent };
      if (step.account_id) sent.account_id = step.account_id;
      if (step.key) sent.key = step.key;
      return sent;
    });
    runDialogAction(handle, () => commandBridge.setChain(scope, executors, null), savedText(scope)).finally(() => readChains(true));
  });
  if (steps.length) focusIn('chain-step-0-agent');
  else add.focus();
  return handle;
}

function openClearDialog(scope) {
  const group = scopeName(scope);
  let title = translate("Clear this computer's chain?");
  let text = translate('Nothing is handed over while no chain applies.');
  let done = translate("This computer's chain is cleared.");
  if (scope.kind === 'project') {
    title = translate('Clear the chain of {group}?', { group });
    text = translate("Its tasks use this computer's chain again.");
    done = translate('The chain of {group} is cleared.', { group });
  } else if (scope.kind === 'workflow') {
    const id = shortTaskId(scope.id);
    title = translate('Clear the chain of task {id}?', { id });
    text = translate("It uses its group's or this computer's chain again.");
    done = translate('The chain of task {id} is cleared.', { id });
  }
  const handle = openDialog(title, text, scope.kind === 'workflow' ? 'chain-edit-machine' : 'chain-edit-' + rowPart(scope));
  handle.actions.append(el('button', { type: 'submit', className: 'button danger' }, translate('Clear chain')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    runDialogAction(handle, () => commandBridge.setChain(scope, [], null), done).finally(() => readChains(true));
  });
  handle.actions.querySelector('button').focus();
  return handle;
}

// Which chain takes over a group's work: its own, this computer's, or none.
export function groupFallback(pool) {
  if (chainOf({ kind: 'project', pool })) return 'own';
  return chainOf(MACHINE) ? 'machine' : 'none';
}

// The chain a group's card names: its own, else this computer's, else "Not set".
export function groupChainSummary(pool) {
  const chain = chainOf({ kind: 'project', pool }) || chainOf(MACHINE);
  return chainText(chain ? chain.executors : [], agentDisplayName, accountDisplayName);
}
