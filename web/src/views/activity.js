// The Activity view: the sessions live on this computer with their findings and the launches of
// the last day, the sessions this application launched, and the store's event journal read page by
// page with its filters and day folds. When the native side lacks the journal command, or its first
// page fails, the snapshot's events are shown instead. Page thread only.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText, dateLocale } from '../i18n.js';
import { groupName } from '../accounts.js';
import { sessionTreeOrder, surfaceName, sortSessions, sessionStateText } from '../attention.js';
import { agentOfRecord } from '../agents.js';
import { contextLines } from '../organizations.js';
import { launchModeText } from '../routing.js';
import { shortDateTime } from '../helpers.js';
import {
  EVENTS_PAGE, EVENTS_READ_LIMIT, EVENT_CATEGORIES, categoryLabel, dayKey, dayWord, eventActionName, eventDetailWord,
  filterEvents, groupByDay, pageOfEvents,
} from '../events.js';
import { feedActivity } from './feed.js';
import { el, makeElement, makeButton, render, renderQuietly, focusKey, fold } from '../dom.js';
import { emptyState } from './groups.js';

const list = (value) => (Array.isArray(value) ? value : []);
const TREE_EVERY_MS = 60000;

const journal = {
  read: null,
  reading: false,
  filter: { kind: 'all', account: 'all', query: '' },
  lastFilters: null,
  shown: EVENTS_PAGE,
};
const tree = { value: null, failed: false, reading: false, readAt: 0 };
const launched = { sessions: null, failed: false };

// The sessions launched here, as last read (empty before the first answer).
export const launchedSessions = () => launched.sessions || [];

const lastSegment = (path) => String(path || '').split(/[\\/]/).filter(Boolean).pop() || '';
const folderName = (path) => lastSegment(path) || translate('an unknown folder');
const projects = () => (state.snapshot && state.snapshot.projects) || [];
const accountOf = (id) => list(state.snapshot && state.snapshot.accounts).find((account) => account.id === id) || null;

let timeFormat = null;
function timeText(seconds) {
  if (!timeFormat) timeFormat = new Intl.DateTimeFormat(dateLocale(), { hour: '2-digit', minute: '2-digit' });
  return timeFormat.format(new Date(seconds * 1000));
}

let dayFormat = null;
function dayTitle(day, at) {
  const word = dayWord(day, Date.now() / 1000);
  if (word === 'today') return translate('Today');
  if (word === 'yesterday') return translate('Yesterday');
  if (!dayFormat) dayFormat = new Intl.DateTimeFormat(dateLocale(), { weekday: 'long', month: 'long', day: 'numeric' });
  return dayFormat.format(new Date(at * 1000));
}

// ---- reading

// Forgets the journal's pages; the next drawing reads the first page again.
export function forgetEvents() {
  journal.read = null;
  journal.shown = EVENTS_PAGE;
}

function commandFilter() {
  return {
    kind: journal.filter.kind !== 'all' ? journal.filter.kind : null,
    account_id: journal.filter.account !== 'all' ? journal.filter.account : null,
  };
}

const sameFilter = (a, b) => Boolean(a && b) && a.kind === b.kind && a.account_id === b.account_id;

export async function readEvents(more = false) {
  if (journal.reading) return;
  const filter = commandFilter();
  if (more && !(journal.read && journal.read.source === 'command' && journal.read.next !== null
    && sameFilter(filter, journal.lastFilters))) return;
  journal.reading = true;
  renderQuietly();
  try {
    const answer = await commandBridge.events({ ...filter, before: more ? journal.read.next : null, limit: EVENTS_READ_LIMIT });
    if (sameFilter(filter, commandFilter())) {
      if (answer === null) {
        journal.read = { events: [], next: null, source: 'snapshot', failed: false };
      } else {
        const held = more ? journal.read.events : [];
        journal.read = { events: held.concat(answer.events), next: answer.next_before, source: 'command', failed: false };
      }
      journal.lastFilters = filter;
    }
  } catch {
    if (!more) {
      journal.read = { events: [], next: null, source: 'snapshot', failed: true };
      journal.lastFilters = filter;
    }
  } finally {
    journal.reading = false;
    renderQuietly();
  }
  if (!sameFilter(commandFilter(), journal.lastFilters)) readEvents(false);
}

export async function readSessionTree() {
  if (tree.reading) return;
  tree.reading = true;
  try {
    tree.value = await commandBridge.sessionTree();
    tree.failed = false;
  } catch {
    tree.failed = true;
  } finally {
    tree.reading = false;
    tree.readAt = Date.now();
    renderQuietly();
  }
}

export async function readLaunchedSessions(stamp = null) {
  try {
    const answer = await commandBridge.sessions();
    if (stamp === null || guard.accepts(stamp)) {
      launched.sessions = list(answer && answer.sessions);
      launched.failed = false;
    }
  } catch {
    launched.failed = true;
  }
  renderQuietly();
}

// What opening the page reads: the launched sessions, and the journal from its first page.
export function openActivity() {
  readLaunchedSessions(guard.stamp());
  forgetEvents();
  readEvents(false);
}

// ---- the session tree

function taskText(task) {
  if (task && task.request) return translate('Board request {id}', { id: String(task.request).slice(0, 8) });
  if (task && task.workflow) return translate('Task {id}', { id: String(task.workflow).slice(0, 11) });
  return null;
}

export function findingText(finding) {
  const folder = folderName(finding.folder);
  if (finding.kind === 'duplicate') return translate('One session runs in two processes ({pids}).', { pids: list(finding.pids).join(', ') });
  if (finding.kind === 'stuck') {
    const minutes = typeof finding.quiet_minutes === 'number' ? finding.quiet_minutes : 30;
    return translate('A board run in {folder} has been quiet for {minutes} minutes.', { folder, minutes });
  }
  return translate('A launch in {folder} stopped without recording how it ended.', { folder });
}

function organizationName(id) {
  const organization = list(state.snapshot && state.snapshot.organizations).find((entry) => entry.id === id);
  return organization ? organization.name : null;
}

const poolName = (pool) => (pool === 'unmanaged' ? translate('outside groups') : groupName(pool, projects()));

function liveRow({ session, depth }) {
  const quietMinutes = typeof session.quiet_minutes === 'number' ? session.quiet_minutes : 30;
  const line = [surfaceName(session.surface)];
  if (session.pool) line.push(groupName(session.pool, projects()));
  const task = taskText(session.task);
  if (task) line.push(task);
  line.push('pid ' + session.pid);
  const row = el('li', { className: 'event-row', style: depth > 0 ? `--depth: ${depth}` : null },
    el('div', { className: 'event-title' },
      el('strong', {}, (session.agent === 'codex' ? 'Codex' : 'Claude Code') + ' · ' + folderName(session.folder)),
      makeElement('span', 'badge', session.quiet ? translate('Quiet {n} min', { n: quietMinutes }) : translate('Working'))),
    makeElement('div', 'account-meta', line.join(' · ')));
  return row;
}

function launchesFold(launches) {
  return fold({
    key: 'launches-day', level: 'h3', className: 'day-fold', open: false, title: translate('Launches of the last day'),
    stateText: pluralText(launches.length, ['{n} launch', '{n} launches']),
    body: () => el('ol', { className: 'event-list' }, launches.map((launch) => {
      const stateWord = launch.state === 'running' ? translate('Running') : launch.state === 'ended' ? translate('Ended')
        : translate('Stopped, end not recorded');
      const line = [stateWord, surfaceName(launch.surface)];
      if (launch.pool) line.push(groupName(launch.pool, projects()));
      const task = taskText(launch.task);
      if (task) line.push(task);
      return el('li', { className: 'event-row' },
        el('div', { className: 'event-title' }, el('strong', {}, folderName(launch.folder)),
          typeof launch.launched_at === 'number' ? el('time', {}, timeText(launch.launched_at)) : null),
        makeElement('div', 'account-meta', line.join(' · ')));
    })),
  });
}

export function sessionTreePanel() {
  if (!tree.reading && Date.now() - tree.readAt > TREE_EVERY_MS) queueMicrotask(readSessionTree);
  const heading = el('h2', { id: 'session-tree-heading', tabindex: '-1', 'data-focus': 'session-tree-heading' },
    translate('Sessions on this computer'));
  const panel = el('section', { className: 'about-panel session-tree', 'aria-labelledby': 'session-tree-heading' }, heading);
  if (!tree.value) {
    panel.append(makeElement('p', 'form-note', tree.failed ? translate('The sessions could not be read. Refresh to retry.')
      : translate('Reading sessions…')));
    return panel;
  }
  const counts = tree.value.counts || {};
  panel.append(makeElement('p', 'account-meta section-state', translate('{live} live: {working} working, {quiet} quiet, {managed} started by Lanternwick.', {
    live: Number(counts.live) || 0, working: Number(counts.working) || 0, quiet: Number(counts.quiet) || 0, managed: Number(counts.managed) || 0,
  })));
  const byPool = counts.by_pool && typeof counts.by_pool === 'object' ? Object.entries(counts.by_pool) : [];
  if (byPool.length) {
    panel.append(makeElement('p', 'form-note', translate('By group: {list}.', {
      list: byPool.map(([pool, n]) => poolName(pool) + ' (' + n + ')').join(', '),
    })));
  }
  for (const line of contextLines(tree.value.context, organizationName)) panel.append(makeElement('p', 'form-note', line));
  const findings = list(tree.value.findings);
  if (findings.length) {
    panel.append(el('ul', { className: 'watch-findings' },
      findings.map((finding) => makeElement('li', finding.kind === 'gone' ? 'form-note' : 'form-error', findingText(finding)))));
  }
  const live = list(tree.value.live);
  if (live.length === 0) panel.append(makeElement('p', 'form-note', translate('No session runs now.')));
  else panel.append(el('ol', { className: 'event-list session-tree-list' }, sessionTreeOrder(live).map(liveRow)));
  const launches = list(tree.value.launches);
  if (launches.length) panel.append(launchesFold(launches));
  return panel;
}

// ---- the launched sessions

function launchedBody() {
  const parts = [];
  if (launched.failed && !launched.sessions) return makeElement('p', 'form-error', translate('Sessions are unavailable. Refresh to retry.'));
  if (launched.failed) parts.push(makeElement('p', 'form-error', translate('The list may be out of date: the last read failed.')));
  if (!launched.sessions) return makeElement('p', 'form-note', translate('Reading sessions…'));
  if (launched.sessions.length === 0) {
    parts.push(makeElement('p', 'form-note',
      translate('No session Lanternwick launched is running. Sessions started outside Lanternwick are not listed.')));
    return parts;
  }
  parts.push(el('ol', { className: 'event-list' }, sortSessions(launched.sessions).map((session) => {
    const how = launchModeText(session, projects());
    const started = typeof session.started_at === 'number'
      ? translate('{how} · started {date}', { how, date: shortDateTime(session.started_at) }) : how;
    return el('li', { className: 'event-row' },
      el('div', { className: 'event-title' },
        agentOfRecord(session) + ' · ', el('strong', {}, session.label || session.account_id || ''),
        makeElement('span', 'badge session-state is-' + session.state, sessionStateText(session.state))),
      el('address', {}, String(session.working_directory || '')),
      makeElement('div', 'account-meta', started));
  })));
  return parts;
}

function launchedSessionsFold() {
  const running = launched.sessions ? launched.sessions.filter((session) => session.state === 'running').length : null;
  return fold({
    key: 'sessions', title: translate('Launched by Lanternwick'), className: 'sessions-fold', open: true,
    stateText: running === null ? '' : pluralText(running, ['{n} running', '{n} running']),
    body: launchedBody,
  });
}

// ---- the journal

function setEventFilters(change, focus) {
  const before = commandFilter();
  Object.assign(journal.filter, change);
  journal.shown = EVENTS_PAGE;
  if (!sameFilter(before, commandFilter()) && journal.read && journal.read.source === 'command') readEvents(false);
  render();
  focusKey(focus);
}

function choiceList(key, label, options, value, onChange) {
  const select = el('select', { className: 'filter-select', 'data-focus': key, 'aria-label': label },
    options.map(([optionValue, text]) => el('option', { value: optionValue, selected: optionValue === value }, text)));
  select.addEventListener('change', () => onChange(select.value));
  return select;
}

function eventFilters(accountIds) {
  const ids = [...new Set([...accountIds, ...list(state.snapshot && state.snapshot.accounts).map((account) => account.id)])];
  const accountChoice = ids.includes(journal.filter.account) ? journal.filter.account : 'all';
  const search = el('input', {
    className: 'filter-search', type: 'search', 'data-focus': 'activity-search', placeholder: translate('Search events'),
    'aria-label': translate('Search events'), autocomplete: 'off', spellcheck: 'false', value: journal.filter.query,
  });
  search.addEventListener('input', () => {
    const caret = [search.selectionStart, search.selectionEnd];
    journal.filter.query = search.value;
    journal.shown = EVENTS_PAGE;
    render();
    const again = document.querySelector('[data-focus="activity-search"]');
    if (again) {
      again.focus();
      again.setSelectionRange(caret[0], caret[1]);
    }
  });
  return el('div', { className: 'account-filters activity-filters', role: 'search', 'aria-label': translate('Filter events') },
    choiceList('activity-kind', translate('Kind of event'),
      [['all', categoryLabel('all')], ...EVENT_CATEGORIES.map((kind) => [kind, categoryLabel(kind)])], journal.filter.kind,
      (kind) => setEventFilters({ kind }, 'activity-kind')),
    choiceList('activity-account', translate('Account'),
      [['all', translate('All accounts')], ...ids.map((id) => [id, accountOf(id) ? accountOf(id).label : translate('An account no longer saved')])],
      accountChoice, (account) => setEventFilters({ account }, 'activity-account')),
    search);
}

function eventRow(event) {
  const account = event.account_id ? accountOf(event.account_id) : null;
  return el('li', { className: 'event-row' },
    el('div', { className: 'event-title' }, el('strong', {}, eventActionName(event.action)), el('time', {}, timeText(event.at))),
    makeElement('div', 'event-detail', eventDetailWord(event.detail)),
    event.account_id ? el('div', { className: 'event-id', title: event.account_id }, account ? account.label : event.account_id) : null);
}

function searchableText(event) {
  const account = event.account_id ? accountOf(event.account_id) : null;
  return [eventActionName(event.action), eventDetailWord(event.detail), account ? account.label : ''].join(' ');
}

function showMore(fetch) {
  journal.shown += EVENTS_PAGE;
  if (fetch) readEvents(true);
  render();
  focusKey('activity-more');
}

function journalSection() {
  const fromCommand = journal.read && journal.read.source === 'command';
  const events = fromCommand ? journal.read.events : list(state.snapshot && state.snapshot.events);
  const filter = journal.filter;
  if (events.length === 0 && !journal.reading && filter.kind === 'all' && filter.account === 'all' && filter.query === '') {
    return emptyState(translate('No activity yet'),
      translate('Adding accounts, changing routes, and launching sessions will appear here. Credentials and prompts are never part of this journal.'));
  }
  const section = el('section', { className: 'about-panel events-panel', 'aria-labelledby': 'events-heading' },
    el('h2', { id: 'events-heading' }, translate('Events')),
    eventFilters(events.map((event) => event.account_id).filter(Boolean)));
  if (journal.read && journal.read.failed) {
    section.append(makeElement('p', 'form-note',
      translate('The full journal could not be read, so these are the latest events this window holds. Refresh to retry.')));
  }
  if (!journal.read && journal.reading) {
    section.append(makeElement('p', 'form-note', translate('Reading the journal…')));
    return section;
  }
  const filtered = filterEvents(events, filter, searchableText);
  const next = fromCommand ? journal.read.next : null;
  const page = pageOfEvents(filtered, journal.shown, next);
  section.append(makeElement('p', 'form-note events-count', page.more
    ? translate('Showing the latest {shown}.', { shown: page.items.length })
    : pluralText(filtered.length, ['{n} event', '{n} events'])));
  if (filtered.length === 0) {
    section.append(makeElement('p', 'form-note', fromCommand && next !== null
      ? translate('None of the events read so far matches. Show more to read older ones.')
      : translate('No event matches these filters.')));
  }
  groupByDay(page.items, dayKey).forEach((day, index) => {
    section.append(fold({
      key: 'day-' + day.day, level: 'h3', className: 'day-fold', open: index === 0,
      title: dayTitle(day.day, day.events[0].at), stateText: pluralText(day.events.length, ['{n} event', '{n} events']),
      body: () => el('ol', { className: 'event-list' }, day.events.map(eventRow)),
    }));
  });
  if (page.more) {
    const button = makeButton(journal.reading ? translate('Reading older events…') : translate('Show more'),
      () => showMore(page.fetch), 'button quiet', 'activity-more');
    if (journal.reading) button.disabled = true;
    section.append(button);
  }
  section.append(makeElement('p', 'surface-note',
    translate('Kept on this computer, newest first; older events drop off. A terminal that opened does not mean the provider answered.')));
  return section;
}

export function renderActivityView() {
  if (!journal.read && !journal.reading) queueMicrotask(() => readEvents(false));
  return el('div', { className: 'activity-page' }, sessionTreePanel(), launchedSessionsFold(), feedActivity(), journalSection());
}
