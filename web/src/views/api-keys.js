// The API keys view: this computer's OpenRouter key and the groups' own keys with their default
// models and daily ceilings, the open ceiling questions, the task ceilings, and the keys Project
// Brindlepost holds. Its reads live for the page's life; each key reaches the native side through
// one command and is emptied from its field first. Page thread only.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { applyGuardedRead, guardedRead, shortDateTime } from '../helpers.js';
import { displayGroupName, groupPhrase } from '../accounts.js';
import { RECOMMENDED_MODELS, agentName, modelLabel, modelUse, openRouterAgents } from '../agents.js';
import { keyLabel, scopeKey, shortTaskId } from '../routing.js';
import {
  MAX_CEILING, MIN_CEILING, ceilingAmount, ceilingLine, ceilingQuestion, ceilingStopsNote, keyCreditText, keyLimitNote, spendPercent,
  splitListedGroups, usdText,
} from '../ceilings.js';
import { el, makeElement, makeButton, menuButton, renderQuietly, fold } from '../dom.js';
import { runChange } from '../actions.js';
import {
  WordedFailure, openDialog, runDialogAction, labelledField, makeInput, makeChoice, makeSubmit, checkboxField, formNote,
} from '../dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// `groupsRound` counts the drops of the per-group states, so a batch begun before a drop is not taken.
const keys = { status: null, list: null, error: '', groups: null, groupsReading: false, groupsRound: 0, models: null };
// The Agents view fills this in: reading its overview again once a default model changed.
export const keyHooks = { modelChanged: async () => {} };
const ceilings = { view: null, error: '' };
const vault = { list: null, reading: false, error: '' };

// ---- reads

export async function readOpenRouter(stamp = null) {
  const [status, keyList] = await Promise.allSettled([commandBridge.openrouterStatus(), commandBridge.openrouterKeys()]);
  if (status.status === 'fulfilled' && keyList.status === 'fulfilled') {
    if (stamp === null || guard.accepts(stamp)) {
      keys.status = status.value;
      keys.list = keyList.value;
      keys.error = '';
      dropGroupKeys();
    }
  } else {
    keys.error = wordFailure(status.status === 'rejected' ? status.reason : keyList.reason, 'read');
  }
  renderQuietly();
}

// The key list's group keys; the list also holds this computer's key, whose `pool` is null.
const groupKeys = () => list(keys.list && keys.list.keys).filter((key) => typeof key.pool === 'string');

function dropGroupKeys() {
  keys.groups = null;
  keys.groupsRound += 1;
}

// A batch that a new OpenRouter state overtook is thrown away; the next drawing reads the new list's.
async function readGroupKeys() {
  keys.groupsReading = true;
  const round = keys.groupsRound;
  const pools = groupKeys().map((key) => key.pool);
  const answers = await Promise.allSettled(pools.map((pool) => commandBridge.openrouterKeyStatus(pool)));
  if (round === keys.groupsRound) {
    keys.groups = new Map(pools.map((pool, index) => [pool, answers[index].status === 'fulfilled' ? answers[index].value : null]));
  }
  keys.groupsReading = false;
  renderQuietly();
}

export async function readCeilings(quiet = false) {
  const result = await guardedRead(guard, () => commandBridge.ceilings());
  const slot = applyGuardedRead({ view: ceilings.view, error: ceilings.error }, result, quiet, (failure) => wordFailure(failure, 'read'));
  ceilings.view = slot.view;
  ceilings.error = slot.error;
  renderQuietly();
}

async function readVault() {
  vault.reading = true;
  try {
    vault.list = await commandBridge.brindlepostKeys();
    vault.error = '';
  } catch (failure) {
    vault.error = wordFailure(failure, 'read');
  } finally {
    vault.reading = false;
    renderQuietly();
  }
}

// Opening the view: the per-group states are dropped, OpenRouter and the ceilings read again.
export function readApiKeysPage() {
  dropGroupKeys();
  return Promise.all([readOpenRouter(guard.stamp()), readCeilings()]);
}

// ---- names and places

const projects = () => list(state.snapshot && state.snapshot.projects);
const tokensGroup = () => projects().find((project) => project.tokens) || null;

function groupNameOf(pool) {
  const project = projects().find((entry) => entry.pool === pool);
  if (project) return displayGroupName(project);
  const listed = list(keys.list && keys.list.projects).find((entry) => entry.pool === pool);
  return listed ? listed.name : pool;
}

// A ceiling's group is named from the snapshot alone: a group it no longer holds reads as its id.
function ceilingGroupName(pool) {
  const project = projects().find((entry) => entry.pool === pool);
  return project ? displayGroupName(project) : pool;
}

function scopeName(scope) {
  if (!scope || scope.kind === 'machine') return translate('This computer');
  if (scope.kind === 'workflow') return translate('Task {id}', { id: shortTaskId(scope.id) });
  return ceilingGroupName(scope.pool);
}

const anchorKey = (scope) => (scope.kind === 'project' ? 'project-' + scope.pool : scope.kind === 'workflow' ? 'workflow-' + scope.id : 'machine');
const isTokensScope = (scope) => Boolean(scope && scope.kind === 'project' && tokensGroup() && tokensGroup().pool === scope.pool);
const ceilingOf = (scope) => list(ceilings.view && ceilings.view.ceilings).find((entry) => entry.scope && scopeKey(entry.scope) === scopeKey(scope)) || null;
const MACHINE = { kind: 'machine' };

// Where a key is kept: the keyring of the platform, or the data folder when the vault is a file.
function keptSentence() {
  const runtime = state.runtime || {};
  if (runtime.vault === 'file') return translate("The key stays in Lanternwick's data folder on this computer; an agent receives it only when it starts.");
  if (runtime.platform === 'macos') return translate('The key stays in the Keychain; an agent receives it only when it starts.');
  if (runtime.platform === 'windows') return translate('The key stays in Windows Credential Manager; an agent receives it only when it starts.');
  return translate('The key stays in the Secret Service keyring; an agent receives it only when it starts.');
}

function deletedSentence() {
  const runtime = state.runtime || {};
  if (runtime.vault === 'file') return translate('Lanternwick deletes it from its data folder.');
  if (runtime.platform === 'macos') return translate('Lanternwick deletes it from the Keychain.');
  if (runtime.platform === 'windows') return translate('Lanternwick deletes it from Windows Credential Manager.');
  return translate('Lanternwick deletes it from the Secret Service keyring.');
}

function keyTitle(credit, model) {
  const tail = keyLabel(credit && credit.label);
  const title = tail ? translate('Key {tail}', { tail }) : translate('Key saved');
  return model ? title + ' · ' + model : title;
}

function spendMeter(percent) {
  if (percent === null) return null;
  return el('progress', {
    className: 'spend-meter' + (percent >= 100 ? ' is-blocked' : percent >= 80 ? ' is-low' : ''), max: 100, value: percent,
    'aria-label': translate('{percent}% of the daily ceiling spent', { percent }),
  });
}

// ---- ceiling questions

function questionCard(question) {
  const scope = question.scope || MACHINE;
  const name = scope.kind === 'workflow' ? shortTaskId(scope.id) : scope.kind === 'project' ? ceilingGroupName(scope.pool) : null;
  const tokens = isTokensScope(scope);
  const asked = ceilingQuestion(question, name, tokens);
  const headingId = 'ceiling-question-' + question.id;
  const time = shortDateTime(question.reached_at);
  const card = el('div', { className: 'about-panel ceiling-question', role: 'group', 'aria-labelledby': headingId },
    el('strong', { id: headingId }, asked.text),
    makeElement('p', 'form-note', tokens ? translate('Reached {time}. This group serves no request until the next UTC day, unless you raise the ceiling.', { time })
      : translate('Reached {time}. No paid agent starts past it until you answer.', { time })));
  if (asked.note) card.append(makeElement('p', 'form-note', asked.note));
  const actions = makeElement('div', 'row-actions');
  for (const button of asked.buttons) {
    const key = 'ceiling-' + button.answer + '-' + question.id;
    const made = makeButton(button.label, () => answerQuestion(question, button.answer, asked, name, tokens), 'button ceiling-answer', key);
    if (button.disabled) {
      made.disabled = true;
      made.dataset.locked = 'true';
    }
    actions.append(made);
  }
  card.append(actions);
  return card;
}

function answeredText(answer, scope, amount, name, tokens) {
  const values = { usd: amount, group: name, id: name };
  if (answer === 'double') {
    if (scope.kind === 'project') return translate('The daily ceiling of {group} is now {usd}.', values);
    if (scope.kind === 'workflow') return translate('The ceiling of task {id} is now {usd}.', values);
    return translate("This computer's daily ceiling is now {usd}.", values);
  }
  if (scope.kind === 'project') {
    return tokens ? translate('The daily ceiling of {group} stays {usd}. The group serves no request until the next UTC day.', values)
      : translate('The daily ceiling of {group} stays {usd}. Paid agents wait until it resets.', values);
  }
  if (scope.kind === 'workflow') return translate('The ceiling of task {id} stays {usd}.', values);
  return translate("This computer's daily ceiling stays {usd}. Paid agents wait until it resets.", values);
}

async function answerQuestion(question, answer, asked, name, tokens) {
  const scope = question.scope || MACHINE;
  await runChange(async () => {
    const reply = await commandBridge.answerCeiling(question.id, answer);
    if (ceilings.view) ceilings.view = { ...ceilings.view, questions: list(ceilings.view.questions).filter((entry) => entry.id !== question.id) };
    return reply;
  }, () => answeredText(answer, scope, answer === 'double' ? asked.doubled : asked.usd, name, tokens), 'page-title');
  readCeilings(true);
}

// The cards of open questions about the pay-per-token group's ceiling, shown in Classes.
export function tokensQuestionCards() {
  return list(ceilings.view && ceilings.view.questions).filter((question) => isTokensScope(question.scope)).map(questionCard);
}

export function ceilingQuestionsAndError() {
  const parts = [];
  if (ceilings.error) {
    const text = ceilings.error.startsWith('Spending ceilings (spend.json) could not be read') ? translate(ceilings.error)
      : translate('Ceiling questions could not be read.') + ' ' + translate(ceilings.error);
    parts.push(el('div', { className: 'notice error stale-list', role: 'status' }, makeElement('span', '', text),
      makeButton(translate('Retry'), () => readCeilings(), 'text-button', 'ceilings-retry')));
  }
  for (const question of list(ceilings.view && ceilings.view.questions)) parts.push(questionCard(question));
  return parts;
}

// ---- ceiling dialogs

export function openCeilingDialog(scope, trigger) {
  const present = ceilingOf(scope);
  const tokens = isTokensScope(scope);
  const name = scopeName(scope);
  const handle = openDialog(scope.kind === 'machine' ? translate('Daily ceiling for this computer') : translate('Daily ceiling for {group}', { group: name }),
    scope.kind === 'machine' ? translate('Counts every OpenRouter key saved in Lanternwick, added up per UTC day.')
      : tokens ? translate("Counts this group's Claude keys at Anthropic's list price, per UTC day. When it is reached, the group serves no request until the next day.")
        : translate("Counts this group's own key, per UTC day."), trigger);
  const amount = makeInput(present ? Number(present.usd).toFixed(2) : '', 'number');
  amount.min = String(MIN_CEILING);
  amount.max = String(MAX_CEILING);
  amount.step = '0.01';
  amount.inputMode = 'decimal';
  handle.body.append(labelledField(translate('Dollars per UTC day'), amount, tokens ? translate('From $0.01 to $1,000. Turn the group on once it is set.')
    : translate('From $0.01 to $1,000. When it is reached, no paid agent starts until you answer.')));
  const group = tokens ? tokensGroup() : null;
  let turnOn = null;
  if (group && group.off) {
    turnOn = el('input', { type: 'checkbox' });
    turnOn.checked = true;
    handle.body.append(checkboxField(turnOn, translate('Turn the group on now')));
  }
  handle.actions.append(makeSubmit(translate('Save ceiling')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const usd = ceilingAmount(amount.value);
    if (usd === null) {
      handle.error.textContent = translate('Enter an amount from $0.01 to $1,000.');
      amount.focus();
      return;
    }
    const switchOn = Boolean(turnOn && turnOn.checked);
    await runDialogAction(handle, async () => {
      await commandBridge.setCeiling(scope, usd);
      if (switchOn) await commandBridge.projectSwitch(group.pool, true);
    }, () => (scope.kind === 'machine' ? translate('Daily ceiling for this computer: {usd}.', { usd: usdText(usd) })
      : switchOn ? translate('Daily ceiling for {group}: {usd}. The group is on.', { group: name, usd: usdText(usd) })
        : translate('Daily ceiling for {group}: {usd}.', { group: name, usd: usdText(usd) })));
    readCeilings(true);
  });
  amount.focus();
  return handle;
}

function openClearCeilingDialog(scope, trigger) {
  const ceiling = ceilingOf(scope);
  const usd = usdText(ceiling ? ceiling.usd : 0);
  const title = scope.kind === 'machine' ? translate("Remove this computer's daily ceiling of {usd}?", { usd })
    : scope.kind === 'workflow' ? translate('Remove the ceiling of task {id}, {usd}?', { id: shortTaskId(scope.id), usd })
      : translate('Remove the daily ceiling of {group}, {usd}?', { group: scopeName(scope), usd });
  const handle = openDialog(title, isTokensScope(scope) ? translate('The pay-per-token group then serves no request until you set a ceiling again.')
    : translate("Paid agents are then bound only by the key's own limit."), trigger);
  handle.actions.append(el('button', { type: 'submit', className: 'button danger' }, translate('Remove ceiling')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    await runDialogAction(handle, () => commandBridge.setCeiling(scope, null), 'Ceiling removed.');
    readCeilings(true);
  });
  handle.actions.querySelector('button').focus();
}

// ---- the model picker

export function modelPicker(preset, key) {
  const input = el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'moonshotai/kimi-k3.1-pro', list: key + '-models' });
  input.value = preset || '';
  const options = el('datalist', { id: key + '-models' });
  const cards = el('div', { className: 'model-cards', role: 'group', 'aria-label': translate('Recommended models') });
  const status = makeElement('p', 'form-note', translate('Reading OpenRouter\'s models…'));
  function drawCards() {
    const recommended = list(keys.models && keys.models.recommended).length ? keys.models.recommended : RECOMMENDED_MODELS;
    cards.replaceChildren(...recommended.map((model) => {
      const card = el('button', { type: 'button', className: 'model-card', 'data-focus': key + '-model-' + model.id, 'aria-pressed': String(input.value.trim() === model.id) },
        el('strong', {}, model.name), modelUse(model) ? makeElement('span', 'model-use', modelUse(model)) : null,
        makeElement('span', 'model-label', modelLabel(model)), el('code', {}, model.id));
      card.addEventListener('click', () => { input.value = model.id; drawCards(); });
      return card;
    }));
  }
  function drawList() {
    options.replaceChildren(...list(keys.models && keys.models.models).map((model) => el('option', { value: model.id }, model.name)));
    status.textContent = keys.models && keys.models.available
      ? translate('{n} OpenRouter models that can call tools: type to search, or enter any id.', { n: list(keys.models.models).length })
      : translate("OpenRouter's list is unavailable now; the recommended models and typed ids still work.");
    drawCards();
  }
  input.addEventListener('input', drawCards);
  if (keys.models && keys.models.available) drawList();
  else {
    drawCards();
    commandBridge.openrouterModels().then((answer) => { if (answer && answer.available) keys.models = answer; drawList(); },
      () => { drawList(); });
  }
  return {
    node: el('div', { className: 'model-picker' }, el('strong', {}, translate('Recommended models')), cards,
      labelledField(translate('Model'), input), options, status),
    value: () => input.value.trim(),
    input,
  };
}

// ---- key dialogs

function groupHasKey(pool) {
  return list(keys.list && keys.list.keys).some((key) => key.pool === pool);
}

export function openKeyDialog(pool = null, trigger = '') {
  const name = pool ? groupNameOf(pool) : null;
  const has = pool ? groupHasKey(pool) : Boolean(keys.status && keys.status.saved);
  const title = pool ? (has ? translate('Replace the key of “{name}”', { name }) : translate('A key for “{name}”', { name }))
    : has ? translate('Replace the OpenRouter key') : translate('Add an OpenRouter key');
  let description = translate('Create a key at openrouter.ai/settings/keys; a spending limit on it caps what agents can spend.');
  if (pool) description += ' ' + translate("Agents started in this group's folders run on it.");
  const handle = openDialog(title, description, trigger);
  const key = makeInput('', 'password');
  key.placeholder = 'sk-or-…';
  key.autocomplete = 'new-password';
  handle.body.append(labelledField(translate('Key'), key, translate('An OpenRouter key starts with sk-or-. Lanternwick never shows it again.')));
  const preset = pool ? (list(keys.list && keys.list.keys).find((entry) => entry.pool === pool) || {}).model : keys.status && keys.status.model;
  const picker = modelPicker(preset, 'key-model');
  handle.body.append(el('h3', {}, translate('Default model')), picker.node);
  handle.actions.append(makeSubmit(translate(has ? 'Replace key' : 'Save key')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const secret = key.value.trim();
    key.value = '';
    const model = picker.value() || null;
    await runDialogAction(handle, async () => {
      const answer = await commandBridge.openrouterSave(secret, model, pool);
      await readOpenRouter();
      return answer;
    }, () => (pool ? translate('Key saved for “{name}”. Agents started in its folders run on it.', { name })
      : translate('OpenRouter key saved. Agents launched on it receive it when they start.')));
  });
  key.focus();
  return handle;
}

function openModelDialog(pool, trigger) {
  const name = pool ? groupNameOf(pool) : null;
  const handle = openDialog(pool ? translate('Default model of “{name}”', { name }) : translate('Default model'),
    translate('The OpenRouter model agents start on unless a launch names another.'), trigger);
  const preset = pool ? (list(keys.list && keys.list.keys).find((entry) => entry.pool === pool) || {}).model : keys.status && keys.status.model;
  const picker = modelPicker(preset, 'default-model');
  handle.body.append(picker.node);
  handle.actions.append(makeSubmit(translate('Save model')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const model = picker.value();
    runDialogAction(handle, async () => {
      const answer = await commandBridge.openrouterModel(model, pool);
      await readOpenRouter();
      await keyHooks.modelChanged();
      return answer;
    }, () => translate('Agents launch on {model}.', { model }));
  });
  picker.input.focus();
}

function openRemoveKeyDialog(pool, trigger) {
  const name = pool ? groupNameOf(pool) : null;
  let description = deletedSentence() + ' ' + translate('Agents already running keep working; new launches need a key again.');
  const stops = pool ? ceilingStopsNote(ceilingOf({ kind: 'project', pool })) : null;
  if (stops) description += ' ' + stops;
  const handle = openDialog(pool ? translate('Remove the key of “{name}”?', { name }) : translate('Remove the OpenRouter key?'), description, trigger);
  handle.actions.append(el('button', { type: 'submit', className: 'button danger' }, translate('Remove key')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    await runDialogAction(handle, async () => {
      const answer = await commandBridge.openrouterRemove(pool);
      await readOpenRouter();
      return answer;
    }, () => (pool ? translate('The key of “{name}” is removed; its agents use the machine\'s key again.', { name }) : translate('OpenRouter key removed.')));
    readCeilings(true);
  });
  handle.actions.querySelector('button').focus();
}

function openGiveDialog(groups) {
  const handle = openDialog(translate('Give a group its own key'), translate("Agents started in its folders then spend that key; the other groups keep this computer's."), 'key-give');
  const choice = makeChoice(groups.map((group) => [group.pool, group.name]), groups[0] && groups[0].pool);
  handle.body.append(labelledField(translate('Group'), choice));
  handle.actions.append(makeSubmit(translate('Continue')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    const pool = choice.value;
    handle.close();
    openKeyDialog(pool, 'key-give');
  });
  choice.focus();
}

// ---- folds

function spentLine(ceiling, spent) {
  if (!ceiling) return finite(spent) ? translate('{spent} spent today · no daily ceiling', { spent: usdText(spent) }) : translate('No daily ceiling');
  if (ceiling.active === false) return ceilingLine(ceiling);
  if (!finite(spent)) return translate('Daily ceiling {usd} · spent today not read', { usd: usdText(ceiling.usd) });
  return translate('{spent} of {usd} spent today', { spent: usdText(spent), usd: usdText(ceiling.usd) });
}

function machineCeilingBlock() {
  const block = makeElement('div', 'ceiling-block');
  if (!ceilings.view) {
    block.append(makeElement('p', 'form-note', translate(ceilings.error ? 'Daily ceiling: not read' : 'Reading spending ceilings…')));
    return block;
  }
  const ceiling = ceilingOf(MACHINE);
  block.append(makeElement('p', 'ceiling-line', ceilingLine(ceiling)), makeElement('p', 'form-note', translate('Counts every OpenRouter key saved in Lanternwick, added up per UTC day.')));
  const actions = makeElement('div', 'row-actions');
  actions.append(makeButton(translate('Set ceiling…'), () => openCeilingDialog(MACHINE), 'button', 'ceiling-set-machine'));
  if (ceiling) actions.append(makeButton(translate('Clear'), () => openClearCeilingDialog(MACHINE, 'ceiling-set-machine'), 'text-button danger', 'ceiling-clear-machine'));
  block.append(actions);
  return block;
}

function machineKeyBody() {
  const agents = openRouterAgents().map((entry) => agentName(entry.id)).join(', ');
  const parts = [makeElement('p', 'form-note', translate('Save one OpenRouter key, and these agents launch on it with the model you choose: {agents}.', { agents }) + ' ' + keptSentence())];
  const status = keys.status;
  if (!status) {
    if (keys.error) {
      parts.push(el('p', { className: 'usage-error' }, translate(keys.error), ' ',
        makeButton(translate('Retry'), () => readOpenRouter(), 'text-button', 'openrouter-retry')));
    } else {
      parts.push(makeElement('p', 'form-note', translate('Reading the OpenRouter key…')));
    }
    return parts;
  }
  if (!status.saved) {
    parts.push(makeElement('p', '', translate('No key is saved.')), makeButton(translate('Add OpenRouter key'), () => openKeyDialog(null, 'openrouter-add'), 'button primary', 'openrouter-add'));
    if (groupKeys().length > 0 || ceilingOf(MACHINE)) parts.push(machineCeilingBlock());
    return parts;
  }
  const ceiling = ceilingOf(MACHINE);
  const card = el('div', { className: 'account-card key-card' },
    el('div', { className: 'key-head' }, el('strong', {}, keyTitle(status.credit, null)),
      makeElement('span', 'form-note', status.model ? translate('Default model: {model}', { model: status.model }) : translate('No default model: each launch names one.'))));
  if (status.credit) card.append(makeElement('p', 'key-rest', keyCreditText(status.credit)));
  else if (status.credit_error) card.append(makeElement('p', 'usage-error', translate(status.credit_error)));
  let spend;
  if (ceilings.error && !ceilings.view) spend = makeElement('p', 'key-spend', translate('Daily ceiling: not read'));
  else if (!ceilings.view) spend = makeElement('p', 'key-spend', translate('Reading spending ceilings…'));
  else {
    const text = makeElement('span', 'key-spend-text', ceilingLine(ceiling));
    spend = el('p', { className: 'key-spend' }, text);
    if (ceiling && ceiling.active !== false) {
      const values = [status.credit && status.credit.usage_daily, ...groupKeys().map((key) => {
        const answer = keys.groups ? keys.groups.get(key.pool) : null;
        return answer && answer.credit ? answer.credit.usage_daily : null;
      })];
      if (keys.groups && values.every(finite)) {
        const total = values.reduce((sum, value) => sum + value, 0);
        text.append(' · ' + translate('{spent} spent today on every key', { spent: usdText(total) }));
        spend.append(spendMeter(spendPercent(total, ceiling.usd)));
      }
    }
  }
  card.append(spend, makeElement('p', 'form-note', translate('Counts every OpenRouter key saved in Lanternwick, added up per UTC day.')));
  if (ceiling && ceiling.active !== false) {
    const note = keyLimitNote(ceiling.usd, status.credit);
    if (note) card.append(makeElement('p', 'form-note', note));
  }
  const items = [
    { label: translate('Change model'), action: () => openModelDialog(null, 'menu-key-machine') },
    { label: translate('Replace key'), action: () => openKeyDialog(null, 'menu-key-machine') },
    { label: translate('Set ceiling…'), action: () => openCeilingDialog(MACHINE) },
  ];
  if (ceiling) items.push({ label: translate('Clear ceiling'), action: () => openClearCeilingDialog(MACHINE, 'menu-key-machine') });
  items.push({ label: translate('Remove key'), className: 'danger', action: () => openRemoveKeyDialog(null, 'menu-key-machine') });
  card.append(menuButton('key-machine', translate("This computer's key"), items));
  parts.push(card, makeElement('p', 'form-note', translate('Launch an agent on the key from Agents: its Set up button under Installed. CLI: lanternwick agents launch <agent> --openrouter.')));
  return parts;
}

function groupKeyRow(group) {
  const pool = group.pool;
  const scope = { kind: 'project', pool };
  const key = list(keys.list.keys).find((entry) => entry.pool === pool) || null;
  const answer = key && keys.groups ? keys.groups.get(pool) : null;
  const credit = answer && answer.credit ? answer.credit : null;
  const spent = credit ? credit.usage_daily : null;
  const ceiling = ceilingOf(scope);
  const spend = el('p', { className: 'key-spend' }, makeElement('span', 'key-spend-text', spentLine(ceiling, spent)));
  if (ceiling && ceiling.active !== false && finite(spent)) spend.append(spendMeter(spendPercent(spent, ceiling.usd)));
  const info = el('div', { className: 'key-row-info' },
    el('div', { className: 'key-row-head' }, el('strong', {}, group.name), makeElement('span', 'form-note', ' ' + (key ? keyTitle(credit, key.model) : translate('No own key')))),
    spend);
  if (ceiling && ceiling.active !== false) {
    const note = keyLimitNote(ceiling.usd, credit);
    if (note) info.append(makeElement('p', 'form-note', note));
  }
  const row = el('li', { className: 'key-row', 'data-anchor': anchorKey(scope) }, info);
  const menuKey = 'key-' + pool;
  const items = key ? [
    { label: translate('Change model'), action: () => openModelDialog(pool, 'menu-' + menuKey) },
    { label: translate('Replace key'), action: () => openKeyDialog(pool, 'menu-' + menuKey) },
    { label: translate('Set ceiling…'), action: () => openCeilingDialog(scope) },
  ] : [{ label: translate('Add key…'), action: () => openKeyDialog(pool, 'menu-' + menuKey) }];
  if (ceiling) items.push({ label: translate('Clear ceiling'), action: () => openClearCeilingDialog(scope, 'menu-' + menuKey) });
  if (key) items.push({ label: translate('Remove key'), className: 'danger', action: () => openRemoveKeyDialog(pool, 'menu-' + menuKey) });
  row.append(menuButton(menuKey, translate('Key of {name}', { name: group.name }), items));
  return row;
}

function groupKeysBody() {
  const parts = [makeElement('p', 'form-note', translate("Give a group its own key, for example a client's, and agents started in its folders spend that key; the others keep the machine's."))];
  if (!keys.list) {
    parts.push(makeElement('p', 'form-note', translate('Reading the OpenRouter key…')));
    return parts;
  }
  const tokens = tokensGroup();
  const groups = list(keys.list.projects).filter((group) => !tokens || group.pool !== tokens.pool);
  if (groups.length === 0) {
    parts.push(makeElement('p', 'form-note', translate('There are no groups yet. Create one under Classes, then give it a key here.')));
    return parts;
  }
  const withCeiling = list(ceilings.view && ceilings.view.ceilings).filter((entry) => entry.scope && entry.scope.kind === 'project').map((entry) => entry.scope.pool);
  const split = splitListedGroups(groups, list(keys.list.keys).map((key) => key.pool), withCeiling);
  if (split.listed.length) parts.push(el('ul', { className: 'key-list', 'aria-label': translate('Group keys') }, split.listed.map(groupKeyRow)));
  if (split.others.length) {
    const n = split.others.length;
    parts.push(makeElement('p', 'form-note', keys.status && keys.status.saved
      ? pluralText(n, ["{n} group uses this computer's key.", "{n} groups use this computer's key."])
      : pluralText(n, ['{n} group has no key of its own, and this computer has none: agents in its folders cannot start on OpenRouter.',
        '{n} groups have no key of their own, and this computer has none: agents in their folders cannot start on OpenRouter.'])),
    makeButton(translate('Give a group its own key…'), () => openGiveDialog(split.others), 'button', 'key-give'));
  }
  return parts;
}

// ---- Project Brindlepost

const VAULT_KINDS = { anthropic: 'Anthropic', openai: 'OpenAI', openrouter: 'OpenRouter' };

function savedPlace(place) {
  if (place.kind === 'account') return translate('account {label}', { label: place.label });
  if (place.kind === 'anthropic') return translate('named key {name}', { name: place.name });
  if (place.pool) return translate('OpenRouter key {where}', { where: groupPhrase(place.pool, projects()) });
  return translate("this computer's OpenRouter key");
}

function rereadVault() {
  vault.list = null;
  vault.error = '';
  readVault();
}

function openVaultAddDialog(entry) {
  const anthropic = entry.kind === 'anthropic';
  const handle = openDialog(translate('Add {slot}', { slot: entry.slot }), anthropic
    ? translate('An Anthropic key becomes an account in the pay-per-token group, which counts it against its daily ceiling. It can also be a named key Hermes runs on directly, which no ceiling counts.')
    : translate("An OpenRouter key becomes the key agents run on, on this computer or in one group's folders, under its spending ceiling."),
  'brindlepost-add-' + entry.slot);
  const name = makeInput('', 'text');
  name.required = false;
  name.maxLength = 80;
  const model = makeInput('', 'text');
  model.required = false;
  let where = null;
  let usedBy = null;
  let modelField;
  if (anthropic) {
    where = makeChoice([['account', translate('Account in the pay-per-token group')], ['both', translate('Account and a named key for Hermes')],
      ['agent', translate('Named key for Hermes only')]], 'account');
    name.placeholder = String(entry.project || '').toLowerCase();
    model.placeholder = 'claude-sonnet-5-5';
    modelField = labelledField(translate('Model'), model, translate("Optional. The named key's default model."));
    handle.body.append(labelledField(translate('Where'), where),
      labelledField(translate('Name'), name, translate("Optional. The account's name, or the named key's (lowercase letters, digits, hyphens).")), modelField);
    const follow = () => { modelField.hidden = where.value === 'account'; };
    where.addEventListener('change', follow);
    follow();
  } else {
    const tokens = tokensGroup();
    usedBy = makeChoice([['', translate('This computer')], ...list(keys.list && keys.list.projects)
      .filter((group) => !tokens || group.pool !== tokens.pool).map((group) => [group.pool, group.name])], '');
    model.placeholder = 'moonshotai/kimi-k2';
    handle.body.append(labelledField(translate('Used by'), usedBy), labelledField(translate('Model'), model, translate('Optional. The model agents start on.')));
  }
  const replace = el('input', { type: 'checkbox' });
  handle.body.append(checkboxField(replace, translate('Replace a key already saved there')));
  handle.actions.append(makeSubmit(translate('Add')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const to = anthropic ? where.value : null;
    const request = {
      slot: entry.slot, to, name: name.value.trim() || null, pool: anthropic ? null : (usedBy.value || null),
      model: to === 'account' ? null : (model.value.trim() || null), replace: replace.checked,
    };
    runDialogAction(handle, async () => {
      const answer = await commandBridge.brindlepostKeyAdd(request);
      rereadVault();
      await readOpenRouter();
      if (answer && typeof answer.failed === 'string') throw new WordedFailure(translate(wordFailure(answer.failed, 'change')));
      return answer;
    }, () => (anthropic && to !== 'agent'
      ? translate('{slot} is in the pay-per-token group. Set its daily ceiling and turn it on under Classes to launch on it.', { slot: entry.slot })
      : translate('{slot} is saved. Agents can start on it now.', { slot: entry.slot })));
  });
  (where || usedBy).focus();
}

function vaultBody() {
  const parts = [makeElement('p', 'form-note', translate("Keys Project Brindlepost holds for Anthropic, OpenAI and OpenRouter, by name. Adding one moves its value into Lanternwick's store without showing it anywhere."))];
  const again = (key) => makeButton(translate('Read again'), rereadVault, 'text-button', key);
  if (vault.error) {
    parts.push(el('p', { className: 'usage-error' }, translate(vault.error), ' ', again('brindlepost-retry')));
    return parts;
  }
  if (!vault.list) {
    parts.push(makeElement('p', 'form-note', translate('Reading Project Brindlepost…')));
    return parts;
  }
  if (vault.list.state !== 'ok') {
    parts.push(el('p', {}, vault.list.why ? translate(vault.list.why) : translate('Project Brindlepost is not available.'), ' ', again('brindlepost-retry')));
    return parts;
  }
  const entries = list(vault.list.keys);
  if (entries.length === 0) {
    parts.push(el('p', {}, translate('Project Brindlepost holds no Anthropic, OpenAI or OpenRouter key an agent can run on.'), ' ', again('brindlepost-retry')));
    return parts;
  }
  parts.push(el('ul', { className: 'key-list' }, entries.map((entry) => {
    const facts = [entry.slot, VAULT_KINDS[entry.kind] || entry.kind];
    if (entry.expires) facts.push(translate(entry.expired ? 'expired {day}' : 'expires {day}', { day: entry.expires }));
    const added = list(entry.added);
    if (added.length) facts.push(translate('saved as {where}', { where: added.map(savedPlace).join(', ') }));
    else if (!entry.can_add && entry.why_not) facts.push(translate(entry.why_not));
    const row = el('li', { className: 'key-row' }, makeElement('span', '', facts.join(' · ')));
    if (entry.can_add) {
      row.append(' ', makeButton(translate(added.length ? 'Add again' : 'Add'), () => openVaultAddDialog(entry), 'text-button', 'brindlepost-add-' + entry.slot));
    }
    return row;
  })), again('brindlepost-refresh'));
  return parts;
}

function taskCeilingsFold() {
  const tasks = list(ceilings.view && ceilings.view.ceilings).filter((entry) => entry.scope && entry.scope.kind === 'workflow');
  if (tasks.length === 0) return null;
  return fold({
    key: 'keys-tasks', title: translate('Task ceilings'), open: true, stateText: pluralText(tasks.length, ['{n} task', '{n} tasks']),
    body: () => [
      makeElement('p', 'form-note', translate('Counted on the key since the first paid hand-over; other work on the same key counts too.')),
      el('p', {}, translate('Set from the command line:'), ' ', el('code', {}, 'lanternwick continue --ceiling <usd>')),
      el('ul', { className: 'key-list', 'aria-label': translate('Task ceilings') }, tasks.map((entry) => el('li', { className: 'key-row' },
        el('strong', {}, scopeName(entry.scope)), ' ', usdText(entry.usd), ' ',
        makeButton(translate('Clear'), () => openClearCeilingDialog(entry.scope, 'page-title'), 'text-button danger', 'ceiling-clear-' + anchorKey(entry.scope))))),
    ],
  });
}

export function renderApiKeysView() {
  if (!keys.status && !keys.error) readOpenRouter(guard.stamp());
  if (keys.list && !keys.groups && !keys.groupsReading) readGroupKeys();
  if (!vault.list && !vault.reading && !vault.error) readVault();
  const status = keys.status;
  const machineState = status ? (status.saved ? keyTitle(status.credit, status.model) : translate('No key')) : '';
  const withKey = keys.list ? groupKeys().length : null;
  const vaultState = vault.list ? (vault.list.state === 'ok' ? pluralText(list(vault.list.keys).length, ['{n} key', '{n} keys']) : translate('Not available')) : '';
  return [
    ...ceilingQuestionsAndError(),
    makeElement('p', 'surface-note', translate("Agents that run on an API key (Hermes Agent, OpenCode, pi, Kimi Code CLI and others on OpenRouter) take the key of the group whose folder they start in. A folder outside every group, or a group without a key of its own, uses this computer's key. A key you change applies from the next launch; running agents keep the one they started with.")),
    fold({ key: 'keys-machine', title: translate("This computer's key"), stateText: machineState, open: true, body: machineKeyBody }),
    fold({ key: 'keys-groups', title: translate('Group keys'), open: true,
      stateText: withKey === null ? '' : pluralText(withKey, ['{n} with its own key', '{n} with their own key']), body: groupKeysBody }),
    fold({ key: 'keys-brindlepost', title: translate('From Project Brindlepost'), stateText: vaultState, open: true, body: vaultBody }),
    taskCeilingsFold(),
  ];
}

// This computer's OpenRouter key as last read: its status answer, or null before the first read.
export const machineKeyStatus = () => keys.status;
// The worded failure of the last OpenRouter read, or an empty text.
export const machineKeyError = () => keys.error;

// A group's OpenRouter key as read: "reading", "own" (with its model), "machine" or "none".
export function groupKeyState(pool) {
  if (!keys.status || !keys.list) return { state: 'reading' };
  const own = list(keys.list.keys).find((key) => key.pool === pool);
  if (own) return { state: 'own', model: own.model || null };
  return { state: keys.status.saved ? 'machine' : 'none' };
}

// A group's daily ceiling once the ceilings are read; `read` is false before, `failed` while no
// answer came and the last read failed.
export function groupCeiling(pool) {
  return { read: ceilings.view !== null, failed: ceilings.view === null && ceilings.error !== '', ceiling: ceilingOf({ kind: 'project', pool }) };
}

export const openRouterHeld = () => keys.status !== null;
