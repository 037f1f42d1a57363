// The page in headless chromium against canned native answers: the first load, the Accounts view,
// error wording, the read guard, the refresh timers and the languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, emitEvent, commandsOf, held, waitFor, assertLooks } from './harness.mjs';
import { NOW, nativeSide, threeAccounts, current } from './fixtures.mjs';

const FIRST_LOAD = new Set(['set_language', 'listen', 'snapshot', 'runtime_status', 'current_accounts', 'monitor_status',
  'attention', 'sessions', 'analytics_status', 'agent_setup', 'hermes_model', 'frontend_ready', 'pending_logins', 'backups', 'kimi_accounts',
  'login_item', 'update_status', 'shell_hook_notice', 'project_roots', 'openrouter_status', 'openrouter_keys']);

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const text = (page, selector) => page.locator(selector).allInnerTexts();

test('outside the application no command is sent and only "Open the native app" shows', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByRole('heading', { name: 'Open the native app' }).waitFor();
  assert.equal(await page.locator('.account-row').count(), 0);
  assert.ok(!server.requests.some((path) => path.includes('event-')), 'the event module is not fetched');
  await context.close();
});

test('the first load draws the accounts by provider and group and then tells the shell it is ready', async () => {
  const { page, calls, errors, context } = await openInShell(browser, server, nativeSide());
  await page.locator('.account-row').nth(2).waitFor();
  await page.waitForFunction(() => document.querySelector('.proxy-status')?.textContent.includes('127.0.0.1'));
  const sections = await text(page, '.account-group > .group-heading');
  assert.match(sections[0], /Codex CLI/);
  assert.match(sections[1], /Kimi Code/);
  assert.match(sections[2], /Claude Code/);
  assert.deepEqual(await text(page, '.account-group .pool-heading h3'), ['Default group', 'Default group', 'Group · Research']);
  const research = page.locator('.pool-heading .group-hint', { hasText: 'Research' });
  assert.equal(await research.getAttribute('title'), null, 'no native tooltip');
  assert.equal(await page.locator('#' + await research.getAttribute('aria-describedby')).textContent(), '1 repository research ',
    "a group's heading describes it by its repositories");
  const codex = page.locator('.account-row', { hasText: 'Codex main' });
  assert.equal(await codex.getAttribute('data-state'), 'blocked');
  assert.match(await codex.locator('.usage-sub').innerText(), /Back in 1h 30m/);
  assert.match(await page.locator('.account-row', { hasText: 'Work Claude' }).locator('.usage-countdown').innerText(), /^[12]h \d+m$/);
  assert.equal(await page.locator('.account-row', { hasText: 'Research Claude' }).locator('.row-state').innerText(), '✓ Selected');
  assert.equal(await page.locator('.account-row', { hasText: 'Work Claude' }).locator('.row-state').innerText(), '✓ In use');
  assert.match(await page.locator('.proxy-status').innerText(), /Local proxy 127\.0\.0\.1:47431/);
  const tiles = await text(page, '.stat-tile .stat-label');
  assert.deepEqual(tiles, ['Subscriptions', 'Signed in', 'Working now', 'With room', 'Used up', 'Token keys']);
  assert.deepEqual(await text(page, '.stat-tile .stat-value'), ['3', '3', '2', '1', '1', '0']);
  await page.waitForFunction(() => true);
  await waitFor(() => commandsOf(calls).includes('frontend_ready'));
  assert.deepEqual(commandsOf(calls).filter((command) => !FIRST_LOAD.has(command)), []);
  assert.ok(!commandsOf(calls).includes('report_problem'));
  assert.deepEqual(errors, [], server.requests.join(' '));
  await context.close();
});

test('frontend_ready waits for a load in which all four first reads answer', async () => {
  let failCurrent = true;
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    current_accounts: () => { if (failCurrent) throw new Error('Current account unavailable.'); return current(); },
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByText('Could not read the sign-in').first().waitFor();
  assert.ok(!commandsOf(calls).includes('frontend_ready'));
  failCurrent = false;
  await page.locator('.page-header [data-focus="refresh"]').click();
  await waitFor(() => commandsOf(calls).includes('frontend_ready'));
  await context.close();
});

test('"Needs attention" lists the items in the answer\'s order and acts on them', async () => {
  const items = [
    { reason: 'usage_failing', account_id: 'x1', action: { window: 'check_usage' } },
    { reason: 'ceiling_question', action: { window: 'none' } },
    { reason: 'sign_in', account_id: 'gone', label: 'Old seat', provider: 'claude', action: { window: 'check_usage' } },
    { reason: 'no_such_reason', action: { window: 'none' } },
  ];
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    attention: () => ({ items }), probe_usage: () => ({}),
  }));
  await page.getByRole('heading', { name: 'Needs attention (3)' }).waitFor();
  assert.deepEqual(await text(page, '.attention-title strong'), ['Codex main', 'Spending ceiling', 'Old seat']);
  assert.equal(await page.locator('.attention-row').nth(2).locator('button').count(), 0, 'no button without a saved account');
  await page.locator('.attention-row').first().getByRole('button', { name: 'Check again' }).click();
  await page.locator('.notice', { hasText: 'Usage observation updated.' }).waitFor();
  assert.deepEqual(calls.find(([command]) => command === 'probe_usage'), ['probe_usage', { id: 'x1' }]);
  await context.close();
});

test('an attention item\'s button opens where its answer is: the ceiling questions and the session limit', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide({
    attention: () => ({ items: [
      { reason: 'ceiling_question', action: { tool: 'answer_ceiling', window: 'answer_ceiling' } },
      { reason: 'dispatch_refused', count: 1, action: { tool: 'capacity', window: 'open_capacity' } },
    ] }),
  }));
  await page.getByRole('heading', { name: 'Needs attention (2)' }).waitFor();
  await page.locator('.attention-row').first().getByRole('button', { name: 'Answer' }).click();
  await page.getByRole('heading', { name: 'Agents', level: 1 }).waitFor();
  await page.locator('nav.navigation').getByRole('button', { name: 'Accounts', exact: true }).click();
  await page.locator('.attention-row').nth(1).getByRole('button', { name: 'Open the session limit' }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.focus === 'fold-session-limit');
  await context.close();
});

test('a capability left on old folders says why, in English and Russian', async () => {
  const items = [
    { reason: 'capability_unwritten', label: 'Group beta', provider: 'claude', pool: 'beta', folders: ['/w/beta', '/w/b two'], action: { tool: 'lanternwick_status', window: 'none' } },
  ];
  for (const [locale, folders] of [
    [undefined, 'Still on the old capability: /w/beta, /w/b two'],
    ['ru', 'Всё ещё со старым допуском: /w/beta, /w/b two'],
  ]) {
    const { page, context } = await openInShell(browser, server, nativeSide({ attention: () => ({ items }) }), locale ? { locale } : undefined);
    await page.locator('.attention-row').first().waitFor();
    const lines = await text(page, '.attention-reason');
    assert.ok(lines[0].includes('claude-bindings.json') && lines[0].endsWith(folders), lines[0]);
    assert.deepEqual(await text(page, '.attention-title strong'), ['Group beta']);
    assert.equal(await page.locator('.attention-row button').count(), 0);
    await context.close();
  }
});

test('a label holding markup shows as text and runs nothing', async () => {
  const store = threeAccounts();
  store.accounts[0].label = '<img src=x onerror="window.__ran=1">';
  const { page, errors, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store }));
  await page.getByText('<img src=x onerror="window.__ran=1">').first().waitFor();
  assert.equal(await page.locator('#app img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(errors, [], errors.join('\n'));
  await context.close();
});

test('failures are worded: a known sentence as it stands, an unknown one generic and reported', async () => {
  let failure = 'Enable the account before launch.';
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    select_account: () => { throw new Error(failure); },
  }));
  const codexSelect = page.locator('.account-row', { hasText: 'Codex main' }).getByRole('button', { name: 'Select' });
  await codexSelect.click();
  await page.locator('.notice.error', { hasText: 'Enable the account before launch.' }).waitFor();
  assert.ok(!commandsOf(calls).includes('report_problem'));
  failure = 'pool frobnicator exploded';
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await codexSelect.click();
  await page.locator('.notice.error', { hasText: 'Lanternwick could not finish this change. Try again; if it fails again, restart Lanternwick.' }).waitFor();
  assert.deepEqual(calls.filter(([command]) => command === 'report_problem'), [['report_problem', { kind: 'ipc_unknown', code: 'error' }]]);
  await context.close();
});

test('a snapshot read started before a change and answered after it is dropped', async () => {
  let slow = null;
  let store = threeAccounts();
  const { page, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => (slow ? slow.promise : store),
    select_account: ({ id }) => { store = threeAccounts(); store.routes = { 'claude:research': 'c2', 'codex:default': id }; return null; },
  }), { clock: true });
  await page.locator('.account-row').nth(2).waitFor();
  slow = held();
  const old = threeAccounts();
  await page.clock.runFor(60000);
  const pending = slow;
  slow = null;
  await page.locator('.account-row', { hasText: 'Codex main' }).getByRole('button', { name: 'Select' }).click();
  await page.locator('.account-row', { hasText: 'Codex main' }).locator('.row-state', { hasText: '✓ Selected' }).waitFor();
  pending.resolve(old);
  await page.clock.runFor(1000);
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.account-row', { hasText: 'Codex main' }).locator('.row-state').innerText(), '✓ Selected');
  await context.close();
});

test('the 60-second refresh skips its turn under an open menu and runs on the next', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide(), { clock: true });
  await page.locator('.account-row').nth(2).waitFor();
  const reads = () => commandsOf(calls).filter((command) => command === 'snapshot').length;
  const before = reads();
  await page.getByRole('button', { name: 'More actions for Work Claude' }).click();
  await page.getByRole('menu').waitFor();
  await page.clock.runFor(60000);
  assert.equal(reads(), before);
  await page.keyboard.press('Escape');
  await page.clock.runFor(60000);
  await waitFor(() => reads() === before + 1);
  await context.close();
});

test('the organization filter falls back to "All" for good once no organization is left', async () => {
  const withAcme = () => ({ ...threeAccounts(), organizations: [{ id: 'acme', name: 'Acme', created_at: 1 }], memberships: { c1: 'acme' } });
  let store = withAcme();
  const { page, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store }), { clock: true });
  const select = page.getByRole('combobox', { name: 'Show accounts of' });
  await select.selectOption('personal');
  await waitFor(async () => (await page.locator('.account-row').count()) === 2);
  store = threeAccounts();
  await page.clock.runFor(60000);
  await waitFor(async () => (await select.count()) === 0);
  store = withAcme();
  await page.clock.runFor(60000);
  await select.waitFor();
  assert.equal(await select.inputValue(), 'all');
  assert.equal(await page.locator('.account-row').count(), 3);
  await context.close();
});

test('five suggestion events within a second give one refresh two seconds after the last', async () => {
  const listeners = new Map();
  const { page, calls, context } = await openInShell(browser, server, nativeSide({}, listeners), { clock: true });
  await page.locator('.account-row').nth(2).waitFor();
  await waitFor(() => listeners.size === 4);
  const reads = () => commandsOf(calls).filter((command) => command === 'snapshot').length;
  const before = reads();
  for (let i = 0; i < 5; i += 1) {
    if (i > 0) await page.clock.runFor(200);
    await emitEvent(page, listeners, 'project-suggestions');
  }
  await page.clock.runFor(1900);
  assert.equal(reads(), before, 'nothing before two seconds have passed since the last event');
  await page.clock.runFor(100);
  await waitFor(() => reads() === before + 1);
  await page.clock.runFor(5000);
  assert.equal(reads(), before + 1);
  await context.close();
});

test('the 60-second refresh reads the usage status in every view, and Kimi Code accounts once they are five minutes old', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    analytics_status: () => ({ available: true, enabled: true, notice_pending: false }),
  }), { clock: true });
  await page.locator('.account-row').nth(2).waitFor();
  await page.locator('[data-focus="nav-about"]').click();
  const count = (name) => commandsOf(calls).filter((command) => command === name).length;
  const [analytics, kimi] = [count('analytics_status'), count('kimi_accounts')];
  await page.clock.runFor(60000);
  await waitFor(() => count('analytics_status') === analytics + 1);  // the refresh read analytics_status
  await page.clock.runFor(4 * 60000);
  assert.equal(count('kimi_accounts'), kimi, 'five minutes have not passed since the load read them');
  await page.clock.runFor(60000);
  await waitFor(() => count('kimi_accounts') === kimi + 1);  // the refresh read the stale Kimi Code accounts
  await context.close();
});

test('a spend event reads the ceilings again, and a Refresh reads the OpenRouter keys again in any view', async () => {
  const listeners = new Map();
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    openrouter_status: () => ({ saved: false }), openrouter_keys: () => ({ keys: [], projects: [] }),
    ceilings: () => ({ ceilings: [], questions: [] }), chains: () => ({ chains: [] }),
  }, listeners));
  await page.locator('.account-row').nth(2).waitFor();
  const count = (name) => commandsOf(calls).filter((command) => command === name).length;
  await waitFor(() => count('openrouter_keys') === 1);  // the first load read the OpenRouter keys
  await waitFor(() => listeners.size === 4);
  const ceilings = count('ceilings');
  await emitEvent(page, listeners, 'spend-changed');
  await waitFor(() => count('ceilings') === ceilings + 1);  // the event read the ceilings
  await page.locator('[data-focus="nav-projects"]').click();
  await page.getByRole('heading', { level: 1, name: 'Classes' }).waitFor();
  assert.equal(count('openrouter_keys'), 1, 'opening Classes keeps the keys it holds');
  await page.locator('.page-header [data-focus="refresh"]').click();
  await waitFor(() => count('openrouter_keys') === 2);  // the Refresh read the keys again
  await context.close();
});

test('the navigation lists the nine views in order, each with its outline icon', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide());
  await page.locator('.account-row').first().waitFor();
  const entries = await page.locator('.navigation .nav-item').evaluateAll((items) => items.map((item) => [
    item.dataset.focus, item.textContent, item.querySelector('.nav-icon path').getAttribute('d')]));
  assert.deepEqual(entries, [
    ['nav-accounts', 'Accounts', 'M5.5 7a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5ZM1.5 14c0-2.5 1.8-4 4-4s4 1.5 4 4M11 3.5h3.5M11 7h3.5M11 10.5h3.5'],
    ['nav-tokens', 'API keys', 'M6 10a3.5 3.5 0 1 1 2.6-1.2L14.5 14.7M12 12.2l1.4-1.4M10.4 10.6l1.2-1.2M4.2 6.5h.01'],
    ['nav-projects', 'Classes', 'M1.5 4.5V12a1 1 0 0 0 1 1h11a1 1 0 0 0 1-1V6a1 1 0 0 0-1-1H8L6.5 3h-4a1 1 0 0 0-1 1.5Z'],
    ['nav-agents', 'Agents', 'M3 4.5h10a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V5.5a1 1 0 0 1 1-1ZM5 7.5l1.5 1.5L5 10.5M8.5 10.5H11M8 4.5V2'],
    ['nav-sessions', 'Sessions', 'M2.5 3h11a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1ZM5.5 14h5M8 11.5V14M4.5 5.5l1.8 1.5-1.8 1.5M8 8.5h3'],
    ['nav-activity', 'Activity', 'M1.5 8h3l2-5 3 10 2-5h3'],
    ['nav-stats', 'Statistics', 'M2 14h12M4 14V9M7 14V5M10 14V8M13 14V3'],
    ['nav-settings', 'Settings', 'M2 4.5h7M12 4.5h2M2 11.5h2M7 11.5h7M10.5 3v3M5.5 10v3'],
    ['nav-about', 'About', 'M8 14.5a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13ZM8 7.2V11M8 5h.01'],
  ]);
  await context.close();
});

test('a Russian page says so to the native side, counts in Russian and falls back to English', async () => {
  const store = threeAccounts();
  store.accounts.push({ ...store.accounts[1], id: 'c3', label: 'Third', pool: 'default' });
  const { page, calls, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store }), { locale: 'ru' });
  await page.locator('.account-row').nth(3).waitFor();
  assert.deepEqual(calls.find(([command]) => command === 'set_language'), ['set_language', { locale: 'ru' }]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
  const counts = await text(page, '.account-group > .group-heading .count');
  assert.ok(counts.includes('1 аккаунт'), counts.join());
  assert.ok(counts.includes('3 аккаунта'), counts.join());
  await page.getByRole('heading', { name: 'Используется сейчас' }).waitFor();
  await context.close();
});

test('countdowns tick every minute, freeze while paused, and the usage cell unfolds the quota windows', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide(), { clock: true });
  const countdown = page.locator('.account-row', { hasText: 'Codex main' }).locator('.usage-countdown');
  await countdown.waitFor();
  const first = await countdown.innerText();
  await page.clock.runFor(5 * 60000);
  const ticked = await countdown.innerText();
  assert.notEqual(ticked, first, 'the minute timer rewrote the countdown');
  // A hidden page lets its countdowns rest; shown again, they are rewritten at once and tick on.
  const showPage = (visibility) => page.evaluate((value) => {
    Object.defineProperty(document, 'visibilityState', { get: () => value, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, visibility);
  await showPage('hidden');
  const hidden = await countdown.innerText();
  await page.clock.runFor(2 * 60000);
  assert.equal(await countdown.innerText(), hidden, 'no minute tick while the page is hidden');
  await showPage('visible');
  const shown = await countdown.innerText();
  assert.notEqual(shown, hidden, 'shown again, the countdown is rewritten at once');
  await page.clock.runFor(60000);
  assert.notEqual(await countdown.innerText(), shown, 'the minute timer runs again');
  await page.getByRole('button', { name: 'Pause countdown' }).click();
  const paused = await countdown.innerText();
  await page.clock.runFor(5 * 60000);
  assert.equal(await countdown.innerText(), paused, 'a paused countdown keeps its text across minutes and draws');
  await page.getByRole('button', { name: 'Resume countdown' }).click();
  assert.notEqual(await countdown.innerText(), paused);

  const cell = page.locator('.account-row', { hasText: 'Codex main' }).locator('button.row-usage');
  assert.equal(await cell.getAttribute('aria-expanded'), 'false');
  await cell.click();
  const windows = await page.locator('.account-row', { hasText: 'Codex main' }).locator('.quota-window').allInnerTexts();
  assert.ok(windows.some((line) => line.startsWith('primary · 100% used')), windows.join('|'));
  assert.ok(windows.some((line) => line.startsWith('codex_oauth · Observed')), windows.join('|'));
  await context.close();
});

test('a blocked row under a live limit hold says how it waits and titles its line with where the hold came from', async () => {
  const store = threeAccounts();
  const at = Math.floor(Date.now() / 1000);
  const oauth = (id, label, windows) => ({ id, provider: 'claude', pool: 'default', kind: 'oauth', label, enabled: true, created_at: 20,
    usage: { used_percent: windows[0].used_percent, observed_at: at - 60, source: 'claude_oauth', windows } });
  store.accounts.push(oauth('r1', 'Retried', [{ name: 'five_hour', used_percent: 50, resets_at: at + 7200 }]),
    oauth('f1', 'Full untimed', [{ name: 'five_hour', used_percent: 100, resets_at: null }]));
  const limited = [{ account_id: 'r1', until: at + 600, source: 'managed' }, { account_id: 'f1', until: at + 600, source: 'claude_code' }];
  const { page, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    monitor_status: () => ({ running: true, interval_seconds: 30, sign_in_required: [], limited }),
  }));
  const line = (label) => page.locator('.account-row', { hasText: label }).locator('.usage-sub');
  await line('Full untimed').waitFor();
  assert.match(await line('Retried').innerText(), /^Retry in (10|9)m · .+ · estimated$/);
  assert.equal(await line('Retried').getAttribute('title'), 'A managed request was refused with a rate limit.');
  // A full window without a reset time leaves no time to show, but the hold still says where it came from.
  assert.equal(await line('Full untimed').innerText(), 'Reset time unavailable');
  assert.equal(await line('Full untimed').getAttribute('title'), 'Claude Code reported a usage or spend limit. The retry hold may be estimated.');
  await context.close();
});

test('a row menu moves focus with the arrow keys, wraps, and Escape gives focus back to its button', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide());
  await page.getByRole('button', { name: 'More actions for Work Claude' }).click();
  const items = page.getByRole('menuitem');
  assert.deepEqual(await items.allInnerTexts(), ['Select for managed sessions', 'Check usage', 'Launch…', 'Sign in again',
    'Move to another group…', 'Used on another machine', 'Give to an agent…', 'Move to another machine…', 'Hand over…',
    'Rename or disable…', 'Remove…']);
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), 'Select for managed sessions');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Remove…');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Select for managed sessions');
  await page.keyboard.press('End');
  assert.equal(await focused(), 'Remove…');
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('menu').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'More actions for Work Claude');
  await context.close();
});

test("a group heading's tip opens 6px below its name on keyboard focus, lists 40 repositories, and Escape closes it", async () => {
  const store = threeAccounts();
  const folders = Array.from({ length: 41 }, (_, n) => '/src/r' + String(n).padStart(2, '0'));
  store.projects = [{ pool: 'research', name: 'Research', folders }];
  const { page, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store }));
  const hint = page.locator('.pool-heading .group-hint', { hasText: 'Research' });
  const tip = hint.locator('.group-tip');
  await hint.waitFor();
  assert.equal(await tip.isVisible(), false, 'closed until pointed at or focused');
  await page.keyboard.press('Shift');
  await hint.focus();
  await tip.waitFor();
  await tip.evaluate((node) => Promise.all(node.getAnimations().map((animation) => animation.finished)));
  const placed = await hint.evaluate((node) => {
    const name = node.querySelector('.group-hint-name').getBoundingClientRect();
    const box = node.querySelector('.group-tip').getBoundingClientRect();
    const front = document.elementFromPoint(box.left + 20, box.bottom - 20);
    return { gap: box.top - name.bottom, left: box.left - name.left, front: node.querySelector('.group-tip').contains(front) };
  });
  assert.deepEqual(placed, { gap: 6, left: 0, front: true }, 'below the name, in front of the rows');
  const TIP = '.pool-heading .group-hint:focus .group-tip';
  await assertLooks(page, [
    [TIP, 'border-top-width', '1px'], [TIP, 'border-top-color', 'rgb(92, 78, 99)'], [TIP, 'border-top-left-radius', '8px'],
    [TIP, 'background-color', 'rgb(17, 12, 21)'], [TIP, 'box-shadow', 'rgba(0, 0, 0, 0.18) 0px 6px 24px 0px'],
    [TIP, 'padding-top', '12px'], [TIP, 'min-width', '220px'], [TIP, 'max-width', '360px'], [TIP, 'max-height', '320px'],
    [TIP, 'overflow-y', 'auto'], [TIP, 'font-size', '12px'], [TIP, 'z-index', '30'],
    ['.pool-heading .group-hint:focus .group-hint-name', 'text-decoration-style', 'dotted'],
  ]);
  const lines = (await tip.innerText()).split('\n');
  assert.deepEqual([lines[0], lines[1], lines[40], lines.at(-1), lines.length],
    ['41 repositories', 'r00', 'r39', 'and 1 more', 42], 'the count, the first 40 names in order, and the rest counted');
  assert.equal(await tip.locator('strong').evaluate((node) => getComputedStyle(node).fontWeight), '700');
  await page.keyboard.press('Escape');
  await tip.waitFor({ state: 'hidden' });
  assert.ok(await hint.evaluate((node) => node.classList.contains('is-dismissed') && document.activeElement === node), 'dismissed, focus kept');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  await tip.waitFor();
  await context.close();
});

test('a full load forgets the Codex route and the terminal hook only once the new snapshot is in', async () => {
  let slow = null;
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => (slow ? slow.promise : threeAccounts()),
    codex_route: () => ({ on: false }),
    shell_hook_status: () => ({ state: 'off' }),
  }));
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-settings"]').click();
  const count = (name) => commandsOf(calls).filter((command) => command === name).length;
  await waitFor(() => count('codex_route') === 1 && count('shell_hook_status') === 1);  // Settings read the route and the hook
  slow = held();
  const pending = slow;
  await page.locator('.page-header [data-focus="refresh"]').click();
  await waitFor(() => count('snapshot') === 2);  // the Refresh read the snapshot
  await page.getByRole('button', { name: 'Loading…' }).waitFor();
  assert.equal(count('codex_route'), 1, 'nothing is read against the old snapshot while the new one is awaited');
  assert.equal(count('shell_hook_status'), 1);
  slow = null;
  pending.resolve(threeAccounts());
  await waitFor(() => count('codex_route') === 2 && count('shell_hook_status') === 2);  // both are read again after the snapshot
  await context.close();
});

test('a terminal-hook event checks for its notice before the refresh it starts', async () => {
  const listeners = new Map();
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    shell_hook_notice: () => null,
    analytics_status: () => ({ available: true, enabled: true, notice_pending: false }),
  }, listeners));
  await page.locator('.account-row').first().waitFor();
  await waitFor(() => listeners.size === 4);
  await waitFor(() => commandsOf(calls).includes('shell_hook_notice'));  // the start checked for the notice
  const from = calls.length;
  await emitEvent(page, listeners, 'shell-hook');
  await waitFor(() => commandsOf(calls.slice(from)).includes('snapshot'));  // the event started a refresh
  const after = commandsOf(calls.slice(from));
  assert.equal(after[0], 'shell_hook_notice', after.join(' '));
  await context.close();
});

test('Classes offers "+ New group" in its header unless a loaded snapshot has no group', async () => {
  const cases = [
    [() => { throw new Error('The vault is locked.'); }, 1],
    [() => ({ ...threeAccounts(), projects: [] }), 0],
    [threeAccounts, 1],
  ];
  for (const [snapshot, buttons] of cases) {
    const { page, context } = await openInShell(browser, server, nativeSide({ snapshot }));
    await page.locator('[data-focus="nav-projects"]').click();
    await page.getByRole('heading', { level: 1, name: 'Classes' }).waitFor();
    await page.locator('.page-header [data-focus="refresh"]', { hasText: 'Refresh' }).waitFor();
    assert.equal(await page.locator('.page-header [data-focus="new-project"]').count(), buttons, String(snapshot));
    await context.close();
  }
});

test('the filters list accounts by every search word, by needing a sign-in, and say when none is left', async () => {
  const store = threeAccounts();
  store.rules = [
    { path: '/src/gone', provider: 'claude', account_id: 'removed', target: 'managed', enabled: true, created_at: NOW - 60, expires_at: null },
    { path: '/src/old', provider: 'claude', account_id: 'c1', target: 'managed', enabled: true, created_at: NOW - 600, expires_at: NOW - 1 },
  ];
  let signIn = ['c2'];
  const { page, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    monitor_status: () => ({ running: true, interval_seconds: 30, sign_in_required: signIn, limited: [] }),
  }));
  await page.locator('.account-row').nth(2).waitFor();
  assert.equal(await page.locator('.rules-strip > span').innerText(),
    '1 folder rule is active: gone → missing account. Automatic switching still moves off an exhausted account.');
  const search = page.getByRole('searchbox', { name: 'Find by name or e-mail' });
  await search.fill('EXAMPLE  work');
  await waitFor(async () => (await page.locator('.account-row').count()) === 1);
  assert.match((await page.locator('.account-row').innerText()), /Work Claude/, 'label and e-mail together hold both words');
  await search.fill('');
  await page.getByLabel('Needs attention only').check();
  await waitFor(async () => (await page.locator('.account-row').count()) === 1);
  assert.match((await page.locator('.account-row').innerText()), /Research Claude/, 'a sign-in the monitor asks for is attention enough');
  signIn = [];
  await page.locator('[data-focus="refresh"]').click();
  await page.getByText('No account matches these filters.').waitFor();
  assert.equal(await page.locator('.account-row').count(), 0);
  assert.match((await page.locator('.account-group > .group-heading').allInnerTexts()).join('|'), /Kimi Code/, 'the Kimi Code section still follows');
  await context.close();
});
