// The store's event journal in words and pages: action names, outcome words, the event kinds and
// their filter, the day folds, the paging of the list, and the reader of one `events` answer.
// Pure functions; texts go through `translate`.

import { translate } from './i18n.js';

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const has = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export const EVENTS_PAGE = 50;
export const EVENTS_READ_LIMIT = 200;

export const ACTION_NAMES = {
  account_added: 'Account added', account_updated: 'Account updated', account_removed: 'Account removed',
  account_selected: 'Account selected', usage: 'Usage check', request: 'Managed request', proxy: 'Proxy',
  project_rule: 'Folder rule', project: 'Group', fallback_chain: 'Fallback chain', agent_key: 'Agent key',
  kimi_account: 'Kimi Code account', organization: 'Organization', fallback: 'Hand-over', activation: 'Switch',
  rotation: 'Automatic switching', launch: 'Launch', login: 'Sign-in', assignment: 'Given to an agent',
  balancing: 'Balancing', machine: 'Machine group', delegation: 'Delegated seat',
};

export function eventActionName(action) {
  if (has(ACTION_NAMES, action)) return translate(ACTION_NAMES[action]);
  const code = String(action).split('.').join(' · ').split('_').join(' ');
  return translate('Other event ({code})', { code });
}

export const DETAIL_WORDS = {
  success: 'done', observed: 'observed', unavailable: 'unavailable', failed: 'failed', unauthorized: 'not authorized',
  rate_limited: 'rate limited', upstream_error: 'provider error', network_error: 'network error', started: 'started',
  stopped: 'stopped', completed: 'completed', aborted: 'aborted', connection_failed: 'connection failed',
  timeout: 'timed out', rejected: 'rejected', saved: 'saved', paused: 'paused', removed: 'removed', added: 'added',
  assigned: 'assigned', applied: 'applied', created: 'created', updated: 'updated', sources: 'sources changed',
  set: 'set', cleared: 'cleared', offered: 'offered', switched: 'switched', switched_on_limit: 'switched on a limit',
  switched_expiring: 'switched to an account whose quota resets sooner',
  switched_ahead: 'switched before the account in use ran out', failover: 'moved after a refusal',
  failover_outside: "moved after a refusal, to an account outside the group's organizations",
  unusable: 'moved off an unusable account', protected_on_limit: 'protected session moved last, on a limit',
  protected_moved: 'protected session followed its group', cancelled: 'cancelled', isolated: 'isolated session',
  managed: 'managed session', override: 'used anyway', lent: 'lent to another group', returned: 'back in its own group',
  joined: "moved to its machine's group", left: 'back on this computer', granted: 'delegated here',
  ended: 'lease ran out, switched off', purged: 'sign-in removed',
  surrendered: 'given back to the machine that delegated it', restored: 'in use again here',
};

export function eventDetailWord(detail) {
  const text = String(detail);
  if (has(DETAIL_WORDS, text)) return translate(DETAIL_WORDS[text]);
  if (/^[2-5]xx$/.test(text)) return translate('HTTP {status}', { status: text });
  return text.split('_').join(' ');
}

// The kinds of the filter, in their order; "other" holds events of none of the first four. Moves are
// the machine and assignment actions only, as the native kind filter counts them: a delegated seat
// is "other" there too.
export const EVENT_CATEGORIES = ['switches', 'sign_ins', 'groups', 'moves', 'errors'];
const CATEGORY_ACTIONS = {
  switches: ['account_selected', 'activation', 'rotation', 'fallback'],
  sign_ins: ['login', 'account_added', 'kimi_account'],
  groups: ['project', 'project_rule', 'balancing'],
  moves: ['machine', 'assignment'],
};
export const CATEGORY_LABELS = {
  all: 'All events', switches: 'Switches', sign_ins: 'Sign-ins', groups: 'Groups', moves: 'Moves', errors: 'Errors', other: 'Other',
};
const ERROR_WORDS = new Set(['failed', 'unauthorized', 'rate_limited', 'upstream_error', 'network_error', 'connection_failed',
  'timeout', 'rejected', 'aborted', 'unavailable']);

export const isErrorDetail = (detail) => ERROR_WORDS.has(detail) || /^[45]xx$/.test(String(detail));

export function eventCategories(event) {
  const kinds = Object.keys(CATEGORY_ACTIONS).filter((kind) => CATEGORY_ACTIONS[kind].includes(event.action));
  if (kinds.length === 0) kinds.push('other');
  if (isErrorDetail(event.detail)) kinds.push('errors');
  return kinds;
}

export const categoryLabel = (kind) => translate(CATEGORY_LABELS[kind] || kind);

const plainText = (event) => event.action + ' ' + event.detail;

export function filterEvents(events, filter, textOf = plainText) {
  const words = String(filter.query || '').trim().toLowerCase().split(/\s+/).filter(Boolean);
  const passed = [];
  (Array.isArray(events) ? events : []).forEach((event, index) => {
    if (filter.kind !== 'all' && !eventCategories(event).includes(filter.kind)) return;
    if (filter.account !== 'all' && event.account_id !== filter.account) return;
    const text = (textOf(event) + ' ' + (event.account_id || '')).toLowerCase();
    if (words.every((word) => text.includes(word))) passed.push({ event, index });
  });
  passed.sort((a, b) => b.event.at - a.event.at || b.index - a.index);
  return passed.map((entry) => entry.event);
}

const two = (n) => String(n).padStart(2, '0');

export function dayKey(seconds) {
  const date = new Date(seconds * 1000);
  return String(date.getFullYear()).padStart(4, '0') + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate());
}

export function groupByDay(events, dayKeyOf = dayKey) {
  const days = [];
  for (const event of events) {
    const day = dayKeyOf(event.at);
    if (days.length && days[days.length - 1].day === day) days[days.length - 1].events.push(event);
    else days.push({ day, events: [event] });
  }
  return days;
}

export function dayWord(day, now, dayKeyOf = dayKey) {
  if (day === dayKeyOf(now)) return 'today';
  if (day === dayKeyOf(now - 86400)) return 'yesterday';
  return null;
}

export function pageOfEvents(events, shown, nextBefore) {
  const count = Math.max(0, shown);
  const canRead = nextBefore !== null && nextBefore !== undefined;
  return {
    items: events.slice(0, count),
    more: events.length > count || canRead,
    fetch: events.length <= count && canRead,
  };
}

export function parseEvents(answer) {
  const source = answer && typeof answer === 'object' ? answer : {};
  const events = (Array.isArray(source.events) ? source.events : [])
    .filter((event) => event && typeof event === 'object' && isNumber(event.at)
      && typeof event.action === 'string' && typeof event.detail === 'string')
    .map((event) => ({ ...event, account_id: typeof event.account_id === 'string' ? event.account_id : null }));
  return {
    events,
    next_before: isNumber(source.next_before) ? source.next_before : null,
    kinds: (Array.isArray(source.kinds) ? source.kinds : []).filter((kind) => typeof kind === 'string'),
  };
}
