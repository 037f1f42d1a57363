// The page through the page host: the packed page under the window's policy, every call carried to
// the window's command table against a real data folder and account service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { launch, openInShell, commandsOf } from './harness.mjs';

const HOST = process.env.LANTERNWICK_PAGE_HOST;
const NOW = Math.floor(Date.now() / 1000);
const FIRST_LOAD = new Set(['set_language', 'listen', 'snapshot', 'runtime_status', 'current_accounts', 'monitor_status',
  'attention', 'frontend_ready', 'pending_logins', 'backups']);

// Two Claude accounts in two groups, and a Codex account with usage windows and a reset time.
function seededStore() {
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
    projects: [{ pool: 'research', name: 'Research', folders: ['/srv/research'], created_at: NOW - 86400 }],
  } };
}

let browser;
let host;
let data;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'page-host-'));
  data = join(home, 'data');
  mkdirSync(data, { mode: 0o700 });
  writeFileSync(join(data, 'accounts.json'), JSON.stringify(seededStore()), { mode: 0o600 });
  // Providers are pointed at a closed loopback port: the service's own checks fail at once.
  const closed = 'http://127.0.0.1:9';
  host = spawn(HOST, [data, '00000000-0000-4000-8000-000000000002'], { env: { ...process.env, HOME: home, CLAUDE_CONFIG_DIR: join(home, '.claude'), CODEX_HOME: join(home, '.codex'),
    LANTERNWICK_CLAUDE_BASE: closed, LANTERNWICK_CHATGPT_BASE: closed, LANTERNWICK_OPENAI_BASE: closed },
    stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  while (!/page host (\S+)/.test(output)) {
    const [chunk] = await once(host.stdout, 'data');
    output += chunk;
  }
  host.url = /page host (\S+)/.exec(output)[1];
  browser = await launch();
});

after(async () => {
  await browser.close();
  host.stdin.end();
  await once(host, 'exit');
});

// The shell's channel as a binding: each call is posted to the page host.
function throughHost(intercept = () => undefined) {
  return async (command, args) => {
    const replaced = intercept(command, args);
    if (replaced !== undefined) return replaced;
    const response = await fetch(host.url + 'call', { method: 'POST', body: JSON.stringify({ command, args }) });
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
  assert.deepEqual(headings, ['Codex CLI', 'Claude Code']);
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
