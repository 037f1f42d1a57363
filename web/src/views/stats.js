// The Statistics view: what went through the local proxy in the last 7, 30 or 90 days as tiles, a
// stacked chart of each day by group, sortable tables, and the spend of the OpenRouter keys. The
// native side counts; this page reads the `statistics` answer and words it. Page thread only.

import { state, folds } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { displayGroupName, groupName } from '../accounts.js';
import { clientName } from '../agents.js';
import { firstRows } from '../attention.js';
import {
  axisMaximum, cacheShare, chartSeries, compactNumber, costText, errorAlert, errorShareText, nextSort, sentTokens,
  sortRows, tokensPerRequest, totalTokens, trouble,
} from '../figures.js';
import { el, makeElement, makeButton, render, renderQuietly, focusKey, fold } from '../dom.js';
import { emptyState } from './groups.js';

const list = (value) => (Array.isArray(value) ? value : []);
const DASH = '–';
const PERIODS = [7, 30, 90];

const view = {
  period: 30, metric: 'tokens', statistics: null, failed: false, reading: 0,
  keys: null, keysReading: false, sorts: new Map(), expanded: new Set(),
};

export const statisticsHeld = () => view.statistics !== null;

export function forgetStatistics() {
  view.statistics = null;
  view.failed = false;
}

export async function readStatistics() {
  view.keys = null;
  const period = view.period;
  view.reading += 1;
  let answer = null;
  let failed = false;
  try {
    answer = await commandBridge.statistics(period);
  } catch {
    failed = true;
  } finally {
    view.reading -= 1;
  }
  if (period !== view.period) return;
  view.statistics = failed ? null : answer || null;
  view.failed = failed;
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.focus : '';
  render();
  if (focused) focusKey(focused, true);
  else if (state.view === 'stats' && (!document.activeElement || document.activeElement === document.body)) focusKey('page-title', true);
}

async function readKeySpend() {
  if (view.keysReading) return;
  view.keysReading = true;
  try {
    let keys = [];
    try {
      const answer = await commandBridge.openrouterKeys();
      keys = list(answer && answer.keys);
    } catch {
      keys = [];
    }
    view.keys = await Promise.all(keys.map(async (key) => {
      const name = key.pool === null || key.pool === undefined ? translate('Every folder (the machine’s key)')
        : translate('Group “{name}”', { name: key.project || key.pool });
      try {
        return { name, status: await commandBridge.openrouterKeyStatus(key.pool === undefined ? null : key.pool), failed: false };
      } catch {
        return { name, status: null, failed: true };
      }
    }));
  } finally {
    view.keysReading = false;
    renderQuietly();
  }
}

// ---- names of rows

function rowGroupName(row) {
  const projects = (state.snapshot && state.snapshot.projects) || [];
  if (list(projects).some((project) => project.pool === row.pool)) return groupName(row.pool, projects);
  if (row.name) return row.name;
  return groupName(row.pool, []);
}

function seriesName(pool) {
  if (pool === 'default') return translate('Default group');
  // The pay-per-token group's stored name reads in the page's language.
  const tokens = list(state.snapshot && state.snapshot.projects).find((project) => project.pool === pool && project.tokens);
  if (tokens) return displayGroupName(tokens);
  const row = list(view.statistics && view.statistics.groups).find((group) => group.pool === pool && group.name);
  return row ? row.name : translate('Group {id} · no folders', { id: pool });
}

const providerText = (provider) => (provider === 'claude' ? 'Claude Code' : 'Codex CLI');

function organizationCell(row) {
  if (row.organization === 'personal') return translate('Personal');
  if (row.organization === 'unknown') return translate('Removed account');
  return row.name || translate('Removed organization');
}

function accountCell(row) {
  const label = row.label || translate('Removed account');
  return row.provider ? label + ' · ' + providerText(row.provider) : label;
}

// ---- pieces

const percent = (share) => (share === null ? DASH : share + '%');
const shareOf = (value) => (typeof value === 'number' && Number.isFinite(value) ? Math.round(value * 100) + '%' : DASH);

function statTile(label, value, note) {
  return el('div', { className: 'stat-tile' },
    makeElement('div', 'stat-label', label), makeElement('div', 'stat-value', value), makeElement('div', 'stat-note', note));
}

function tiles(statistics) {
  const total = statistics.total || {};
  const items = [
    statTile(translate('Requests'), compactNumber(total.requests), translate('{count} answered', { count: compactNumber(total.ok) })),
    statTile(translate('Tokens'), compactNumber(totalTokens(total)),
      translate('{sent} sent · {received} received', { sent: compactNumber(sentTokens(total)), received: compactNumber(total.output_tokens) })),
    statTile(translate('From cache'), percent(cacheShare(total)),
      translate('{count} tokens read from the cache', { count: compactNumber(total.cache_read_tokens) })),
    statTile(translate('Per request'), tokensPerRequest(total) === null ? DASH : compactNumber(tokensPerRequest(total)),
      translate('tokens on average')),
    statTile(translate('Limits and errors'), compactNumber(trouble(total)),
      total.requests > 0 ? translate('{percent} of requests', { percent: errorShareText(total) }) : DASH),
  ];
  const switching = statistics.switching;
  if (switching && typeof switching === 'object') {
    items.push(statTile(translate('Switches that failed'), shareOf(switching.automatic_switch_failed_share),
      translate('{failed} of {count} automatic switches in {days} days',
        { failed: switching.rotations_failed ?? 0, count: switching.rotations ?? 0, days: switching.days ?? '' })));
    items.push(statTile(translate('Limit stops resumed'), shareOf(switching.limit_stop_resumed_share),
      translate('{resumed} of {count} sessions stopped on a limit',
        { resumed: switching.limit_stops_resumed ?? 0, count: switching.limit_stops ?? 0 })));
  }
  return el('div', { className: 'stat-tiles' }, items);
}

const NUMBER_HEADERS = {
  compact: ['Requests', 'Tokens', 'Limits and errors', 'List price'],
  full: ['Requests', 'Sent', 'From cache', 'Received', 'Limits and errors', 'List price'],
};

function numberCells(counts, compact) {
  const values = compact ? [counts.requests, totalTokens(counts)]
    : [counts.requests, sentTokens(counts), counts.cache_read_tokens, counts.output_tokens];
  const cells = values.map((value) => makeElement('td', 'num', compactNumber(value)));
  const troubleCount = trouble(counts);
  let className = 'num';
  if (troubleCount > 0) className += ' is-trouble';
  if (errorAlert(counts)) className += ' is-alert';
  cells.push(makeElement('td', className, counts.requests > 0 ? compactNumber(troubleCount) + ' · ' + errorShareText(counts) : DASH));
  cells.push(makeElement('td', 'num', costText(counts)));
  return cells;
}

function labelCell(cell, header) {
  const text = cell && typeof cell === 'object' ? cell.text : cell;
  const element = el(header ? 'th' : 'td', header ? { scope: 'row' } : {}, text);
  if (cell && typeof cell === 'object' && cell.note) element.append(' ', makeElement('span', 'cell-note', cell.note));
  return element;
}

// `columns` are the label columns' names; each row holds `cells` (one per label column) and `counts`.
function statTableFold(table, title, columns, rows, compact) {
  const headers = [...columns, ...NUMBER_HEADERS[compact ? 'compact' : 'full'].map((name) => translate(name))];
  const sort = view.sorts.get(table) || null;
  const sorted = sortRows(rows, sort, compact);
  const expanded = view.expanded.has(table);
  const shown = firstRows(sorted, expanded);
  const body = () => {
    const head = el('tr', {}, headers.map((name, index) => {
      const on = sort && sort.column === index;
      const button = makeButton(on ? name + ' ' + (sort.descending ? '↓' : '↑') : name, () => {
        view.sorts.set(table, nextSort(view.sorts.get(table) || null, index, index >= columns.length));
        render();
        focusKey(table + '-sort-' + index);
      }, on ? 'sort-button is-on' : 'sort-button', table + '-sort-' + index);
      button.setAttribute('aria-label', translate('Sort by {column}', { column: name }));
      const header = el('th', { scope: 'col', className: index >= columns.length ? 'num' : null }, button);
      header.setAttribute('aria-sort', on ? (sort.descending ? 'descending' : 'ascending') : 'none');
      return header;
    }));
    const tableElement = el('table', { className: 'stat-table' }, el('thead', {}, head),
      el('tbody', {}, shown.rows.map((row) => el('tr', {}, row.cells.map((cell, index) => labelCell(cell, index === 0)),
        numberCells(row.counts, compact)))));
    const parts = [el('div', { className: expanded ? 'stat-scroll is-all' : 'stat-scroll' }, tableElement)];
    if (shown.hidden > 0 || expanded) {
      const button = makeButton(expanded ? translate('Show the top {n}', { n: 10 }) : translate('Show all {n}', { n: rows.length }), () => {
        if (expanded) view.expanded.delete(table);
        else view.expanded.add(table);
        render();
        focusKey(table + '-all');
      }, 'text-button', table + '-all');
      button.setAttribute('aria-expanded', String(expanded));
      parts.push(button);
    }
    return parts;
  };
  return fold({ key: 'stat-' + table, title, className: 'stat-fold', open: true, stateText: pluralText(rows.length, ['{n} row', '{n} rows']), body });
}

function dollars(value) {
  return typeof value === 'number' && Number.isFinite(value) ? '$' + value.toFixed(2) : DASH;
}

function keySpendFold() {
  const body = () => {
    const parts = [makeElement('p', 'form-note',
      translate('Agents on OpenRouter spend the key of the group whose folder they start in, else the machine’s. OpenRouter reports the spend per key.'))];
    if (view.keys === null) {
      queueMicrotask(readKeySpend);
      parts.push(makeElement('p', 'form-note', translate('Reading the keys…')));
      return parts;
    }
    if (view.keys.length === 0) {
      parts.push(makeElement('p', 'form-note', translate('No OpenRouter key is saved. Add one under API keys.')));
      return parts;
    }
    const head = el('tr', {}, ['Key', 'Model', 'Today', 'In all', 'Limit'].map((name, index) =>
      el('th', { scope: 'col', className: index >= 2 ? 'num' : null }, translate(name))));
    parts.push(el('div', { className: 'stat-scroll' }, el('table', { className: 'stat-table' }, el('thead', {}, head),
      el('tbody', {}, view.keys.map((row) => {
        const status = row.status || {};
        const cells = [el('th', { scope: 'row' }, row.name), makeElement('td', '', status.model || DASH)];
        if (row.failed || (!status.credit && status.credit_error)) {
          cells.push(el('td', { colspan: 3, className: 'form-error' }, row.failed ? translate('Not read') : translate(status.credit_error)));
        } else {
          const credit = status.credit || {};
          cells.push(makeElement('td', 'num', dollars(credit.usage_daily)), makeElement('td', 'num', dollars(credit.usage)),
            makeElement('td', 'num', dollars(credit.limit)));
        }
        return el('tr', {}, cells);
      })))));
    return parts;
  };
  return fold({
    key: 'stat-keys', title: translate('API keys'), className: 'stat-fold', open: true,
    stateText: view.keys ? pluralText(view.keys.length, ['{n} key', '{n} keys']) : '', body,
  });
}

// ---- the chart

const W = 900;
const H = 220;
const LEFT = 52;
const RIGHT = 8;
const TOP = 8;
const BOTTOM = 26;
const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attributes = {}, text = '') {
  const element = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  if (text) element.textContent = text;
  return element;
}

function metricSwitch() {
  const group = el('div', { className: 'segmented', role: 'group', 'aria-label': translate('Show') });
  for (const [metric, label] of [['tokens', 'Tokens'], ['requests', 'Requests']]) {
    const on = view.metric === metric;
    const button = makeButton(translate(label), () => {
      view.metric = metric;
      render();
      focusKey('chart-' + metric);
    }, on ? 'segment is-on' : 'segment', 'chart-' + metric);
    button.setAttribute('aria-pressed', String(on));
    group.append(button);
  }
  return group;
}

function statChart(statistics) {
  const metricLabel = view.metric === 'tokens' ? translate('Tokens') : translate('Requests');
  const title = view.metric === 'tokens' ? translate('Tokens per day') : translate('Requests per day');
  const panel = el('section', { className: 'about-panel stat-panel stat-chart', id: 'stat-chart', 'aria-labelledby': 'stat-chart-title' },
    el('div', { className: 'stat-chart-head' }, el('h2', { id: 'stat-chart-title' }, title), metricSwitch()));
  const { days, series } = chartSeries(statistics, view.metric, seriesName);
  if (series.length === 0) {
    panel.append(makeElement('p', 'form-note', translate('No traffic in this period.')));
    return panel;
  }
  const plotWidth = W - LEFT - RIGHT;
  const plotHeight = H - TOP - BOTTOM;
  const dayTotals = days.map((_, index) => series.reduce((sum, entry) => sum + entry.values[index], 0));
  const top = axisMaximum(Math.max(...dayTotals));
  const drawing = svg('svg', { class: 'stat-chart-svg', viewBox: `0 0 ${W} ${H}`, role: 'img',
    'aria-label': translate('{metric} per day by group', { metric: metricLabel }) });
  for (const value of [0, top / 2, top]) {
    const y = TOP + plotHeight - (value / top) * plotHeight;
    drawing.append(svg('line', { class: 'chart-grid', x1: LEFT, x2: W - RIGHT, y1: y, y2: y }));
    drawing.append(svg('text', { class: 'chart-axis', x: LEFT - 6, y: y + 4, 'text-anchor': 'end' }, compactNumber(value)));
  }
  const slot = plotWidth / days.length;
  const width = Math.min(28, Math.max(2, slot * 0.7));
  const every = Math.max(1, Math.ceil(days.length / 8));
  days.forEach((day, index) => {
    const group = svg('g', {});
    const lines = [day];
    let base = TOP + plotHeight;
    series.forEach((entry, seriesIndex) => {
      const value = entry.values[index];
      if (!(value > 0)) return;
      lines.push(entry.name + ': ' + compactNumber(value));
      const height = Math.max(1, (value / top) * plotHeight);
      base -= height;
      group.append(svg('rect', { class: 'chart-bar chart-s' + (seriesIndex % 6), x: LEFT + index * slot + (slot - width) / 2, y: base,
        width, height, rx: 1.5 }));
    });
    group.append(svg('title', {}, lines.join('\n')));
    drawing.append(group);
    if ((days.length - 1 - index) % every === 0) {
      drawing.append(svg('text', { class: 'chart-axis', x: LEFT + index * slot + slot / 2, y: H - 8, 'text-anchor': 'middle' }, day.slice(5)));
    }
  });
  panel.append(drawing);
  panel.append(el('ul', { className: 'chart-legend', 'aria-label': translate('Groups') }, series.map((entry, index) =>
    el('li', {}, el('span', { className: 'chart-swatch chart-s' + (index % 6), 'aria-hidden': 'true' }),
      entry.name + ' · ' + compactNumber(entry.values.reduce((a, b) => a + b, 0))))));
  return panel;
}

// ---- the page

function jumpToSection(key) {
  if (key !== 'stat-chart') folds.set(key, true);
  render();
  const target = key === 'stat-chart' ? document.getElementById('stat-chart') : document.querySelector('[data-fold="' + CSS.escape(key) + '"]');
  if (target) target.scrollIntoView({ block: 'start' });
  focusKey(key === 'stat-chart' ? 'chart-' + view.metric : 'fold-' + key);
}

function periodSwitch() {
  const group = el('div', { className: 'segmented', role: 'group', 'aria-label': translate('Period') });
  for (const days of PERIODS) {
    const on = view.period === days;
    const button = makeButton(pluralText(days, ['{n} day', '{n} days']), () => {
      // A failure stays on the page, Retry with it, until the new period's answer comes.
      view.period = days;
      view.statistics = null;
      readStatistics();
      render();
      focusKey('stats-' + days);
    }, on ? 'segment is-on' : 'segment', 'stats-' + days);
    button.setAttribute('aria-pressed', String(on));
    group.append(button);
  }
  return group;
}

function tableFolds(statistics) {
  const rows = (items, cellsOf) => list(items).map((row) => ({ cells: cellsOf(row), counts: row }));
  const folded = [];
  if (list(statistics.organizations).length) {
    folded.push(statTableFold('stat-organizations', translate('By organization'), [translate('Organization')],
      rows(statistics.organizations, (row) => [organizationCell(row)]), true));
  }
  folded.push(statTableFold('stat-groups', translate('By group'), [translate('Group')], rows(statistics.groups, (row) => [rowGroupName(row)]), true));
  folded.push(statTableFold('stat-projects', translate('By repository'), [translate('Repository')], rows(statistics.projects, (row) => {
    const groups = list(row.groups).map(rowGroupName).join(', ');
    return [{ text: row.name || translate('No folder recorded'), note: groups }];
  }), true));
  folded.push(statTableFold('stat-accounts', translate('By account'), [translate('Account')], rows(statistics.accounts, (row) => [accountCell(row)]), true));
  folded.push(statTableFold('stat-agents', translate('By agent'), [translate('Agent')], rows(statistics.agents, (row) => [clientName(row.agent)]), true));
  folded.push(keySpendFold());
  folded.push(statTableFold('stat-routes', translate('Who works where'),
    [translate('Repository'), translate('Group'), translate('Account'), translate('Agent')],
    rows(statistics.routes, (row) => [row.project_name || translate('No folder recorded'), rowGroupName(row),
      row.label || translate('Removed account'), clientName(row.agent)]), true));
  folded.push(statTableFold('stat-days', translate('By day'), [translate('Day')], rows(statistics.by_day, (row) => [String(row.day)]), false));
  return folded;
}

function sectionIndex(folded) {
  const links = [[
    'stat-chart', view.metric === 'tokens' ? translate('Tokens per day') : translate('Requests per day')]];
  for (const section of folded) {
    const key = section.dataset.fold;
    const title = section.querySelector('.fold-title');
    links.push([key, title ? title.textContent : key]);
  }
  return el('nav', { className: 'stat-index', 'aria-label': translate('Sections') }, links.map(([key, title]) =>
    makeButton(title, () => jumpToSection(key), 'stat-index-link', 'index-' + key)));
}

function countingNote(statistics) {
  let text = translate("Counted here: requests that go through Lanternwick (managed sessions, group folders, the Codex switch, API-key accounts), by the repository they came from; “No folder recorded” holds requests that named no group folder or came before folders were kept. Not counted: agents on OpenRouter (their spend is under API keys), Kimi Code (its usage is on its card under Accounts) and sessions on their own sign-in. Token counts are the provider's; counts only, never a prompt or an answer; kept for 90 days.");
  if (statistics && statistics.since) text += ' ' + translate('Counted since {date}.', { date: String(statistics.since) });
  return makeElement('p', 'surface-note', text);
}

export function renderStatsView() {
  if (!view.statistics && !view.failed && view.reading === 0) queueMicrotask(readStatistics);
  const bar = el('div', { className: 'stat-bar' }, periodSwitch());
  const pinned = el('div', { className: 'stat-pinned' }, bar);
  const page = el('div', { className: 'stat-page' }, pinned);
  if (view.failed) {
    page.append(el('div', { className: 'stat-failed', role: 'status' },
      makeElement('p', 'form-error', translate('Statistics are unavailable. Refresh to retry.')),
      makeButton(translate('Retry'), () => {
        view.failed = false;
        readStatistics();
        render();
        focusKey('stats-retry');
      }, 'button', 'stats-retry')));
    return page;
  }
  const statistics = view.statistics;
  if (!statistics) {
    page.append(makeElement('p', 'form-note', translate('Reading statistics…')));
    return page;
  }
  const total = statistics.total || {};
  if (!(total.requests > 0)) {
    page.append(emptyState(translate('Nothing counted yet'),
      translate('Requests that Claude Code, Codex and other agents send through Lanternwick appear here: by group, account and agent, with the tokens the provider reports.')),
    keySpendFold(), countingNote(statistics));
    return page;
  }
  const folded = tableFolds(statistics);
  bar.append(sectionIndex(folded));
  page.append(tiles(statistics), el('div', { className: 'stat-grid' }, statChart(statistics), folded), countingNote(statistics));
  return page;
}
