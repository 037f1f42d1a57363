// An agent's set-up dialog through a real service: for Claude Code on a group's own route and for
// third-party agents on the agents' key, the lines it shows are the lines `lanternwick agents connect`
// prints for the same group; for Codex, the route's address and the key command of the answer. It
// shows only the rows the dialog is made of; copied and pasted into a shell they put the route on
// the agent or print the key, and the dialog never holds the route's capability itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, openInShell, englishLeft } from './harness.mjs';
import { NOW, callHost, startHost, stopHost, throughHost, waitFor } from './page-host.mjs';
import { russianTexts } from '../../../web/src/texts/russian.js';

const CLI = process.env.LANTERNWICK_CLI;

// A Codex sign-in in the default group (no folder), and a Claude and a Codex sign-in in the group
// "research", whose folder gives it a route of its own.
function store(home) {
  const account = (id, label, provider, pool) => ({ id, label, provider, kind: 'oauth', pool, enabled: true,
    created_at: NOW - 86400, identity: null, usage: null, external_identity: null, usage_health: null });
  return { schema_version: 2, snapshot: {
    policies: [],
    accounts: [
      account('00000000-0000-4000-8000-000000000001', 'Codex main', 'codex', 'default'),
      account('00000000-0000-4000-8000-000000000002', 'Research Claude', 'claude', 'research'),
      account('00000000-0000-4000-8000-000000000003', 'Research Codex', 'codex', 'research'),
    ],
    routes: {}, events: [],
    projects: [{ pool: 'research', name: 'Research', folders: [join(home, 'research')], created_at: NOW - 86400 }],
  } };
}

// A home whose ~/.local/bin holds the tool and the agents, as a person who installed them has it;
// the agents do nothing.
function homeWithPrograms() {
  const home = mkdtempSync(join(tmpdir(), 'page-host-'));
  const bin = join(home, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  const programs = { codex: 'exit 0', claude: 'exit 0', copilot: 'exit 0' };
  for (const [name, body] of Object.entries(programs)) writeFileSync(join(bin, name), '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
  symlinkSync(CLI, join(bin, 'lanternwick'));
  return home;
}

let browser;
let host;
before(async () => {
  host = await startHost(store, [], { home: homeWithPrograms() });
  // The route's capability comes from the proxy's token: wait for the proxy to listen.
  await waitFor(async () => (await callHost(host, 'runtime_status')).proxy_address);  // the proxy listens
  browser = await launch();
});
after(async () => {
  await browser.close();
  await stopHost(host);
});

const tool = (...args) => execFileSync(CLI, ['--data-dir', host.folders.data, ...args],
  { env: { ...process.env, HOME: host.folders.home }, encoding: 'utf8' });

// What the tool prints for a person, in the parts the dialog shows: its export lines and the
// requirement.
function printed(agent, pool) {
  const lines = tool('agents', 'connect', agent, '--pool', pool).split('\n');
  const requires = lines.find((line) => line.startsWith('# requires: '));
  return { env: lines.filter((line) => line.startsWith('export ')), requires: requires ? requires.slice('# requires: '.length) : null };
}

// The dialog's rows, by the start of their focus keys: the tools' registration and its file, the
// Anthropic environment, its config and endpoint, the OpenAI-compatible endpoint, the key and the
// launch line.
const SETUP_ROWS = ['mcp', 'mcp-file', 'env', 'cfg', 'base', 'oai', 'key', 'launch-cmd'];

async function openSetup(page, agent, pool) {
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-agents"]').click();
  await page.locator(`[data-focus="agent-${agent}"]`).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('select').first().selectOption(pool);
  await dialog.locator(`[data-copy-row="launch-cmd-${agent}"] code`, { hasText: ` --pool ${pool} ` }).waitFor();
  return dialog;
}

// The text of the copy row `key`, or null when the dialog has none.
async function rowText(dialog, key) {
  const row = dialog.locator(`[data-copy-row="${key}"] code`);
  return await row.count() ? row.innerText() : null;
}

test('the dialog shows the lines the tool prints, for each shape of the answer', async () => {
  const capability = tool('agents', 'key', '--pool', 'research', '--to-pipe').trim();
  assert.ok(capability.length > 20);
  // Each agent with the number of its Anthropic environment lines.
  const cases = [['claude-code', 'research', 3], ['codex', 'research', 0], ['copilot-cli', 'default', 3]];
  for (const [agent, pool, envLines] of cases) {
    const { page, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(host));
    const dialog = await openSetup(page, agent, pool);
    const what = agent + ' on ' + pool;
    const expected = printed(agent, pool);
    const answer = JSON.parse(tool('--json', 'agents', 'connect', agent, '--pool', pool));
    const env = await rowText(dialog, 'env-' + agent);
    assert.equal(env ? env.split('\n').length : 0, envLines, what);
    if (env) assert.deepEqual(env.split('\n'), expected.env, what);
    assert.equal(await rowText(dialog, 'oai-' + agent), answer.openai ? answer.openai.base_url : null, what);
    assert.equal(await rowText(dialog, 'key-' + agent), answer.key_command, what);
    const rows = await dialog.locator('[data-copy-row]').evaluateAll((found) => found.map((row) => row.dataset.copyRow));
    const known = SETUP_ROWS.map((start) => start + '-' + agent);
    assert.deepEqual(rows.filter((row) => !known.includes(row)), [], what + ' shows only the set-up rows');
    // The tool words the requirement of the Codex lines it writes itself.
    assert.equal(expected.requires === answer.requires, agent !== 'codex', what);
    await dialog.locator('.form-note', { hasText: answer.requires }).waitFor();
    assert.ok(!(await dialog.innerText()).includes(capability), what + ' shows no capability');
    assert.deepEqual(errors, [], what);
    await context.close();
  }
});

// Runs `script` in bash as the person's shell, which finds the programs of their ~/.local/bin.
const pasted = (script) => execFileSync('bash', ['-c', script],
  { env: { PATH: join(host.folders.home, '.local', 'bin') + ':/usr/bin:/bin', HOME: host.folders.home }, encoding: 'utf8' });

async function copied(page, dialog, key) {
  await dialog.locator(`[data-copy-row="${key}"]`).getByRole('button', { name: 'Copy' }).click();
  await page.waitForFunction(() => / copied\.$/.test(document.getElementById('announcements').textContent));
  const text = await page.evaluate(() => navigator.clipboard.readText());
  await page.evaluate(() => { document.getElementById('announcements').textContent = ''; });
  return text;
}

// Codex on the default group, whose only Codex account is a ChatGPT sign-in, has no lines that
// serve once pasted: the tool refuses them and names the launch that runs Codex on that account.
test('the tool refuses Codex lines on the default group and names the launch instead', () => {
  let refusal = null;
  try { tool('agents', 'connect', 'codex', '--pool', 'default'); } catch (error) { refusal = error; }
  assert.ok(refusal, 'the tool printed lines');
  assert.equal(refusal.status, 1);
  assert.ok(refusal.stderr.includes(' agents launch codex --pool default --dir "$PWD".'), refusal.stderr);
});

test('the copied lines, pasted into a shell, put the route and its capability on the agent', async () => {
  const capability = tool('agents', 'key', '--pool', 'research', '--to-pipe').trim();
  for (const agent of ['codex', 'claude-code']) {
    const { page, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(host));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url.replace(/\/$/, '') });
    const dialog = await openSetup(page, agent, 'research');
    if (agent === 'codex') {
      // The group's Codex route, and the agents' key, which serves an API-key account selected there.
      assert.match(await copied(page, dialog, 'oai-codex'), /^http:\/\/127\.0\.0\.1:\d+\/codex\/research\/v1$/);
      assert.equal(pasted(await copied(page, dialog, 'key-codex')), tool('agents', 'key'));
    } else {
      const lines = await copied(page, dialog, 'env-claude-code');
      const run = pasted(lines + '\nprintf "%s|%s|%s" "$ANTHROPIC_AUTH_TOKEN" "$ANTHROPIC_BASE_URL" "$ANTHROPIC_CUSTOM_HEADERS"\n');
      const [token, base, headers] = run.split('|');
      assert.equal(token, 'lanternwick-shell');
      assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/claude\/research$/);
      assert.equal(headers, 'X-Lanternwick-Capability: ' + capability);
    }
    await context.close();
  }
});

test('in Russian the rows and the requirement read in Russian', async () => {
  const { page, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(host), { locale: 'ru' });
  const dialog = await openSetup(page, 'codex', 'research');
  const template = 'An API-key account selected in the pool {name}: '
    + 'the proxy refuses subscription sign-ins for third-party agents.';
  await dialog.locator('.form-note', { hasText: russianTexts.get(template).replace('{name}', 'research') }).waitFor();
  assert.deepEqual(await englishLeft(page), []);
  await context.close();
});
