// The Agents view against canned answers: permissions, the default agent, taking over work, the
// machine's fallback chain set, edited and cleared, and connecting an agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell } from './harness.mjs';
import { nativeSide } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

function overview() {
  return {
    permissions: 'ask', default: 'gone-agent',
    agents: [
      { id: 'codex', name: 'Codex', command: '/usr/bin/codex', installed: true, switchable: true, enabled: true, disabled: false, default: false },
      { id: 'claude-code', name: 'Claude Code', command: '/usr/bin/claude', installed: true, switchable: true, enabled: true, disabled: false, default: false },
      { id: 'aider', name: 'Aider', command: 'aider', installed: true, switchable: false, enabled: false, disabled: false, default: false },
      { id: 'gone-agent', name: 'Gone', command: 'gone', installed: false, switchable: true, enabled: false, disabled: false, default: true, install: 'pip install gone', maker: 'Gone Inc' },
    ],
  };
}

function side(overrides = {}) {
  let chains = [];
  return nativeSide({
    agents_overview: overview,
    agent_permissions: () => ({}), agent_default: () => ({}), agent_enable: () => ({}),
    ceilings: () => ({ ceilings: [], questions: [] }),
    chains: () => ({ chains, readiness: { machine: chains.length ? [{ agent: 'codex', name: 'Codex', state: 'ready' }] : [] }, last_handover: null, limits_known: true }),
    set_chain: ({ scope, executors, preset }) => {
      chains = preset ? [{ scope, executors: [{ agent: 'claude-code' }, { agent: 'codex' }] }] : executors.length ? [{ scope, executors }] : [];
      return {};
    },
    agent_setup: () => ({ agent_prompt: 'Set up Lanternwick please', connected: { claude_code: true, codex: false }, proved: null,
      cli_path: '', can_link: true, linked_cli: false, commands: { claude_code: 'claude mcp add lanternwick', codex: 'codex mcp add lanternwick' } }),
    hermes_model: () => ({ installed: false }),
    ...overrides,
  });
}

async function openAgentsView(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Agents' }).click();
  await page.getByRole('heading', { name: 'Agent settings' }).waitFor();
}

test('permissions, the default agent and taking over work send their commands; the current choice sends nothing', async () => {
  const { page, calls, context } = await openInShell(browser, server, side());
  await openAgentsView(page);
  const chips = page.getByRole('group', { name: 'Default agent' }).getByRole('button');
  assert.deepEqual(await chips.allInnerTexts(), ['Auto', 'Claude Code', 'Codex', '✓ Gone (not installed)']);
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  await page.getByRole('button', { name: 'Bypass permission prompts' }).click();
  await page.locator('.notice', { hasText: 'Sessions Lanternwick starts now skip permission prompts.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'agent_permissions'), [{ permissions: 'bypass' }]);
  await page.getByRole('button', { name: 'Codex', exact: true }).click();
  await page.locator('.notice', { hasText: 'Codex is the default agent.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'agent_default'), [{ agent: 'codex' }]);
  await page.getByRole('group', { name: 'Claude Code takes over work' }).getByRole('button', { name: 'Disabled' }).click();
  await page.locator('.notice', { hasText: 'Claude Code no longer takes over work.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'agent_enable'), [{ agent: 'claude-code', enabled: false }]);
  assert.ok(argsOf(calls, 'agents_overview').length >= 4, 'each change reads the overview again');
  await page.getByText('Tools only').waitFor();
  // The tool has each of the commands the last line of the agents to install names.
  assert.equal(await page.locator('section[aria-labelledby="available-heading"] > p').last().innerText(),
    'From the command line: lanternwick agents status, enable, disable, default and launch.');
  await context.close();
});

test('a failed first read of the agents shows its error and Retry alone, and Retry draws the view', async () => {
  let fail = true;
  const { page, context } = await openInShell(browser, server, side({
    agents_overview: () => { if (fail) throw new Error('The agents could not be read.'); return overview(); },
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Agents' }).click();
  await page.locator('[data-focus="agents-retry"]').waitFor();
  assert.equal(await page.locator('#chains-panel').count(), 0);
  fail = false;
  await page.locator('[data-focus="agents-retry"]').click();
  await page.getByRole('heading', { name: 'Agent settings' }).waitFor();
  await page.locator('#chains-panel').waitFor();
  await context.close();
});

test("an agent's Details and the agents to install open and close from the keyboard with the focus kept on their toggles", async () => {
  const { page, context } = await openInShell(browser, server, side());
  await openAgentsView(page);
  const focusedKey = () => page.evaluate(() => document.activeElement.dataset.focus || document.activeElement.tagName);
  for (const [key, shown] of [['agent-more-codex', 'Lanternwick can hand a workflow to it and launch it from Agents.'],
    ['agents-available', 'pip install gone']]) {
    const toggle = page.locator(`[data-focus="${key}"]`);
    await toggle.focus();
    await page.keyboard.press('Enter');
    await page.getByText(shown, { exact: true }).waitFor();
    assert.equal(await focusedKey(), key);
    await page.keyboard.press('Enter');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await focusedKey(), key);
  }
  await context.close();
});

test("this computer's chain is set by the preset, edited, and cleared with set_chain", async () => {
  const { page, calls, context } = await openInShell(browser, server, side());
  await openAgentsView(page);
  const row = page.getByRole('group', { name: 'This computer' });
  const preset = row.getByRole('button', { name: 'Use Subscriptions first' });
  assert.match(await preset.getAttribute('class'), /primary/);
  assert.doesNotMatch(await page.getByRole('button', { name: 'Link lanternwick into ~/.local/bin' }).getAttribute('class'), /primary/);
  await preset.click();
  await page.locator('.notice', { hasText: "This computer's chain is set." }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_chain')[0], { scope: { kind: 'machine' }, executors: [], preset: 'subscriptions-first' });
  await row.getByRole('list', { name: 'This computer: Claude Code → Codex' }).waitFor();

  await row.getByRole('button', { name: 'Edit…' }).click();
  const editor = page.getByRole('dialog', { name: 'Fallback chain: This computer' });
  await editor.getByRole('button', { name: 'Move up: step 2, Codex' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'chain-step-0-down');
  await editor.getByRole('button', { name: 'Remove: step 2, Claude Code' }).click();
  await editor.getByRole('button', { name: '+ Add agent' }).click();
  assert.equal(await editor.getByLabel('Agent for step 2').inputValue(), 'claude-code');
  await editor.getByLabel('Agent for step 2').selectOption('hermes');
  await editor.getByRole('button', { name: 'Save chain' }).click();
  await page.locator('.notice', { hasText: "This computer's chain is saved." }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_chain')[1], { scope: { kind: 'machine' }, executors: [{ agent: 'codex' }, { agent: 'hermes' }], preset: null });

  await row.getByRole('button', { name: 'Clear' }).click();
  await page.getByRole('dialog', { name: "Clear this computer's chain?" }).getByRole('button', { name: 'Clear chain' }).click();
  await page.locator('.notice', { hasText: "This computer's chain is cleared." }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_chain')[2], { scope: { kind: 'machine' }, executors: [], preset: null });
  await row.getByRole('button', { name: 'Use Subscriptions first' }).waitFor();
  await context.close();
});

test('a chain of 8 steps cannot grow, and saving none asks for an agent', async () => {
  const { page, context } = await openInShell(browser, server, side());
  await openAgentsView(page);
  await page.getByRole('group', { name: 'This computer' }).getByRole('button', { name: 'Edit…' }).click();
  const editor = page.getByRole('dialog', { name: 'Fallback chain: This computer' });
  await editor.getByRole('button', { name: 'Save chain' }).click();
  await editor.getByText('Add an agent, or clear the chain instead.').waitFor();
  const add = editor.getByRole('button', { name: '+ Add agent' });
  for (let i = 0; i < 8; i += 1) await add.click();
  assert.equal(await add.isDisabled(), true);
  await editor.getByText('A chain holds at most 8 agents.').waitFor();
  assert.equal(await editor.getByLabel('Agent for step 6').inputValue(), 'claude-code', 'a sixth step starts over with Claude Code');
  await editor.getByRole('button', { name: 'Remove: step 8, Claude Code' }).click();
  assert.equal(await add.isDisabled(), false);
  assert.equal(await editor.getByText('A chain holds at most 8 agents.').isVisible(), false);
  await context.close();
});

test('Connect an agent shows the prompt row the tour points at and links the tool', async () => {
  const { page, calls, context } = await openInShell(browser, server, side({ link_cli: () => ({}) }));
  await openAgentsView(page);
  const prompt = page.locator('[data-copy-row="copy-onboard"]');
  assert.match(await prompt.innerText(), /Set up Lanternwick please/);
  assert.deepEqual(await page.locator('.tools-checklist li').allInnerTexts(), [
    'Claude Code: Lanternwick tools registered.', 'Codex CLI: Lanternwick tools not registered.', 'No agent has called Lanternwick yet.']);
  await page.getByRole('button', { name: 'Link lanternwick into ~/.local/bin' }).click();
  await page.locator('.notice', { hasText: 'The command-line tool is linked.' }).waitFor();
  assert.equal(argsOf(calls, 'link_cli').length, 1);
  await context.close();
});

test('Set up on an OpenRouter agent whose key could not be read shows the read error, not a missing key', async () => {
  const answers = side({
    agents_overview: () => ({ permissions: 'ask', default: null, agents: [
      { id: 'pi', name: 'pi', command: '/usr/bin/pi', installed: true, switchable: true, enabled: true, disabled: false, default: false }] }),
    openrouter_status: () => { throw new Error('The keyring is locked.'); },
    openrouter_keys: () => ({ projects: [], keys: [] }),
    agent_connect: () => ({ mcp: { add_command: 'pi mcp add lanternwick', supported: true } }),
    launch_keys: () => ({ keys: [] }),
  });
  const { page, context } = await openInShell(browser, server, answers);
  await openAgentsView(page);
  await page.locator('[data-focus="agent-pi"]').click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('[data-copy-row="mcp-pi"]').waitFor();
  const part = dialog.locator('.fold-part').filter({ has: page.getByRole('heading', { name: 'On the OpenRouter key' }) });
  await part.locator('.usage-error').waitFor();
  assert.match(await part.locator('.usage-error').innerText(), /could not read this/);
  assert.equal(await dialog.getByText('Save an OpenRouter key under API keys first', { exact: false }).count(), 0);
  assert.equal(await dialog.getByRole('button', { name: 'Launch on OpenRouter' }).count(), 0);
  await context.close();
});

test('Set up on an OpenRouter agent shows its setup and keys, asks for a folder, and launches on OpenRouter', async () => {
  const answers = side({
    agents_overview: () => ({ permissions: 'ask', default: null, agents: [
      { id: 'pi', name: 'pi', command: '/usr/bin/pi', installed: true, switchable: true, enabled: true, disabled: false, default: false }] }),
    openrouter_status: () => ({ saved: true, model: 'moonshotai/kimi-k3.1-pro', credit: null }),
    openrouter_keys: () => ({ projects: [], keys: [] }),
    openrouter_models: () => ({ available: false }),
    agent_connect: () => ({ mcp: { add_command: 'pi mcp add lanternwick', supported: true }, openai: { base_url: 'http://127.0.0.1:47431/v1' } }),
    launch_keys: () => ({ keys: [{ kind: 'openrouter', scope: 'machine', name: 'machine', model: 'moonshotai/kimi-k3.1-pro', default: true, usable: true }] }),
    pick_folder: () => '/src/app',
    launch_agent: () => ({}),
  });
  const { page, calls, errors, context } = await openInShell(browser, server, answers);
  await openAgentsView(page);
  await page.locator('[data-focus="agent-pi"]').click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('[data-copy-row="mcp-pi"]').waitFor();
  await dialog.locator('[data-copy-row="oai-pi"]').waitFor();
  await dialog.getByText('OpenRouter: This computer · moonshotai/kimi-k3.1-pro · a launch in this folder uses it').waitFor();
  await dialog.getByRole('button', { name: 'Launch on OpenRouter' }).click();
  await dialog.getByText('Choose a folder.').waitFor();
  assert.equal(argsOf(calls, 'launch_agent').length, 0);
  await dialog.locator('[data-focus="agent-folder-pi"]').click();
  await dialog.getByText('/src/app').waitFor();
  await dialog.getByRole('button', { name: 'Launch on OpenRouter' }).click();
  await page.locator('.notice', { hasText: 'Terminal launch requested for pi on OpenRouter.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'launch_agent'), [{ agent: 'pi', pool: '', workingDirectory: '/src/app', via: 'openrouter', model: 'moonshotai/kimi-k3.1-pro' }]);
  assert.deepEqual(argsOf(calls, 'agent_connect'), [{ agent: 'pi', pool: 'default' }]);
  assert.deepEqual(errors, []);
  await context.close();
});
