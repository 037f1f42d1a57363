// The Activity view against canned native answers: the journal read page by page, its kinds and
// day folds, the fallback to the snapshot's events, and the session panels above it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, assertLooks } from './harness.mjs';
import { nativeSide, threeAccounts, NOW } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);
const ACTIONS = ['login', 'activation', 'machine', 'delegation', 'project_rule', 'assignment', 'usage', 'rotation'];
const MOVES = ['machine', 'assignment'];

// `count` events ten minutes apart, newest now; the journal answers newest first in pages.
function journal(count) {
  const events = Array.from({ length: count }, (_, i) => ({
    at: NOW - i * 600, action: ACTIONS[i % ACTIONS.length], detail: i % 5 === 0 ? 'rate_limited' : 'success',
    account_id: i % 2 ? 'c1' : 'x1',
  }));
  return ({ kind, before, limit }) => {
    const matching = events.filter((event) => (before === null || event.at < before)
      && (kind === null || (kind === 'moves' ? MOVES.includes(event.action) : true)));
    const page = matching.slice(0, limit);
    return { events: page, next_before: matching.length > limit ? page[page.length - 1].at : null, kinds: [] };
  };
}

const side = (overrides) => nativeSide({
  sessions: () => ({ sessions: [] }),
  session_tree: () => ({ counts: { live: 0, working: 0, quiet: 0, managed: 0 }, live: [], findings: [], launches: [] }),
  ...overrides,
});

async function openActivity(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Activity' }).click();
  await page.getByRole('heading', { name: 'Events', exact: true }).waitFor();
}

test('the journal shows 50 of its first 200, then 50 more a press, and reads the rest before the last one held', async () => {
  const { page, calls, context } = await openInShell(browser, server, side({ events: journal(256) }));
  await openActivity(page);
  const rows = page.locator('.events-panel .event-row');
  const more = page.getByRole('button', { name: 'Show more' });
  await page.locator('.events-count').getByText('Showing the latest 50.').waitFor();
  await assertLooks(page, [['.events-panel > .button', 'margin-top', '12px']]);
  assert.deepEqual(argsOf(calls, 'events'), [{ kind: null, accountId: null, account_id: null, before: null, limit: 200 }]);
  for (const shown of [100, 150, 200]) {
    await more.click();
    await page.locator('.events-count').getByText(`Showing the latest ${shown}.`).waitFor();
  }
  assert.equal(argsOf(calls, 'events').length, 1, 'the loaded events show without a read');
  await more.click();
  await page.locator('.events-count').getByText('Showing the latest 250.').waitFor();
  const reads = argsOf(calls, 'events');
  assert.equal(reads.length, 2);
  assert.equal(reads[1].before, NOW - 199 * 600);
  await more.click();
  await page.locator('.events-count').getByText('256 events', { exact: true }).waitFor();
  assert.equal(await more.count(), 0);

  const titles = await page.locator('.events-panel .day-fold .fold-title').allInnerTexts();
  assert.equal(titles[0], 'Today');
  assert.ok(titles.includes('Yesterday'), titles.join(', '));
  assert.equal(await page.locator('.events-panel .day-fold [aria-expanded="true"]').count(), 1, 'only the newest day starts open');
  await page.locator('.events-panel .day-fold', { hasText: 'Yesterday' }).getByRole('button').first().click();
  assert.ok(await rows.count() > 50);

  await page.getByLabel('Kind of event').selectOption('moves');
  await page.locator('.events-count').getByText('Showing the latest 50.').waitFor();
  assert.equal(argsOf(calls, 'events').at(-1).kind, 'moves');
  const shownActions = await page.locator('.events-panel .event-title strong').allInnerTexts();
  assert.ok(shownActions.length > 0);
  assert.deepEqual([...new Set(shownActions)].sort(), ['Given to an agent', 'Machine group']);
  await context.close();
});

test('without the journal command the snapshot events are filtered here: moves leave out delegated seats, errors keep details', async () => {
  const store = threeAccounts();
  store.events = [
    { at: NOW - 60, action: 'delegation', detail: 'granted', account_id: 'c1' },
    { at: NOW - 120, action: 'machine', detail: 'joined', account_id: 'c1' },
    { at: NOW - 180, action: 'login', detail: 'unauthorized', account_id: 'x1' },
    { at: NOW - 86400 * 3, action: 'activation', detail: '5xx', account_id: null },
  ];
  const { page, calls, context } = await openInShell(browser, server, side({ snapshot: () => store }));
  await openActivity(page);
  await page.locator('.events-count').getByText('4 events', { exact: true }).waitFor();
  const titles = () => page.locator('.events-panel .event-title strong').allInnerTexts();
  await page.getByLabel('Kind of event').selectOption('moves');
  await page.locator('.events-count').getByText('1 event', { exact: true }).waitFor();
  assert.deepEqual(await titles(), ['Machine group']);
  await page.getByLabel('Kind of event').selectOption('errors');
  await page.locator('.events-count').getByText('2 events', { exact: true }).waitFor();
  assert.deepEqual(await page.locator('.events-panel .event-detail').allInnerTexts(), ['not authorized']);
  await page.locator('.events-panel .day-fold').nth(1).getByRole('button').first().click();
  assert.deepEqual(await page.locator('.events-panel .event-detail').allInnerTexts(), ['not authorized', 'HTTP 5xx']);
  await page.getByLabel('Kind of event').selectOption('all');
  await page.getByLabel('Search events').pressSequentially('codex');
  await page.locator('.events-count').getByText('1 event', { exact: true }).waitFor();
  assert.equal(await page.getByLabel('Search events').inputValue(), 'codex', 'typing keeps the field and its text');
  assert.equal(argsOf(calls, 'events').length, 1, 'neither a kind change nor typing reads again from a snapshot source');
  assert.equal(await page.getByText('Reading older events…').count(), 0);
  await context.close();
});

test('the session panels: findings in words, a child indented, and only running launches counted', async () => {
  const { page, context } = await openInShell(browser, server, side({
    events: journal(0),
    sessions: () => ({ sessions: [
      { id: 's1', state: 'starting', agent: 'claude-code', account_id: 'c1', label: 'Work Claude', mode: 'isolated', working_directory: '/src/a' },
      { id: 's2', state: 'starting', provider: 'codex', account_id: 'x1', mode: 'isolated', working_directory: '/src/b' },
    ] }),
    session_tree: () => ({
      counts: { live: 2, working: 1, quiet: 1, managed: 1, by_pool: { unmanaged: 1, research: 1 } },
      findings: [{ kind: 'stuck', folder: null }, { kind: 'duplicate', pids: [4, 5], folder: '/src/a' }],
      live: [
        { pid: 12, agent: 'codex', folder: '/src/child', launch_id: 'L2', parent: 'L1', started_at: NOW - 10, quiet: true },
        { pid: 11, agent: 'claude', folder: '/src/root', launch_id: 'L1', started_at: NOW - 100, surface: 'window', pool: 'research' },
      ],
      launches: [],
      context: { hook: 'off', organizations: [{ context: 'org:o9', live: 2, managed: 1, other: 1 }] },
    }),
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Activity' }).click();
  await page.getByText('2 live: 1 working, 1 quiet, 1 started by Lanternwick.').waitFor();
  await page.getByText('By group: outside groups (1), Research (1).').waitFor();
  await page.getByText('an organization: 2 in its folders, 1 launched by Lanternwick in its group; 1 without its context: the terminal hook is off.').waitFor();
  assert.deepEqual(await page.locator('.watch-findings li').allInnerTexts(), [
    'A board run in an unknown folder has been quiet for 30 minutes.', 'One session runs in two processes (4, 5).']);
  const tree = page.locator('.session-tree-list .event-row');
  assert.deepEqual(await tree.locator('strong').allInnerTexts(), ['Claude Code · root', 'Codex · child']);
  assert.equal(await tree.nth(1).locator('.badge').innerText(), 'Quiet 30 min');
  assert.equal(await tree.nth(0).locator('.account-meta').innerText(), 'This window · Research · pid 11');
  const indent = await tree.nth(1).evaluate((row) => parseFloat(getComputedStyle(row).paddingInlineStart));
  const rootIndent = await tree.nth(0).evaluate((row) => parseFloat(getComputedStyle(row).paddingInlineStart));
  assert.ok(indent > rootIndent);
  assert.equal(await page.locator('[data-fold="sessions"] .fold-state').innerText(), '0 running');
  await page.getByText('No activity yet').waitFor();
  assert.equal(await page.locator('section.empty-state .empty-symbol').innerText(), '◇');
  await context.close();
});
