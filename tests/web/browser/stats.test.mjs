// The Statistics view against canned `statistics` answers: periods, tiles, the chart's series,
// sortable tables with their trouble cells, the key spend, and the empty period.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, held } from './harness.mjs';
import { nativeSide } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);
const counts = (requests, extra = {}) => ({ requests, ok: requests, limited: 0, failed: 0, input_tokens: requests * 10,
  output_tokens: requests * 5, cache_read_tokens: requests * 30, cache_write_tokens: 0, cost_micros: requests * 1000, cost_estimated: 0, ...extra });

function isoDay(offset) {
  return new Date(Date.UTC(2026, 2, 1) + offset * 86400000).toISOString().slice(0, 10);
}

// Seven groups with traffic on each of `days` days; the busiest first.
function statistics(days) {
  const pools = ['default', 'research', 'g3', 'g4', 'g5', 'g6', 'g7'];
  return {
    from: isoDay(0), to: isoDay(days - 1), since: '2026-02-01',
    total: counts(1000, { ok: 998, failed: 2 }),
    switching: { days, rotations: 4, rotations_failed: 1, automatic_switch_failed_share: 0.25, limit_stops: 2, limit_stops_resumed: 2, limit_stop_resumed_share: 1 },
    organizations: [],
    groups: pools.map((pool, i) => ({ pool, name: pool === 'g3' ? 'Third' : null, ...counts(100 - i * 10) })),
    projects: [{ project: 'p1', name: null, groups: [{ pool: 'research', name: null }], ...counts(1000, { limited: 3, failed: 1 }) }],
    accounts: [{ account_id: 'c1', label: 'Work Claude', provider: 'claude', kind: 'oauth', ...counts(5) }],
    agents: [{ agent: 'codex', ...counts(7) }],
    routes: [],
    by_day: Array.from({ length: days }, (_, d) => ({
      day: isoDay(d), groups: pools.map((pool, i) => ({ pool, requests: 1, tokens: (7 - i) * 100 })), ...counts(d + 1),
    })),
  };
}

const side = (overrides = {}) => nativeSide({
  statistics: ({ days }) => statistics(days),
  openrouter_keys: () => ({ keys: [{ pool: null, project: null }, { pool: 'research', project: 'Research' }] }),
  openrouter_status: ({ pool }) => {
    if (pool === 'research') throw new Error('offline');
    return { model: 'm/one', credit: { usage_daily: 1.5, usage: 12, limit: null } };
  },
  ...overrides,
});

async function openStats(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Statistics' }).click();
  await page.locator('.stat-tiles').waitFor();
}

test('tiles, the chart of five groups and other groups, a table sort that flips, and "<1%" for 2 of 1,000', async () => {
  const { page, calls, context } = await openInShell(browser, server, side());
  await openStats(page);
  assert.deepEqual(argsOf(calls, 'statistics'), [{ days: 30 }]);
  const tile = (label) => page.locator('.stat-tile').filter({ has: page.locator('.stat-label', { hasText: new RegExp('^' + label + '$') }) });
  assert.equal(await tile('Requests').locator('.stat-value').innerText(), '1K');
  assert.equal(await tile('Limits and errors').locator('.stat-note').innerText(), '<1% of requests');
  assert.equal(await tile('From cache').locator('.stat-value').innerText(), '75%');
  assert.equal(await tile('Switches that failed').locator('.stat-note').innerText(), '1 of 4 automatic switches in 30 days');

  const legend = await page.locator('.chart-legend li').allInnerTexts();
  assert.deepEqual(legend.map((entry) => entry.replace(/ · [^·]+$/, '')), ['Default group', 'Group research · no folders', 'Third', 'Group g4 · no folders', 'Group g5 · no folders', 'Other groups']);
  assert.equal(await page.locator('.stat-chart-svg rect.chart-s5').count(), 30);

  const repository = page.locator('[data-fold="stat-stat-projects"] tbody tr').first();
  const troubleCell = repository.locator('td').nth(2);
  assert.equal(await troubleCell.innerText(), '4 · <1%');
  assert.match(await troubleCell.getAttribute('class'), /is-trouble/);
  assert.doesNotMatch(await troubleCell.getAttribute('class'), /is-alert/);
  assert.match(await repository.innerText(), /No folder recorded/);

  const days = page.locator('[data-fold="stat-stat-days"]');
  const firstDay = () => days.locator('tbody th').first().innerText();
  assert.equal(await firstDay(), isoDay(0));
  await days.getByRole('button', { name: 'Sort by Day' }).click();
  assert.equal(await firstDay(), isoDay(0));
  await days.getByRole('button', { name: 'Sort by Day' }).click();
  assert.equal(await firstDay(), isoDay(29), 'the second press puts the newest day first');
  assert.equal(await days.locator('th[aria-sort="descending"]').count(), 1);
  await days.getByRole('button', { name: 'Sort by Requests' }).click();
  assert.equal(await firstDay(), isoDay(29), 'requests start with the largest');
  assert.equal(await days.locator('tbody tr').count(), 10);
  await days.getByRole('button', { name: 'Show all 30' }).click();
  assert.equal(await days.locator('tbody tr').count(), 30);

  const keys = page.locator('[data-fold="stat-keys"]');
  await keys.getByText('Not read').waitFor();
  assert.match(await keys.locator('tbody tr').first().innerText(), /Every folder \(the machine’s key\)\s+m\/one\s+\$1\.50\s+\$12\.00\s+–/);
  await context.close();
});

test('a period switch shows only the answer for the period now chosen; 7 and 90 days read their own', async () => {
  const slow = held();
  const { page, calls, context } = await openInShell(browser, server, side({
    statistics: ({ days }) => (days === 7 ? slow.promise : statistics(days)),
  }));
  await openStats(page);
  await page.getByRole('button', { name: '7 days' }).click();
  await page.getByText('Reading statistics…').waitFor();
  await page.getByRole('button', { name: '90 days' }).click();
  await page.locator('.stat-tile', { hasText: 'Switches that failed' }).getByText('in 90 days').waitFor();
  slow.resolve(statistics(7));
  // A round trip through the same channel comes back after the late answer has been handed over.
  await page.evaluate(() => window.webkit.messageHandlers.lanternwick.postMessage({ command: 'runtime_status', args: {} }));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(await page.locator('.stat-chart-svg rect.chart-s0').count(), 90);
  assert.equal(await page.getByRole('button', { name: '90 days' }).getAttribute('aria-pressed'), 'true');
  // 90 days carry a day label on every 12th day counted back from the last.
  const labels = await page.locator('.stat-chart-svg > text.chart-axis[text-anchor="middle"]').allTextContents();
  assert.equal(labels.at(-1), isoDay(89).slice(5));
  assert.equal(labels.at(-2), isoDay(77).slice(5));
  assert.deepEqual(argsOf(calls, 'statistics').map((args) => args.days), [30, 7, 90]);
  await context.close();
});

test('an empty period shows nothing counted, the key spend and the counting note; a failure offers Retry until an answer comes', async () => {
  let fail = true;
  const week = held();
  const { page, context } = await openInShell(browser, server, side({
    statistics: ({ days }) => {
      if (fail && days === 7) return week.promise;
      if (fail) throw new Error('store unreadable');
      return { from: isoDay(0), to: isoDay(29), total: counts(0), groups: [], by_day: [] };
    },
    openrouter_keys: () => { throw new Error('offline'); },
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Statistics' }).click();
  await page.getByText('Statistics are unavailable. Refresh to retry.').waitFor();
  // Another period while its read runs keeps the failure and Retry on the page.
  await page.getByRole('button', { name: '7 days' }).click();
  await page.locator('button[aria-pressed="true"]', { hasText: '7 days' }).waitFor();
  assert.equal(await page.getByText('Statistics are unavailable. Refresh to retry.').count(), 1);
  assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 1);
  assert.equal(await page.getByText('Reading statistics…').count(), 0);
  week.reject(new Error('store unreadable'));
  // A round trip through the same channel comes back after the failure has been handed over.
  await page.evaluate(() => window.webkit.messageHandlers.lanternwick.postMessage({ command: 'runtime_status', args: {} }));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.getByText('Statistics are unavailable. Refresh to retry.').waitFor();
  fail = false;
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('heading', { name: 'Nothing counted yet' }).waitFor();
  assert.equal(await page.locator('section.empty-state .empty-symbol').innerText(), '◇');
  await page.getByText('No OpenRouter key is saved. Add one under API keys.').waitFor();
  await page.getByText(/^Counted here: requests/).waitFor();
  assert.equal(await page.locator('.stat-tiles, .stat-chart, .stat-table').count(), 0);
  await context.close();
});
