// The Agents view: which coding agents may take over work, how sessions Lanternwick starts treat
// permission prompts, the default agent, the agents found and those that can be installed, the
// fallback chains, and how agents connect to the command-line tool's tool server. The native side
// owns every setting; the page reads the overview, the set-up facts and Hermes's model. Page thread only.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { catalogueEntry, defaultAgentChoices, orderAgents, toolsChecklist } from '../agents.js';
import { el, makeElement, makeButton, renderQuietly, focusKey, fold } from '../dom.js';
import { runChange, navigate } from '../actions.js';
import { openDialog, runDialogAction, labelledField, makeInput, makeChoice, makeSubmit } from '../dialog.js';
import { anyChain, chainHooks, chainsHeld, chainsPanel, machineChainSummary, readChains } from './chains.js';
import { kimiAnswer } from './kimi.js';
import { addressLink, copyButton, copyRow } from './copyable.js';
import { ceilingQuestionsAndError, keyHooks, readCeilings } from './api-keys.js';
import { openAgentSetup } from './agent-setup.js';

const list = (value) => (Array.isArray(value) ? value : []);
const overview = { answer: null, error: '' };
const setup = { answer: null, failed: false };
// A failed Hermes read is worded (and so reported) only when its row shows it.
const hermes = { answer: null, failure: null, error: '' };

chainHooks.agentName = (id) => {
  const agent = list(overview.answer && overview.answer.agents).find((entry) => entry.id === id);
  return agent ? agent.name : id;
};
chainHooks.kimiAccounts = () => list(kimiAnswer() && kimiAnswer().accounts).map((entry) => entry.account || entry).filter(Boolean);

export async function readOverview() {
  try {
    overview.answer = await commandBridge.agentsOverview();
    overview.error = '';
  } catch (failure) {
    overview.error = wordFailure(failure, 'read');
  }
  renderQuietly();
}

export async function readAgentSetup() {
  try {
    setup.answer = await commandBridge.agentSetup();
    setup.failed = false;
  } catch {
    setup.failed = true;
  }
  renderQuietly();
}

export async function readHermes() {
  try {
    hermes.answer = await commandBridge.hermesModel();
    hermes.failure = null;
    hermes.error = '';
  } catch (failure) {
    hermes.failure = failure;
    hermes.error = '';
  }
  renderQuietly();
}

// A default model changed under API keys: the agents' models are read again (a failed read keeps
// the held overview).
keyHooks.modelChanged = readOverview;

export const overviewHeld = () => overview.answer !== null;

// Entering the view: the overview, the chains and the ceilings.
export function openAgents() {
  readOverview();
  readChains();
  readCeilings();
}

const agents = () => orderAgents(list(overview.answer && overview.answer.agents));
const agentLabel = (agent) => agent.name || agent.id;

function changeAndReread(action, success, focus) {
  return runChange(async () => {
    const answer = await action();
    await readOverview();
    return answer;
  }, success, focus);
}

// ---- agent settings

function segmented(label, options) {
  const group = el('div', { className: 'segmented', role: 'group', 'aria-label': label });
  for (const option of options) {
    const button = makeButton(option.label, () => { if (!option.on) option.press(); }, option.on ? 'segment is-on' : 'segment', option.key);
    button.setAttribute('aria-pressed', String(option.on));
    group.append(button);
  }
  return group;
}

function permissionsPart() {
  const current = overview.answer.permissions;
  const set = (value) => changeAndReread(() => commandBridge.agentPermissions(value),
    value === 'bypass' ? translate('Sessions Lanternwick starts now skip permission prompts.') : translate('Sessions Lanternwick starts now ask for permission.'),
    'permissions-' + value);
  const note = current === 'ask' ? translate('Claude Code and Codex ask you before they edit files or run commands.')
    : current === 'bypass' ? translate('Claude Code and Codex edit files and run commands without asking first.')
      : translate('This version does not report the setting yet.');
  return el('div', { className: 'agent-setting' }, el('h3', {}, translate('Permissions')),
    segmented(translate('Permissions'), [
      { label: translate('Bypass permission prompts'), on: current === 'bypass', key: 'permissions-bypass', press: () => set('bypass') },
      { label: translate('Ask'), on: current === 'ask', key: 'permissions-ask', press: () => set('ask') },
    ]),
    makeElement('p', 'form-note', note));
}

function defaultSuccess(agent) {
  return agent ? translate('{agent} is the default agent.', { agent: agentLabel(agent) }) : translate('The default agent is Auto.');
}

function defaultPart() {
  const all = list(overview.answer.agents);
  const chips = defaultAgentChoices(all, overview.answer.default || null).map((choice) => {
    const key = 'default-agent-' + (choice.id || 'auto');
    const button = makeButton((choice.on ? '✓ ' : '') + choice.label, () => {
      if (choice.on) return;
      const agent = all.find((entry) => entry.id === choice.id) || null;
      changeAndReread(() => commandBridge.agentDefault(choice.id), defaultSuccess(agent), key);
    }, choice.on ? 'choice-chip is-on' : 'choice-chip', key);
    button.setAttribute('aria-pressed', String(choice.on));
    return button;
  });
  return el('div', { className: 'agent-setting' }, el('h3', {}, translate('Default agent')),
    makeElement('p', 'form-note', translate('The agent that takes over a workflow when none is named: lanternwick continue without an account hands it there, and Orvane starts with it unless a project sets its own. Fallback chains keep their own order.')),
    el('div', { className: 'choice-chips', role: 'group', 'aria-label': translate('Default agent') }, chips),
    makeElement('p', 'form-note', translate('Auto: lanternwick continue asks for an account, and Orvane uses its own choice. Claude Code, Codex and Kimi Code continue on whichever of their accounts has room; Hermes and OpenCode on the OpenRouter key.')));
}

function scrollAndFocus(elementId, key) {
  const target = document.getElementById(elementId);
  if (target) target.scrollIntoView({ block: 'start' });
  focusKey(key);
}

function takeoverPart() {
  const enabled = agents().filter((agent) => agent.installed && agent.switchable && agent.enabled);
  const first = agents().find((agent) => agent.installed && agent.switchable);
  return el('div', { className: 'agent-setting' }, el('h3', {}, translate('Agents that take over work')),
    makeElement('p', 'form-note', enabled.length ? translate('Enabled: {agents}.', { agents: enabled.map(agentLabel).join(', ') })
      : translate('No installed agent takes over work.')),
    makeButton(translate('Choose under Installed'), () => scrollAndFocus('installed-heading', first ? 'agent-on-' + first.id : ''), 'text-button', 'settings-takeover'));
}

function chainPart() {
  return el('div', { className: 'agent-setting' }, el('h3', {}, translate("This computer's fallback chain")),
    makeElement('p', 'form-note', chainsHeld() ? machineChainSummary() : translate('Reading fallback chains…')),
    makeButton(translate('Edit under Fallback chains'), () => scrollAndFocus('chain-row-machine', 'chain-edit-machine'), 'text-button', 'settings-chain'));
}

function settingsPanel() {
  return el('section', { className: 'about-panel', 'aria-labelledby': 'agent-settings-heading' },
    el('h2', { id: 'agent-settings-heading' }, translate('Agent settings')),
    makeElement('p', 'form-note', translate('Applies to every session Lanternwick starts on this computer.')),
    permissionsPart(), defaultPart(), takeoverPart(), chainPart());
}

// ---- installed and available

function commandCode(command) {
  const code = el('code', { className: 'agent-command' });
  const parts = String(command || '').split(/(?<=[/-])/);
  parts.forEach((part, index) => {
    code.append(part);
    if (index < parts.length - 1) code.append(el('wbr'));
  });
  return code;
}

function enableSuccess(agent, on) {
  if (on) return translate('{agent} can take over work again.', { agent: agentLabel(agent) });
  return agent.default ? translate('{agent} no longer takes over work. The default agent is Auto again.', { agent: agentLabel(agent) })
    : translate('{agent} no longer takes over work.', { agent: agentLabel(agent) });
}

function hermesLine(agent) {
  if (agent.id !== 'hermes') return [];
  const parts = [];
  if (hermes.answer && hermes.answer.installed) {
    parts.push(makeElement('p', 'account-meta', [
      translate('Model: {model}', { model: hermes.answer.model || translate('not set') }),
      translate('Provider: {provider}', { provider: hermes.answer.provider || translate('not set') }),
    ].join(' · ')));
  }
  if (hermes.failure && !hermes.error) hermes.error = wordFailure(hermes.failure, 'read');
  if (hermes.error) parts.push(makeElement('p', 'usage-error', translate(hermes.error)));
  return parts;
}

function agentRow(agent) {
  const off = agent.switchable && !agent.enabled;
  const name = agentLabel(agent);
  const controls = makeElement('div', 'agent-controls');
  if (agent.switchable) {
    controls.append(segmented(translate('{agent} takes over work', { agent: name }), [
      { label: translate('Enabled'), on: agent.enabled, key: 'agent-on-' + agent.id,
        press: () => changeAndReread(() => commandBridge.agentEnable(agent.id, true), enableSuccess(agent, true), 'agent-on-' + agent.id) },
      { label: translate('Disabled'), on: !agent.enabled, key: 'agent-off-' + agent.id,
        press: () => changeAndReread(() => commandBridge.agentEnable(agent.id, false), enableSuccess(agent, false), 'agent-off-' + agent.id) },
    ]));
    const slot = makeElement('span', 'default-slot');
    if (agent.default) slot.append(makeElement('span', 'badge default-badge', '✓ ' + translate('Default')));
    else if (agent.enabled) {
      slot.append(makeButton(translate('Set default'), () => changeAndReread(() => commandBridge.agentDefault(agent.id),
        defaultSuccess(agent), 'agent-default-' + agent.id), 'text-button', 'agent-default-' + agent.id));
    }
    controls.append(slot);
  } else {
    controls.append(makeElement('span', 'badge muted', translate('Tools only')), makeElement('span', 'default-slot'));
  }
  const entry = catalogueEntry(agent.id);
  if (entry) controls.append(makeButton(translate('Set up'), () => openAgentSetup(entry), 'button', 'agent-' + agent.id));
  const details = fold({
    key: 'agent-more-' + agent.id, level: 'h3', title: translate('Details'),
    body: () => [
      makeElement('p', 'form-note', agent.switchable ? translate('Lanternwick can hand a workflow to it and launch it from Agents.')
        : translate("It can use Lanternwick's tools (lanternwick mcp); Lanternwick cannot hand it a workflow yet.")),
      agent.id === 'hermes' ? makeButton(translate("Change Hermes's model"), () => {
        if (hermes.answer) openHermesDialog();
        else readHermes();
      }, 'button', 'hermes-change') : null,
      agent.url ? addressLink(agent.url) : null,
    ],
  });
  details.querySelector('.fold-toggle').dataset.focus = 'agent-more-' + agent.id;
  return el('div', { className: off ? 'agent-row is-off' : 'agent-row' },
    el('div', { className: 'agent-info' },
      el('div', { className: 'agent-title' }, el('strong', {}, name),
        agent.switchable && agent.disabled ? [' ', makeElement('span', 'badge muted', translate('Disabled'))] : null),
      commandCode(agent.command), hermesLine(agent)),
    controls, details);
}

function installedPanel() {
  const installed = agents().filter((agent) => agent.installed);
  return el('section', { className: 'about-panel', 'aria-labelledby': 'installed-heading' },
    el('h2', { id: 'installed-heading' }, translate('Installed'), ' ',
      makeElement('span', 'badge', pluralText(installed.length, ['{n} detected', '{n} detected']))),
    makeElement('p', 'form-note', translate('Enabled agents can take over a workflow whose account ran out: in fallback chains and with lanternwick continue. Disable one to keep work away from it; switching accounts is not affected.')),
    installed.map(agentRow));
}

function availablePanel() {
  const missing = list(overview.answer.agents).filter((agent) => !agent.installed);
  const all = fold({
    key: 'agents-available', level: 'h3', title: translate('Show all'),
    body: () => el('ul', { className: 'available-agents' }, missing.map((agent) => el('li', {},
      el('strong', {}, agentLabel(agent)), agent.maker ? ' · ' + agent.maker : '', ' ',
      agent.install ? [el('code', {}, agent.install), ' ', copyButton(agent.install, agentLabel(agent), 'install-' + agent.id)]
        : agent.url ? addressLink(agent.url) : null))),
  });
  all.querySelector('.fold-toggle').dataset.focus = 'agents-available';
  return el('section', { className: 'about-panel', 'aria-labelledby': 'available-heading' },
    el('h2', { id: 'available-heading' }, translate('Available to install'), ' ',
      makeElement('span', 'badge', pluralText(missing.length, ['{n} agent', '{n} agents']))),
    makeElement('p', 'form-note', translate('Install one with its command, then press Refresh above: it moves to Installed.')),
    all,
    makeElement('p', 'form-note', translate('From the command line: lanternwick agents status, enable, disable, default and launch.')));
}

// ---- connect an agent

function connectPanel() {
  const panel = el('section', { className: 'about-panel', id: 'connect-panel', 'aria-labelledby': 'connect-heading' },
    el('h2', { id: 'connect-heading' }, translate('Connect an agent')),
    makeElement('p', 'form-note', translate('Coding agents connect to lanternwick mcp. They read who handles their requests and how much quota remains, switch the account of a managed session from the next request, and apply a folder rule when they start work in a folder. Changing the ordinary Claude Code login affects every claude session, so an agent must say so explicitly and should ask you first.')));
  if (setup.failed) {
    panel.append(makeElement('p', 'usage-error', translate('Agent setup is unavailable. Refresh to retry.')));
    return panel;
  }
  if (!setup.answer) {
    panel.append(makeElement('p', 'form-note', translate('Reading agent setup…')));
    return panel;
  }
  const facts = setup.answer;
  if (facts.translocated) {
    panel.append(makeElement('p', 'usage-error', state.runtime && state.runtime.platform === 'linux'
      ? translate('This Lanternwick runs from an AppImage, whose files exist only while it runs. To connect agents, install the .deb package, which puts lanternwick on your PATH.')
      : translate('macOS is running Lanternwick from a temporary copy of the download. Move Orvane Lanternwick to Applications and open it from there before connecting agents; a path into the copy stops working when the app quits.')));
  }
  if (facts.agent_prompt) {
    panel.append(el('h3', {}, translate('Set up with your coding agent')),
      makeElement('p', 'form-note', translate('Give this to Claude Code or Codex. It does every setup step it can and tells you the ones that are yours: opening Lanternwick and signing in.')),
      copyRow(translate('Prompt for your agent'), facts.agent_prompt, 'copy-onboard'),
      el('ul', { className: 'tools-checklist' }, toolsChecklist(facts).map((line) => makeElement('li', line.done ? 'is-done' : '', line.text))),
      el('h3', {}, translate('Or register the tools yourself')));
  }
  panel.append(makeElement('p', 'form-note', facts.cli_path ? translate('Command-line tool: {path}', { path: facts.cli_path })
    : translate("The lanternwick command is not on this computer's PATH. Registered agents still reach its tools through the app; link it to type lanternwick commands in a terminal.")));
  if (facts.can_link && !facts.linked_cli) {
    const primary = !(chainsHeld() && !anyChain());
    panel.append(makeButton(translate('Link lanternwick into ~/.local/bin'), () => runChange(async () => {
      const answer = await commandBridge.linkCli();
      await readAgentSetup();
      return answer;
    }, translate('The command-line tool is linked. Agents and plugins can now start lanternwick mcp.'), 'link-cli'), primary ? 'button primary' : 'button', 'link-cli'));
  }
  const commands = facts.commands || {};
  panel.append(copyRow('Claude Code', commands.claude_code || '', 'copy-claude'), copyRow('Codex CLI', commands.codex || '', 'copy-codex'));
  if (commands.claude_plugin) panel.append(copyRow(translate('Claude Code plugin (tools and the switching-accounts skill)'), commands.claude_plugin, 'copy-plugin'));
  panel.append(makeElement('p', 'form-note', translate('Sessions you launch from Lanternwick get these tools automatically when the command-line tool is available. Isolated sessions get the read-only tools.')));
  return panel;
}

// ---- the Hermes dialog

function openHermesDialog() {
  const current = hermes.answer || {};
  const handle = openDialog(translate("Change Hermes's model or provider"),
    translate('Hermes uses them from its next start. Sessions already running keep theirs.'), 'hermes-change');
  const providers = [...new Set([current.provider, ...list(current.providers)].filter(Boolean))];
  const provider = makeChoice(providers.map((name) => [name, name]), current.provider || providers[0] || '');
  const model = makeInput(current.model || '');
  model.required = true;
  model.placeholder = 'moonshotai/kimi-k2';
  handle.body.append(labelledField(translate('Provider'), provider),
    labelledField(translate('Model'), model, translate("The provider's model id; for OpenRouter the vendor/model form shown on OpenRouter's model list.")));
  handle.actions.append(makeSubmit(translate('Save')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const chosenProvider = provider.value && provider.value !== current.provider ? provider.value : null;
    const typed = model.value.trim();
    const chosenModel = typed && typed !== (current.model || '') ? typed : null;
    runDialogAction(handle, async () => {
      hermes.answer = await commandBridge.hermesSetModel(chosenProvider, chosenModel);
      return hermes.answer;
    }, translate('Hermes settings saved.'));
  });
  model.focus();
  return handle;
}

// ---- the page

export function renderAgentsView() {
  const parts = [ceilingQuestionsAndError()];
  if (overview.error && !overview.answer) {
    parts.push(el('section', { className: 'about-panel' }, makeElement('p', 'usage-error', translate(overview.error)),
      makeButton(translate('Retry'), () => readOverview(), 'button', 'agents-retry')));
  } else if (overview.answer) {
    parts.push(settingsPanel(), installedPanel(), chainsPanel(), availablePanel());
  } else {
    parts.push(el('section', { className: 'about-panel' }, makeElement('p', 'form-note', translate('Looking for coding agents on this computer…'))),
      chainsPanel());
  }
  parts.push(el('section', { className: 'about-panel', 'aria-labelledby': 'openrouter-pointer-heading' },
    el('h2', { id: 'openrouter-pointer-heading' }, translate('OpenRouter keys')),
    makeElement('p', '', translate("The machine's OpenRouter key and each group's own key are under API keys.")),
    makeButton(translate('Open API keys'), () => navigate('tokens'), 'button', 'open-api-keys')));
  parts.push(connectPanel());
  return el('div', { className: 'agents-page' }, parts);
}
