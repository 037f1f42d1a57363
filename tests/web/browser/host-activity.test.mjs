// The Activity view's journal through the page host: a store holding its most events, read in
// pages through the real `events` command and filtered by its kinds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openInShell } from './harness.mjs';
import { NOW, startHost, stopHost, throughHost, waitFor } from './page-host.mjs';

const WORK = '00000000-0000-4000-8000-000000000001';
// Each action with the detail of a success and, where it has one, of a failure.
const ACTIONS = [['login', 'completed', 'failed'], ['activation', 'completed', 'failed'], ['machine', 'joined'], ['delegation', 'granted'],
  ['project_rule', 'saved'], ['assignment', 'assigned'], ['usage', 'observed', 'failed'], ['request', 'success', 'rate_limited']];

// 256 events ten minutes apart, the newest now, stored oldest first; every third one of an action
// that can fail failed.
const EVENTS = Array.from({ length: 256 }, (_, i) => {
  const [action, done, failed] = ACTIONS[i % ACTIONS.length];
  return { at: NOW - i * 600, action, account_id: WORK, detail: failed && i % 3 === 0 ? failed : done };
}).reverse();

const store = () => ({ schema_version: 2, snapshot: { policies: [], routes: {}, projects: [], events: EVENTS, accounts: [
  { id: WORK, label: 'Work Claude', provider: 'claude', kind: 'oauth', pool: 'default', enabled: true, created_at: NOW - 86400 * 3,
    identity: null, usage: null, external_identity: null, usage_health: null }] } });

let browser;
let host;
before(async () => { host = await startHost(store); browser = await launch(); });
after(async () => { await browser.close(); await stopHost(host); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

test('the journal of 256 events: 50 of the first 200, 50 more a press, the last 56 read before the last one held; kinds filter', async () => {
  // The journal's answers as the service gave them, beside what the page shows of them.
  const answered = [];
  const channel = throughHost(host);
  const { page, calls, errors, context } = await openInShell(browser, { url: host.url + 'index.html' }, async (command, args) => {
    const value = await channel(command, args);
    if (command === 'events') answered.push([args.kind, value.events.map((event) => event.action)]);
    return value;
  });
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Activity' }).click();
  const count = page.locator('.events-count');
  const more = page.getByRole('button', { name: 'Show more' });
  await count.getByText('Showing the latest 50.').waitFor();
  assert.deepEqual(argsOf(calls, 'events').map((args) => [args.before, args.limit]), [[null, 200]]);
  for (const shown of [100, 150, 200]) {
    await more.click();
    await count.getByText(`Showing the latest ${shown}.`).waitFor();
  }
  await more.click();
  await count.getByText('Showing the latest 250.').waitFor();
  const reads = argsOf(calls, 'events');
  assert.equal(reads.length, 2);
  assert.equal(reads[1].before, NOW - 199 * 600, 'the second read starts before the oldest event held');
  await more.click();
  await count.getByText('256 events', { exact: true }).waitFor();
  assert.equal(await more.count(), 0);
  const days = await page.locator('.events-panel .day-fold .fold-title').allInnerTexts();
  assert.equal(days[0], 'Today');
  assert.ok(days.includes('Yesterday'), days.join(', '));

  await page.getByLabel('Kind of event').selectOption('moves');
  await waitFor(() => answered.some(([kind]) => kind === 'moves'));
  await count.getByText('Showing the latest 50.').waitFor();
  assert.equal(argsOf(calls, 'events').at(-1).kind, 'moves');
  // Only the newest day is open, and just after midnight it holds a few events: open every day.
  const closedDays = page.locator('.events-panel .day-fold .fold-toggle[aria-expanded="false"]');
  while (await closedDays.count() > 0) await closedDays.first().click();
  const moves = await page.locator('.events-panel .event-title strong').allInnerTexts();
  assert.deepEqual([...new Set(moves)].sort(), ['Given to an agent', 'Machine group'], 'a delegation is no move');
  const movesRead = answered.filter(([kind]) => kind === 'moves').flatMap(([, actions]) => actions);
  assert.deepEqual([...new Set(movesRead)].sort(), ['assignment', 'machine'], 'the service counts no delegation as a move either');

  await page.getByLabel('Kind of event').selectOption('errors');
  await page.waitForFunction(() => document.querySelectorAll('.events-panel .event-row').length > 0
    && [...document.querySelectorAll('.events-panel .event-detail')].every((detail) => ['failed', 'rate limited'].includes(detail.textContent)));
  assert.deepEqual(errors, []);
  await context.close();
});
