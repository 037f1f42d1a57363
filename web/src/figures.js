// The figures of the statistics page: compact numbers, token totals, shares of errors and cache,
// the list price, the per-day series of the chart by group, the chart's axis, and the sorting of
// its tables. Pure functions; texts go through `translate`.

import { translate } from './i18n.js';
import { usdText } from './ceilings.js';

const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const list = (value) => (Array.isArray(value) ? value : []);
const DASH = '–';

function scaled(value, divisor, decimals, letter) {
  const text = (value / divisor).toFixed(decimals).replace(/\.?0+$/, '');
  return text + letter;
}

export function compactNumber(n) {
  const value = count(n);
  const size = Math.abs(value);
  if (size < 1000) return String(Math.round(value));
  if (size < 1e6) return scaled(value, 1e3, 1, 'K');
  if (size < 1e9) return scaled(value, 1e6, 2, 'M');
  return scaled(value, 1e9, 2, 'B');
}

export const totalTokens = (c) => count(c.input_tokens) + count(c.cache_read_tokens) + count(c.cache_write_tokens) + count(c.output_tokens);
export const sentTokens = (c) => count(c.input_tokens) + count(c.cache_write_tokens);
export const trouble = (c) => count(c.limited) + count(c.failed);

export function errorShare(c) {
  const requests = count(c.requests);
  return requests > 0 ? Math.round(trouble(c) * 100 / requests) : null;
}

export function errorAlert(c) {
  const requests = count(c.requests);
  return requests > 0 && trouble(c) * 100 >= requests;
}

export function errorShareText(c) {
  const share = errorShare(c);
  if (share === null) return DASH;
  if (share === 0 && trouble(c) > 0) return '<1%';
  return share + '%';
}

export function costText(c) {
  const micros = count(c.cost_micros);
  if (micros === 0) return DASH;
  return (count(c.cost_estimated) !== 0 ? '≈' : '') + usdText(micros / 1e6);
}

export function cacheShare(c) {
  const base = count(c.input_tokens) + count(c.cache_read_tokens) + count(c.cache_write_tokens);
  return base > 0 ? Math.round(count(c.cache_read_tokens) * 100 / base) : null;
}

export function tokensPerRequest(c) {
  const requests = count(c.requests);
  return requests > 0 ? Math.round(totalTokens(c) / requests) : null;
}

// ---- the chart

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

function utcDay(text) {
  const match = ISO_DAY.exec(String(text));
  if (!match) return null;
  const time = Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return new Date(time).toISOString().slice(0, 10) === text ? time : null;
}

export function chartDays(from, to) {
  const start = utcDay(from);
  const end = utcDay(to);
  if (start === null || end === null) return [];
  const days = [];
  for (let time = start; time <= end && days.length < 400; time += 86400000) days.push(new Date(time).toISOString().slice(0, 10));
  return days;
}

export function chartSeries(statistics, metric, nameOf, top = 5) {
  const days = chartDays(statistics && statistics.from, statistics && statistics.to);
  const at = new Map(days.map((day, index) => [day, index]));
  const values = new Map();
  for (const row of list(statistics && statistics.by_day)) {
    if (!at.has(row.day)) continue;
    for (const group of list(row.groups)) {
      if (!values.has(group.pool)) values.set(group.pool, new Array(days.length).fill(0));
      values.get(group.pool)[at.get(row.day)] += count(metric === 'tokens' ? group.tokens : group.requests);
    }
  }
  const totals = [...values].map(([pool, daily]) => ({ pool, daily, total: daily.reduce((a, b) => a + b, 0) }))
    .filter((entry) => entry.total > 0).sort((a, b) => b.total - a.total);
  const series = totals.slice(0, top).map((entry) => ({ key: entry.pool, name: nameOf(entry.pool), values: entry.daily }));
  const rest = totals.slice(top);
  if (rest.length) {
    series.push({ key: '', name: translate('Other groups'),
      values: days.map((_, index) => rest.reduce((sum, entry) => sum + entry.daily[index], 0)) });
  }
  return { days, series };
}

export function axisMaximum(value) {
  if (!(value > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 5, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}

// ---- tables

const NUMBER_COLUMNS = {
  compact: [(c) => count(c.requests), totalTokens, trouble, (c) => count(c.cost_micros)],
  full: [(c) => count(c.requests), sentTokens, (c) => count(c.cache_read_tokens), (c) => count(c.output_tokens), trouble,
    (c) => count(c.cost_micros)],
};

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const cellText = (cell) => (cell && typeof cell === 'object' ? String(cell.text) : String(cell));

// `rows` hold `cells` (label cells: a text, or { text, note }) and `counts`.
export function sortRows(rows, sort, compact) {
  if (!sort) return rows.slice();
  const labels = rows.length ? rows[0].cells.length : 0;
  const numbers = NUMBER_COLUMNS[compact ? 'compact' : 'full'];
  const compare = sort.column < labels
    ? (a, b) => collator.compare(cellText(a.cells[sort.column]), cellText(b.cells[sort.column]))
    : (a, b) => numbers[sort.column - labels](a.counts) - numbers[sort.column - labels](b.counts);
  const sign = sort.descending ? -1 : 1;
  return rows.map((row, index) => ({ row, index }))
    .sort((a, b) => sign * compare(a.row, b.row) || a.index - b.index)
    .map((entry) => entry.row);
}

export function nextSort(sort, column, defaultDescending) {
  if (sort && sort.column === column) return { column, descending: !sort.descending };
  return { column, descending: defaultDescending };
}
