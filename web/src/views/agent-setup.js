// The set-up dialog of one agent of the catalogue: how to register Lanternwick's tools with it and
// point it at the local proxy for one group (the lines to paste, as `lanternwick agents connect`
// prints them), which saved keys it could start on in a folder, and a launch in Terminal through
// the proxy, on the OpenRouter key or (Hermes) on an Anthropic key.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { launchOffers } from '../agents.js';
import { groupName, groupPhrase } from '../accounts.js';
import { el, makeElement, makeButton } from '../dom.js';
import { navigate } from '../actions.js';
import {
  openDialog, runDialogAction, makeSubmit, labelledField, fieldGroup, makeInput, makeChoice, folderField, lastChosenFolder, formNote,
} from '../dialog.js';
import { copyRow } from './copyable.js';
import { exportLines } from '../shell-lines.js';
import { machineKeyError, machineKeyStatus, modelPicker, readOpenRouter } from './api-keys.js';

const list = (value) => (Array.isArray(value) ? value : []);
const MODEL_PLACEHOLDER = 'claude-sonnet-5-5';

function readError(failure) {
  const worded = wordFailure(failure, 'read');
  return makeElement('p', 'usage-error', translate(worded));
}

function groupChoices() {
  const pools = [];
  for (const account of list(state.snapshot && state.snapshot.accounts)) if (!pools.includes(account.pool)) pools.push(account.pool);
  if (pools.length === 0) pools.push('default');
  return pools.map((pool) => [pool, groupName(pool, state.snapshot && state.snapshot.projects)]);
}

const isTokensGroup = (pool) => list(state.snapshot && state.snapshot.projects).some((project) => project.pool === pool && project.tokens);

const part = (heading, children) => el('div', { className: 'fold-part' }, el('h3', { className: 'fold-part-heading' }, heading), children);

function setupRows(answer, agentId) {
  const rows = [];
  const mcp = answer.mcp || {};
  if (mcp.add_command) rows.push(copyRow(translate('Register the tools'), mcp.add_command, 'mcp-' + agentId));
  if (mcp.config_snippet) {
    rows.push(copyRow(translate('Or add to {place}', { place: mcp.config_path || translate('its config') }), mcp.config_snippet, 'mcp-file-' + agentId));
  }
  if (mcp.supported === false) rows.push(formNote(translate('This agent has no MCP support.')));
  if (answer.anthropic) {
    const env = exportLines(answer.anthropic.env, answer.key_command);
    if (env.length > 0) rows.push(copyRow(translate('Environment'), env.join('\n'), 'env-' + agentId));
    if (answer.anthropic.config_snippet) rows.push(copyRow(translate('Provider in its config'), answer.anthropic.config_snippet, 'cfg-' + agentId));
    if (env.length === 0 && !answer.anthropic.config_snippet && answer.anthropic.base_url) {
      rows.push(copyRow(translate('Anthropic-compatible endpoint'), answer.anthropic.base_url, 'base-' + agentId));
    }
  }
  if (answer.openai) {
    if (answer.openai.base_url) rows.push(copyRow(translate('OpenAI-compatible endpoint'), answer.openai.base_url, 'oai-' + agentId));
  }
  if (answer.key_command) rows.push(copyRow(translate('Key (prints it; nothing to store)'), answer.key_command, 'key-' + agentId));
  for (const text of [answer.requires, answer.warning, answer.notes]) if (text) rows.push(formNote(translate(text)));
  if (answer.launch) rows.push(copyRow(translate('Launch from the command line'), answer.launch, 'launch-cmd-' + agentId));
  return rows;
}

function keyLine(key) {
  const where = groupPhrase(key.pool || 'default', state.snapshot && state.snapshot.projects);
  let kind;
  let use;
  if (key.kind === 'group') {
    kind = translate('Pay-per-token group');
    use = key.usable ? translate('a launch through the proxy {where} uses it', { where }) : translate(key.why_not || '');
  } else if (key.kind === 'anthropic') {
    kind = translate('Anthropic, no ceiling');
    use = translate('choose it below');
  } else {
    kind = 'OpenRouter';
    use = key.scope === 'group' ? translate('used {where}', { where }) : translate("this folder's group has an OpenRouter key of its own");
  }
  if (key.default) use = translate('a launch in this folder uses it');
  const name = key.scope === 'machine' ? translate('This computer') : key.name;
  return el('li', { className: key.default ? 'is-default' : '' },
    kind + ': ' + name + ' · ' + (key.model || translate('no default model')) + ' · ' + use,
    key.default ? [' ', makeElement('span', 'badge', translate('Default'))] : null);
}

export async function openAgentSetup(entry) {
  // Whether the OpenRouter launch is offered follows this computer's key, read here when no view did.
  if (entry.openrouter && machineKeyStatus() === null) await readOpenRouter();
  const name = entry.name;
  const offers = launchOffers(entry);
  const handle = openDialog(translate('Set up {agent}', { agent: name }), offers.toolsOnly
    ? translate("This agent can use Lanternwick's tools; its model requests go to its own service.")
    : translate("Register Lanternwick's tools, then point the agent at Lanternwick's proxy for one group."), 'agent-' + entry.id);
  const group = makeChoice(groupChoices(), groupChoices()[0][0]);
  handle.body.append(labelledField(translate('Group'), group, translate('The group whose selected API-key account this agent uses.')));

  const modelInput = makeInput('');
  modelInput.required = false;
  modelInput.placeholder = MODEL_PLACEHOLDER;
  const hasModelField = entry.id === 'claude-code' || entry.id === 'hermes';
  const modelField = hasModelField ? labelledField(translate('Model'), modelInput, entry.id === 'hermes'
    ? translate('An Anthropic id. Hermes on the pay-per-token group needs one.') : translate('Optional. An Anthropic id.')) : null;
  if (modelField) handle.body.append(modelField);
  const modelShown = () => hasModelField && isTokensGroup(group.value);

  const setupArea = makeElement('div', 'setup-area');
  handle.body.append(setupArea);
  let setupRead = 0;
  async function readSetup() {
    if (modelField) modelField.hidden = !modelShown();
    const mine = ++setupRead;
    setupArea.replaceChildren(formNote(translate('Reading the setup…')));
    try {
      const answer = await commandBridge.agentConnect(entry.id, group.value);
      if (mine === setupRead) setupArea.replaceChildren(...setupRows(answer || {}, entry.id));
    } catch (failure) {
      if (mine === setupRead) setupArea.replaceChildren(readError(failure));
    }
  }
  group.addEventListener('change', readSetup);
  readSetup();

  const folder = offers.folder || offers.openrouter ? folderField(handle, lastChosenFolder(), 'agent-folder-' + entry.id) : null;
  const status = machineKeyStatus();
  const openrouterCanLaunch = offers.openrouter && Boolean(status && status.saved);
  const openrouterMain = openrouterCanLaunch && offers.openrouterMain;
  if (folder) {
    handle.body.append(fieldGroup(translate('Launch in folder'), [folder.node, formNote(offers.folder && !openrouterMain
      ? translate("Starts the agent in Terminal in this folder, on the group's API-key account.") : translate('Starts the agent in Terminal in this folder.'))]));
  }

  const requireFolder = () => (folder ? folder.require() : null);
  function launchThroughProxy() {
    const chosen = requireFolder();
    if (!chosen) return;
    const model = modelShown() && modelInput.value.trim() ? modelInput.value.trim() : null;
    runDialogAction(handle, () => commandBridge.launchAgent(entry.id, group.value, chosen, model),
      translate('Terminal launch requested for {agent}.', { agent: name }), 'launch');
  }

  if (offers.openrouter || entry.id === 'claude-code' || entry.id === 'hermes') {
    const keysArea = makeElement('div', 'launch-keys');
    let keysRead = 0;
    const readKeys = async () => {
      const mine = ++keysRead;
      keysArea.replaceChildren(formNote(translate('Reading the keys…')));
      try {
        const answer = await commandBridge.launchKeys(entry.id, folder && folder.value() ? folder.value() : null);
        if (mine !== keysRead) return;
        const found = list(answer && answer.keys);
        keysArea.replaceChildren(found.length === 0 ? formNote(translate('No key is saved that {agent} can start on.', { agent: name }))
          : el('ul', { className: 'act-list' }, found.map(keyLine)));
      } catch (failure) {
        if (mine === keysRead) keysArea.replaceChildren(readError(failure));
      }
    };
    handle.body.append(part(translate('Keys you can run on'), [keysArea,
      makeButton(translate('Check for the chosen folder'), readKeys, 'text-button', 'launch-keys-' + entry.id)]));
    readKeys();
  }

  let picker = null;
  if (offers.openrouter) {
    const children = [];
    // A key that could not be read may well be saved: the failure is shown, not "no key".
    if (!status && machineKeyError()) {
      children.push(makeElement('p', 'usage-error', translate(machineKeyError())));
    } else if (!status || !status.saved) {
      children.push(formNote(translate('Save an OpenRouter key under API keys first; then {agent} launches on it.', { agent: name })),
        makeButton(translate('Open API keys'), () => { handle.close(); navigate('tokens'); }, 'button', 'open-api-keys-' + entry.id));
    } else if (!offers.modelField) {
      children.push(formNote(translate('{agent} picks its model in its own interface; the key comes from Lanternwick.', { agent: name })));
    } else {
      children.push(formNote(status.model ? translate('Model for this launch. Default: {model}.', { model: status.model })
        : translate('Model for this launch. No default model is saved: name one.')));
      picker = modelPicker(status.model || '', 'launch-' + entry.id);
      children.push(picker.node);
    }
    if (offers.note) children.push(formNote(translate(offers.note)));
    if (openrouterCanLaunch && !openrouterMain) {
      children.push(makeButton(translate('Launch on OpenRouter'), () => launchOnOpenrouter(), 'button', 'openrouter-launch-' + entry.id));
    }
    handle.body.append(part(translate('On the OpenRouter key'), children));
  }
  function launchOnOpenrouter() {
    const chosen = requireFolder();
    if (!chosen) return;
    const model = picker && picker.value() ? picker.value() : null;
    runDialogAction(handle, () => commandBridge.launchOnOpenrouter(entry.id, model, chosen),
      translate('Terminal launch requested for {agent} on OpenRouter.', { agent: name }), 'launch');
  }

  if (entry.id === 'hermes') {
    const area = makeElement('div', 'anthropic-keys');
    area.append(formNote(translate('Reading the saved Anthropic keys…')));
    handle.body.append(part(translate('On an Anthropic key'), area));
    commandBridge.anthropicKeys().then((answer) => {
      const found = list(answer && answer.keys);
      if (found.length === 0) {
        area.replaceChildren(formNote(translate('No Anthropic key is saved. Save one under a name with lanternwick agents anthropic set <name> --key-stdin, then {agent} launches on it.', { agent: name })));
        return;
      }
      const choice = makeChoice(found.map((key) => [key.name, key.name]), found[0].name);
      const model = makeInput(found[0].model || '');
      model.required = false;
      model.placeholder = MODEL_PLACEHOLDER;
      choice.addEventListener('change', () => {
        model.value = (found.find((key) => key.name === choice.value) || {}).model || '';
      });
      area.replaceChildren(labelledField(translate('Key'), choice, translate('Lanternwick counts no spending ceiling for an Anthropic key.')),
        labelledField(translate('Model'), model, translate("An Anthropic id. Empty: the key's default model.")),
        makeButton(translate('Launch on this Anthropic key'), () => {
          const chosen = requireFolder();
          if (!chosen) return;
          runDialogAction(handle, () => commandBridge.launchOnAnthropic(entry.id, choice.value, model.value.trim() || null, chosen),
            translate('Terminal launch requested for {agent} on the Anthropic key {key}.', { agent: name, key: choice.value }), 'launch');
        }, 'button', 'anthropic-launch-' + entry.id));
    }, (failure) => {
      area.replaceChildren(readError(failure));
    });
  }

  if (openrouterMain) {
    handle.actions.append(makeSubmit(translate('Launch on OpenRouter')));
    if (offers.folder) handle.actions.append(makeButton(translate('Launch through the proxy'), launchThroughProxy, 'button', 'proxy-launch-' + entry.id));
  } else if (offers.folder) {
    handle.actions.append(makeSubmit(translate('Launch {agent}', { agent: name })));
  }
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (openrouterMain) launchOnOpenrouter();
    else if (offers.folder) launchThroughProxy();
  });
  group.focus();
}
