// The page through the page host: the packed page under the window's policy, every call carried to
// the window's command table against a real data folder and account service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openInShell, commandsOf } from './harness.mjs';
import { NOW, callHost, filesUnder, scriptDialogs, shellState, startHost, stopHost, storedSnapshot, throughHost as hostChannel, waitFor } from './page-host.mjs';

const FIRST_LOAD = new Set(['set_language', 'listen', 'snapshot', 'runtime_status', 'current_accounts', 'monitor_status',
  'attention', 'sessions', 'analytics_status', 'agent_setup', 'hermes_model', 'frontend_ready', 'pending_logins', 'backups', 'kimi_accounts',
  'login_item', 'update_status', 'shell_hook_notice', 'project_roots', 'openrouter_status', 'openrouter_keys']);

// Two Claude accounts in two groups, and a Codex account with usage windows and a reset time.
function seededStore(home) {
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
    projects: [{ pool: 'research', name: 'Research', folders: [join(home, 'research')], created_at: NOW - 86400 }],
  } };
}

let browser;
let host;
let data;
let logs;

const storedAccounts = () => storedSnapshot(host).accounts;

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

const throughHost = (intercept = () => undefined, to = host) => hostChannel(to, intercept);

test('a real service: the Accounts view, the first load, and a selection that reaches the store', async () => {
  const { page, calls, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost());
  await page.locator('.account-row').nth(2).waitFor();
  await waitFor(() => commandsOf(calls).includes('frontend_ready'));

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
  const stored = { snapshot: storedSnapshot(host) };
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
  const store = storedSnapshot(host);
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

test('"Organization…" stores the organization the account belongs to', async () => {
  const made = await callHost(host, 'organization_add', { name: 'Acme', domains: [] });
  const acme = storedSnapshot(host).organizations.find((organization) => organization.name === 'Acme');
  assert.ok(acme, JSON.stringify(made));
  const { page, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost());
  await page.locator('.account-row', { hasText: 'Work Claude' }).waitFor();
  await page.getByRole('button', { name: 'More actions for Work Claude' }).click();
  await page.getByRole('menuitem', { name: 'Organization…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Organization of Work Claude' });
  await dialog.getByLabel('Belongs to').selectOption(acme.id);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.notice', { hasText: 'Saved for Work Claude.' }).waitFor();
  assert.equal(storedSnapshot(host).memberships['00000000-0000-4000-8000-000000000001'], acme.id);
  await context.close();
});

test("a group's OpenRouter key saved through the dialog reaches the service and no file, storage or DOM", async () => {
  const secret = 'sk-or-v1-pagehost-group-secret-51c2';
  // The model list is OpenRouter's catalogue, which the host does not reach: the page is told it is unavailable.
  const offline = (command) => (command === 'openrouter_models' ? { available: false, recommended: [], models: [] } : undefined);
  const { page, calls, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(offline));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'API keys' }).click();
  await page.getByRole('button', { name: 'Give a group its own key…' }).click();
  await page.getByRole('dialog', { name: 'Give a group its own key' }).getByRole('button', { name: 'Continue' }).click();
  const dialog = page.getByRole('dialog', { name: 'A key for “Research”' });
  await dialog.locator('input[type="password"]').fill(secret);
  await dialog.getByRole('button', { name: 'Save key' }).click();
  await page.locator('.notice', { hasText: 'Key saved for “Research”. Agents started in its folders run on it.' }).waitFor();
  assert.deepEqual(storedSnapshot(host).agent_keys.map((key) => [key.service, key.pool]), [['openrouter', 'research']]);
  await page.waitForFunction(() => !document.querySelector('dialog'));
  assert.ok(![...filesUnder(data), ...filesUnder(logs)].some((text) => text.includes(secret)), 'the key is in no file');
  assert.equal(await page.evaluate((key) => JSON.stringify({ ...localStorage }).includes(key), secret), false);
  assert.ok(!(await page.content()).includes(secret));
  assert.ok(!commandsOf(calls).includes('report_problem'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('"Receive a hand-over…" reads the file chosen in the shell\'s dialog; a cancel reads nothing, an unreadable file is refused', async () => {
  const record = { format: 'lanternwick-handover', record: 'signed-record', signature: 'sig' };
  const file = join(host.folders.home, 'Anna Claude.json');
  writeFileSync(file, JSON.stringify(record));
  // Receiving is not in the command table: the test answers the preview the page asks for.
  const received = [];
  const preview = (command, args) => {
    if (command !== 'receive_handover') return undefined;
    received.push(args);
    return { label: 'Anna Claude', provider: 'claude', to: 'Bo', pool: 'default', held: false };
  };
  const { page, calls, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(preview));
  await page.locator('.account-row').first().waitFor();
  const receive = async () => {
    await page.getByRole('button', { name: 'Add account' }).click();
    await page.getByRole('menuitem', { name: 'Receive a hand-over…' }).click();
  };
  const { file_dialogs: shownBefore } = await scriptDialogs(host, { file });
  await receive();
  const dialog = page.getByRole('dialog', { name: 'Receive Anna Claude' });
  await dialog.waitFor();
  assert.deepEqual(received, [{ record, signer: null, apply: false }]);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('dialog').waitFor({ state: 'detached' });

  await scriptDialogs(host, { file: null });
  await receive();
  await waitFor(async () => (await scriptDialogs(host, { file: null })).file_dialogs === shownBefore + 2);
  await waitFor(() => calls.filter(([command]) => command === 'open_handover').length === 2);
  assert.equal(received.length, 1, 'a cancelled dialog reads no record');

  const broken = join(host.folders.home, 'broken.json');
  writeFileSync(broken, 'not a record');
  await scriptDialogs(host, { file: broken });
  await receive();
  await page.locator('.notice', { hasText: 'This file could not be read.' }).waitFor();
  assert.equal(received.length, 1);
  assert.ok(!commandsOf(calls).includes('report_problem'));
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

test('choosing Русский in Settings reloads the page in Russian, and the tray menu follows it', async () => {
  const { page, calls, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost());
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-settings"]').click();
  await page.locator('[data-fold="language"] .fold-toggle').click();
  assert.equal((await shellState(host)).tray[0], 'Open Lanternwick');
  await page.getByRole('radio', { name: 'Русский' }).click();
  await page.locator('[data-focus="nav-settings"]', { hasText: 'Настройки' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
  await waitFor(() => calls.filter(([command, args]) => command === 'set_language' && args.locale === 'ru').length === 1);
  await waitFor(async () => (await shellState(host)).tray[0] === 'Открыть Lanternwick');
  await page.locator('.account-row').first().waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('with two Claude sign-ins in the default group, the bar leads to Settings, where switching for Claude Code is stored and stopped', async () => {
  const twoInDefault = (home) => {
    const store = seededStore(home);
    const research = store.snapshot.accounts[1];
    research.pool = 'default';
    research.external_identity = { email: 'lab@example.com', account_id: 'u-lab', organization_id: 'o-lab' };
    return store;
  };
  const second = await startHost(twoInDefault, ['00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002']);
  const stored = () => storedSnapshot(second).policies;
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
