// The wording of the feed from the default group: what the feed map and the group cards show for a
// `feed` answer, the confirmation after a change, the priority field's parsing and the map's arrows.
// Pure functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';

const list = (value) => (Array.isArray(value) ? value : []);

export function feedView(answer, error) {
  if (!answer) {
    if (error) return { state: 'failed', line: translate('The feed from the default group could not be read.'), error, retry: true, groups: new Map(), arrows: [] };
    return { state: 'reading', line: translate('Reading the feed…'), groups: new Map(), arrows: [] };
  }
  const groups = new Map(list(answer.available).map((entry) => [entry.pool, { fed: Boolean(entry.fed), priority: entry.priority ?? null }]));
  const arrows = list(answer.fed).map((entry) => ({ pool: entry.pool, label: entry.name || entry.pool, priority: entry.priority ?? null }))
    .sort((a, b) => (a.priority ?? 100) - (b.priority ?? 100) || (a.pool < b.pool ? -1 : a.pool > b.pool ? 1 : 0));
  const line = answer.on ? pluralText(arrows.length, ['{n} group is fed from the default group.', '{n} groups are fed from the default group.'])
    : translate('No group is fed from the default group.');
  const ready = typeof answer.ready === 'number' ? answer.ready : 1;
  const rule = pluralText(ready, [
    'A fed group keeps {n} ready account: the default group lends it accounts with room, or whose limit resets within {minutes} minutes, and takes back one that runs out once another serves the group.',
    'A fed group keeps {n} ready accounts: the default group lends it accounts with room, or whose limit resets within {minutes} minutes, and takes back one that runs out once another serves the group.'],
  { minutes: answer.lookahead_minutes ?? '' });
  return { state: answer.on ? 'on' : 'off', line, error: error || '', retry: false, groups, arrows, rule };
}

// One or two digits, from 1 to 99; else null.
export function parsePriority(text) {
  const trimmed = String(text ?? '').trim();
  if (!/^\d{1,2}$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= 1 && value <= 99 ? value : null;
}

// `change` is { group, on } for the switch, { group, priority } for a new priority.
export function feedChangeText(change) {
  if (change.on === false) return translate('{group} is no longer fed. Accounts the feed moved are back in their own groups.', { group: change.group });
  if (change.on === true) return translate('{group} is fed from the default group, priority {n}.', { group: change.group, n: change.priority ?? 1 });
  return translate('{group} has priority {n} now.', { group: change.group, n: change.priority ?? 1 });
}

export const feedBadge = (priority) => translate('Fed from Default · priority {n}', { n: priority });

// The map's curves: from the left edge at the drawing's middle to each row's middle, w − 6 across.
export function feedArrows(count, rowHeight, width) {
  const start = (count * rowHeight) / 2;
  const end = Math.max(0, width - 6);
  const middle = width / 2;
  return Array.from({ length: count }, (_, index) => {
    const y = index * rowHeight + rowHeight / 2;
    return `M 0 ${start} C ${middle} ${start} ${middle} ${y} ${end} ${y}`;
  });
}

export const FEED_MOVE_TEXTS = {
  feed: '{account} was placed in {group} from the default group.',
  priority: '{account} moved to {group}, which has a higher priority and had no ready account.',
  taken: '{account} left {group} for a group with a higher priority.',
  park: '{account} ran out in {group} and is shared with the default group until its limit resets.',
  spent: '{account} ran out in {group} and went back; another ready account serves the group.',
  rested: '{account} has room again and is no longer shared with the default group.',
  surplus: '{account} went back: {group} has more ready accounts than it keeps.',
  idle: '{account} moved to {group}, which is in use and had no ready account, from a group whose quota idled.',
  given: '{account} left {group}, whose quota idled, for a group in use with no ready account.',
  spare: '{account} moved to {group}, which is in use and had no ready account, from a group with more ready accounts than it keeps.',
  dormant: '{account} went back: nobody used {group} for over a week.',
  sign_in: '{account} went back: it waits for a sign-in.',
  feed_off: '{account} went back: {group} is no longer fed.',
};

// One line of the recent moves; the group named is the move's target, or its source when the target
// is the default group.
export function feedMoveText(move, accountName, groupName) {
  const values = { account: accountName, group: groupName(move.to === 'default' ? move.from : move.to) };
  if (move.outcome === 'failed') return translate('{account} could not be moved. The next pass tries again.', values);
  if (move.outcome === 'held') return translate("{account} ran out in {group} and stays: the account that would replace it was not placed.", values);
  return translate(Object.hasOwn(FEED_MOVE_TEXTS, move.reason) ? FEED_MOVE_TEXTS[move.reason] : '{account} went back to its own group.', values);
}
