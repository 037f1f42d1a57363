// The statistics figures: compact numbers, shares, the chart's series and axis, and table sorting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as F from '../../web/src/figures.js';

test('compact numbers by thousands, millions and billions', () => {
  const cases = [[999, '999'], [1000, '1K'], [1500, '1.5K'], [999999, '1000K'], [1e6, '1M'], [1234567, '1.23M'], [2e6, '2M'], [1.2e9, '1.2B']];
  for (const [n, text] of cases) assert.equal(F.compactNumber(n), text, String(n));
});

test('error shares round, keep a trace below one percent, and alert from one percent', () => {
  const rows = [
    [{ requests: 1000, failed: 2 }, '<1%', false],
    [{ requests: 1000, failed: 10 }, '1%', true],
    [{ requests: 1000, limited: 3, failed: 1 }, '<1%', false],
    [{ requests: 0 }, '–', false],
    [{ requests: 10 }, '0%', false],
  ];
  for (const [counts, text, alert] of rows) {
    assert.equal(F.errorShareText(counts), text);
    assert.equal(F.errorAlert(counts), alert);
  }
  assert.equal(F.costText({ cost_micros: 0 }), '–');
  assert.equal(F.costText({ cost_micros: 1234560000, cost_estimated: 1 }), '≈$1,234.56');
  assert.equal(F.cacheShare({ input_tokens: 25, cache_read_tokens: 75 }), 75);
  assert.equal(F.tokensPerRequest({ requests: 0 }), null);
});

test('the axis top is the first of 1, 2, 5 and 10 times a power of ten that reaches the value', () => {
  for (const [value, top] of [[0, 1], [0.3, 0.5], [7, 10], [10, 10], [101, 200]]) assert.equal(F.axisMaximum(value), top, String(value));
});

test('seven groups with traffic make five series and other groups; one without traffic makes none', () => {
  const pools = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'idle'];
  const statistics = {
    from: '2026-03-01', to: '2026-03-03',
    by_day: [
      { day: '2026-03-01', groups: pools.map((pool, i) => ({ pool, tokens: pool === 'idle' ? 0 : 100 - i, requests: 1 })) },
      { day: '2026-03-03', groups: [{ pool: 'g', tokens: 50, requests: 1 }] },
      { day: '2026-04-01', groups: [{ pool: 'a', tokens: 1e6, requests: 1 }] },
    ],
  };
  const { days, series } = F.chartSeries(statistics, 'tokens', (pool) => pool.toUpperCase());
  assert.deepEqual(days, ['2026-03-01', '2026-03-02', '2026-03-03']);
  assert.deepEqual(series.map((s) => s.name), ['G', 'A', 'B', 'C', 'D', 'Other groups']);
  assert.deepEqual(series[0].values, [94, 0, 50]);
  assert.deepEqual(series[5].values, [95 + 96, 0, 0]);
  assert.deepEqual(F.chartSeries({ from: '2026-02-30', to: '2026-03-01' }, 'tokens', String).days, []);
});

test('rows sort by label in locale order or by number, flip on a second press, and keep ties in order', () => {
  const rows = [
    { cells: ['day 10'], counts: { requests: 5 } },
    { cells: [{ text: 'Day 9', note: 'x' }], counts: { requests: 7 } },
    { cells: ['day 11'], counts: { requests: 5 } },
  ];
  const labels = (sorted) => sorted.map((row) => (typeof row.cells[0] === 'object' ? row.cells[0].text : row.cells[0]));
  let sort = F.nextSort(null, 0, false);
  assert.deepEqual(labels(F.sortRows(rows, sort, true)), ['Day 9', 'day 10', 'day 11']);
  sort = F.nextSort(sort, 0, false);
  assert.deepEqual(labels(F.sortRows(rows, sort, true)), ['day 11', 'day 10', 'Day 9']);
  sort = F.nextSort(sort, 1, true);
  assert.deepEqual(labels(F.sortRows(rows, sort, true)), ['Day 9', 'day 10', 'day 11'], 'requests, largest first, ties in order');
  assert.deepEqual(labels(F.sortRows(rows, null, true)), ['day 10', 'Day 9', 'day 11']);
});
