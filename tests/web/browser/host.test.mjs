// The page through the page host: the packed page under the window's policy, every call carried to
// the window's command table against a real data folder and account service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { launch, openInShell, commandsOf } from './harness.mjs';

const HOST = process.env.LANTERNWICK_PAGE_HOST;
const NOW = Math.floor(Date.now() / 1000);
const FIRST_LOAD = new Set(['set_language', 'listen', 'snapshot', 'runtime_status', 'current_accounts', 'monitor_status',
  'attention', 'sessions', 'analytics_status', 'agent_setup', 'hermes_model', 'frontend_ready', 'pending_logins', 'backups', 'kimi_accounts',
  'login_item', 'update_status', 'shell_hook_notice']);

// Two Claude accounts in two groups, and a Codex account with usage windows and a reset time.
function seededStore(researchFolder) {
  const account = (id, label, provider, pool, extra = {}) => ({ id, label, provider, kind: 'oauth', pool, enabled: true,
    created_at: NOW - 86400, identity: null, usage: null, external_identity: null, usage_health: null, ...extra });
  return { schema_version: 2, snapshot: {
    policies: [],
    accounts: [
      account('00000000-0000-4000-8000-000000000001', 'Work Claude', 'claude', 'default',
        { external_identity: { email: 'work@example.com', account_id: 'u-work', organization_id: 'o-work' } }),
      account('00000000-0000-4000-8000-000000000002', 'Research Claude', 'claude', 'research'),
      account('00000000-0000-4000-8000-000000000003', 'Codex main', 'codex', 'default', { usage: {
        windows: [{ name: 'primary', used_percent: 64, resets_at: NOW + 5400 }, { name: 'secondary', used_percent: 20, resets_at: NOW + 86400 * 4 }],
        used_percent: 64, observed_at: NOW - 120, resets_at: NOW + 5400, source: 'codex_oauth' } }),
    ],
    routes: {},
    events: [],
    projects: [{ pool: 'research', name: 'Research', folders: [researchFolder], created_at: NOW - 86400 }],
  } };
}

let browser;
let host;
let data;
let logs;

// Every file under `folder`, read whole.
function filesUnder(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [readFileSync(path, 'latin1')];
  });
}

const storedAccounts = () => JSON.parse(readFileSync(join(data, 'accounts.json'), 'utf8')).snapshot.accounts;

// Starts a page host on a fresh data folder holding `store`; the named accounts get a sign-in.
async function startHost(store, signedIn = []) {
  const home = mkdtempSync(join(tmpdir(), 'page-host-'));
  const folders = { home, data: join(home, 'data'), logs: join(home, 'logs') };
  mkdirSync(folders.data, { mode: 0o700 });
  mkdirSync(folders.logs, { mode: 0o700 });
  mkdirSync(join(home, 'research'));
  writeFileSync(join(folders.data, 'accounts.json'), JSON.stringify(store(join(home, 'research'))), { mode: 0o600 });
  // Providers are pointed at a closed loopback port: the service's own checks fail at once.
  const closed = 'http://127.0.0.1:9';
  const child = spawn(HOST, [folders.data, ...signedIn], { env: { ...process.env, HOME: home, CLAUDE_CONFIG_DIR: join(home, '.claude'), CODEX_HOME: join(home, '.codex'),
    LANTERNWICK_CLAUDE_BASE: closed, LANTERNWICK_CHATGPT_BASE: closed, LANTERNWICK_OPENAI_BASE: closed, LANTERNWICK_LOG_DIR: folders.logs },
    stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  while (!/page host (\S+)/.test(output)) {
    const [chunk] = await once(child.stdout, 'data');
    output += chunk;
  }
  child.url = /page host (\S+)/.exec(output)[1];
  child.folders = folders;
  return child;
}

async function stopHost(child) {
  child.stdin.end();
  await once(child, 'exit');
}

before(async () => {
  host = await startHost(seededStore, ['00000000-0000-4000-8000-000000000002']);
  data = host.folders.data;
  logs = host.folders.logs;
  browser = await launch();
});

after(async () => {
  await browser.close();
  await stopHost(host);
});

// Window commands the page reads that the command table does not hold yet, answered as a native
// side without the feature would.
const NOT_IN_TABLE = { kimi_accounts: () => ({ installed: false, current: null, accounts: [] }) };

// The shell's channel as a binding: each call is posted to the page host.
function throughHost(intercept = () => undefined, to = host) {
  return async (command, args) => {
    const replaced = intercept(command, args);
    if (replaced !== undefined) return replaced;
    if (NOT_IN_TABLE[command]) return NOT_IN_TABLE[command](args);
    const response = await fetch(to.url + 'call', { method: 'POST', body: JSON.stringify({ command, args }) });
    const reply = await response.json();
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  };
}

async function waitFor(condition, ms = 30000, what = () => '') {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met ' + what());
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('a real service: the Accounts view, the first load, and a selection that reaches the store', async () => {
  const { page, calls, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost());
  await page.locator('.account-row').nth(2).waitFor();
  await waitFor(() => commandsOf(calls).includes('frontend_ready'), 30000, () => JSON.stringify(calls));

  const headings = await page.locator('.account-group > .group-heading h2').allInnerTexts();
  assert.deepEqual(headings, ['Codex CLI', 'Kimi Code', 'Claude Code']);
  assert.deepEqual(await page.locator('.account-group .pool-heading h3').allInnerTexts(), ['Default group', 'Default group', 'Group · Research']);
  const codex = page.locator('.account-row', { hasText: 'Codex main' });
  assert.equal(await codex.locator('.usage-pct').innerText(), '64%');
  assert.match(await codex.locator('.usage-countdown').innerText(), /^1h 3\dm$/);
  await page.waitForFunction(() => /Local proxy 127\.0\.0\.1:\d+/.test(document.querySelector('.proxy-status')?.textContent || ''));
  assert.deepEqual(await page.locator('.stat-tile .stat-label').allInnerTexts(),
    ['Subscriptions', 'Signed in', 'Working now', 'With room', 'Used up', 'Token keys']);
  assert.equal(await page.locator('.stat-tile .stat-value').first().innerText(), '3');

  await page.locator('.account-row', { hasText: 'Research Claude' }).getByRole('button', { name: 'Select' }).click();
  await page.locator('.notice', { hasText: 'Research Claude selected for the next managed request in group “Research”.' }).waitFor();
  await page.locator('.account-row', { hasText: 'Research Claude' }).locator('.row-state', { hasText: '✓ Selected' }).waitFor();
  const stored = JSON.parse(readFileSync(join(data, 'accounts.json'), 'utf8'));
  assert.equal(stored.snapshot.routes['claude:research'], '00000000-0000-4000-8000-000000000002');

  const allowed = new Set([...FIRST_LOAD, 'select_account']);
  assert.deepEqual(commandsOf(calls).filter((command) => !allowed.has(command)), []);
  assert.ok(!commandsOf(calls).includes('report_problem'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a load whose current-accounts read fails does not tell the shell it is ready', async () => {
  const { page, calls, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost((command) => {
    if (command === 'current_accounts') throw new Error('Current account unavailable.');
    return undefined;
  }));
  await page.locator('.account-row').nth(2).waitFor();
  await page.getByText('Could not read the sign-in').first().waitFor();
  await waitFor(() => commandsOf(calls).filter((c) => c === 'monitor_status').length > 0);
  await page.waitForTimeout(300);
  assert.ok(!commandsOf(calls).includes('frontend_ready'));
  await context.close();
});

test('an API key added through the dialog reaches the service and no file, storage or DOM', async () => {
  const secret = 'sk-ant-api03-pagehost-secret-7f3a9c';
  const { page, calls, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost());
  await page.locator('.account-row').nth(2).waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Add an API key or token…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add an API key or token' });
  await dialog.getByLabel('Account label').fill('Studio key');
  await dialog.locator('.credential-slot input').fill(secret);
  await dialog.getByRole('button', { name: 'Add account' }).click();
  await page.locator('.notice', { hasText: 'Added to Pay-per-token keys. Turn it on there with a daily ceiling.' }).waitFor();
  // A closed dialog leaves the page on its close event, a task after it closes.
  await page.waitForFunction(() => !document.querySelector('dialog'));
  const added = storedAccounts().find((account) => account.label === 'Studio key');
  assert.equal(added.kind, 'api_key');
  assert.ok(![...filesUnder(data), ...filesUnder(logs)].some((text) => text.includes(secret)), 'the key is in no file');
  assert.equal(await page.evaluate((key) => JSON.stringify({ ...localStorage }).includes(key), secret), false);
  assert.ok(!(await page.content()).includes(secret));
  assert.equal(calls.filter(([command]) => command === 'report_problem').length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the row menu\'s dialogs change accounts.json as their notices say', async () => {
  const { page, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost());
  await page.locator('.account-row', { hasText: 'Codex main' }).waitFor();
  const menu = async (label, item) => {
    await page.getByRole('button', { name: 'More actions for ' + label }).click();
    await page.getByRole('menuitem', { name: item, exact: true }).click();
  };
  const codex = () => storedAccounts().find((account) => account.id === '00000000-0000-4000-8000-000000000003');

  await menu('Codex main', 'Move to another group…');
  let dialog = page.getByRole('dialog', { name: 'Move to another group' });
  await dialog.getByLabel('Group “Research”').check();
  await dialog.getByRole('button', { name: 'Move' }).click();
  await page.locator('.notice', { hasText: 'Codex main moved to group “Research”.' }).waitFor();
  assert.equal(codex().pool, 'research');

  await menu('Codex main', 'Give to an agent…');
  dialog = page.getByRole('dialog', { name: 'Give Codex main to an agent' });
  await dialog.getByLabel('Which agent').fill('Video agent on Studio');
  await dialog.getByRole('button', { name: 'Give to agent' }).click();
  await page.locator('.notice', { hasText: 'Codex main is given to Video agent on Studio. Lanternwick no longer uses it by itself.' }).waitFor();
  const store = JSON.parse(readFileSync(join(data, 'accounts.json'), 'utf8')).snapshot;
  assert.equal(store.assigned_to['00000000-0000-4000-8000-000000000003'], 'Video agent on Studio');
  const given = page.locator('section[aria-labelledby="given-heading"]');
  await given.locator('.badge', { hasText: 'Given to Video agent on Studio' }).waitFor();
  await given.locator('.given-facts').waitFor();

  await menu('Codex main', 'Rename or disable…');
  dialog = page.getByRole('dialog', { name: 'Edit account' });
  await dialog.getByLabel('Account label').fill(' Codex spare ');
  await dialog.getByLabel('Enabled for selection and launch').uncheck();
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('.notice', { hasText: 'Account disabled. Any selection for this account has been cleared.' }).waitFor();
  assert.equal(codex().label, 'Codex spare');
  assert.equal(codex().enabled, false);

  await menu('Codex spare', 'Remove…');
  dialog = page.getByRole('dialog', { name: 'Remove account?' });
  await dialog.getByRole('button', { name: 'Remove account' }).click();
  await page.locator('.notice', { hasText: 'Account removed.' }).waitFor();
  assert.equal(codex(), undefined);
  assert.equal(await page.locator('.account-row', { hasText: 'Codex spare' }).count(), 0);
  await context.close();
});

test('"Launch…" on a Claude API key outside the pay-per-token group has "Launch" disabled', async () => {
  const keyOutside = () => ({ schema_version: 2, snapshot: { policies: [], routes: {}, events: [], projects: [], accounts: [
    { id: '00000000-0000-4000-8000-000000000009', label: 'Studio key', provider: 'claude', kind: 'api_key', pool: 'default', enabled: true,
      created_at: NOW - 86400, identity: null, usage: null, external_identity: null, usage_health: null }] } });
  const other = await startHost(keyOutside);
  try {
    const { page, calls, context } = await openInShell(browser, { url: other.url + 'index.html' }, throughHost(undefined, other));
    await page.locator('.account-row', { hasText: 'Studio key' }).waitFor();
    await page.getByRole('button', { name: 'More actions for Studio key' }).click();
    await page.getByRole('menuitem', { name: 'Launch…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Launch Studio key' });
    assert.ok(await dialog.getByText('This Claude API key is outside the pay-per-token group').isVisible());
    assert.ok(await dialog.getByRole('button', { name: 'Launch', exact: true }).isDisabled());
    assert.ok(!commandsOf(calls).includes('launch_account'));
    await context.close();
  } finally {
    await stopHost(other);
  }
});

test('with two Claude sign-ins in the default group, the bar leads to Settings, where switching for Claude Code is stored and stopped', async () => {
  const twoInDefault = (folder) => {
    const store = seededStore(folder);
    const research = store.snapshot.accounts[1];
    research.pool = 'default';
    research.external_identity = { email: 'lab@example.com', account_id: 'u-lab', organization_id: 'o-lab' };
    return store;
  };
  const second = await startHost(twoInDefault, ['00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002']);
  const stored = () => JSON.parse(readFileSync(join(second.folders.data, 'accounts.json'), 'utf8')).snapshot.policies;
  try {
    const { page, context } = await openInShell(browser, { url: second.url + 'index.html' }, throughHost(undefined, second));
    await page.locator('.account-row').nth(2).waitFor();
    await page.locator('.rotation-bar').getByRole('button', { name: 'Open Settings' }).click();
    await page.locator('[data-fold="switching"] .rotation-panel').waitFor();
    await page.getByRole('button', { name: 'Turn on for Claude Code' }).click();
    await page.locator('.notice', { hasText: 'Automatic switching is on for Claude Code in the default group.' }).waitFor();
    const on = stored().find((policy) => policy.target === 'claude_cli');
    assert.deepEqual([on.provider, on.pool, on.enabled, on.threshold_percent, on.hysteresis_percent, on.cooldown_seconds, on.max_age_seconds],
      ['claude', 'default', true, 90, 10, 1800, 300]);
    await page.getByRole('button', { name: 'Stop automatic switching for Claude Code in the default group · Claude Code account' }).click();
    await page.locator('.notice', { hasText: 'Automatic switching stopped for Claude Code in the default group.' }).waitFor();
    assert.equal(stored().find((policy) => policy.target === 'claude_cli').enabled, false);
    await context.close();
  } finally {
    await stopHost(second);
  }
});
