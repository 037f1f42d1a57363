// The event journal's words, kinds, filter, day folds and paging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as E from '../../web/src/events.js';

test('action names and outcome words, known and unknown', () => {
  assert.equal(E.eventActionName('rotation'), 'Automatic switching');
  assert.equal(E.eventActionName('acct.moved_out'), 'Other event (acct · moved out)');
  const cases = [['timeout', 'timed out'], ['4xx', 'HTTP 4xx'], ['5xx', 'HTTP 5xx'], ['6xx', '6xx'], ['odd_new_word', 'odd new word']];
  for (const [detail, word] of cases) assert.equal(E.eventDetailWord(detail), word, detail);
});

test('an event is in every kind its action and detail name; a delegated seat is no move', () => {
  const cases = [
    [{ action: 'login', detail: 'timeout' }, ['sign_ins', 'errors']],
    [{ action: 'activation', detail: 'success' }, ['switches']],
    [{ action: 'machine', detail: 'joined' }, ['moves']],
    [{ action: 'assignment', detail: 'assigned' }, ['moves']],
    [{ action: 'delegation', detail: 'granted' }, ['other']],
    [{ action: 'proxy', detail: '5xx' }, ['other', 'errors']],
  ];
  for (const [event, kinds] of cases) assert.deepEqual(E.eventCategories(event), kinds, event.action);
  const events = [{ at: 1, action: 'delegation', detail: 'granted', account_id: 'a' }, { at: 2, action: 'machine', detail: 'joined', account_id: 'a' }];
  assert.deepEqual(E.filterEvents(events, { kind: 'moves', account: 'all', query: '' }).map((e) => e.action), ['machine']);
});

test('the filter matches kind, account and every query word, newest first and later input first on a tie', () => {
  const events = [
    { at: 10, action: 'login', detail: 'success', account_id: 'c1' },
    { at: 20, action: 'login', detail: 'failed', account_id: 'c2' },
    { at: 20, action: 'activation', detail: 'success', account_id: 'c1' },
  ];
  const all = { kind: 'all', account: 'all', query: '' };
  assert.deepEqual(E.filterEvents(events, all).map((e) => e.action + e.at), ['activation20', 'login20', 'login10']);
  assert.deepEqual(E.filterEvents(events, { ...all, account: 'c1', query: '  LOGIN  success ' }).map((e) => e.at), [10]);
  assert.deepEqual(E.filterEvents(events, { ...all, query: 'c2' }).map((e) => e.at), [20], 'the account id is searched too');
  assert.deepEqual(E.filterEvents(events, { ...all, kind: 'errors' }).map((e) => e.detail), ['failed']);
});

test('days group consecutive events and name today and yesterday', () => {
  const noon = new Date(2026, 5, 10, 12).getTime() / 1000;
  assert.equal(E.dayKey(noon), '2026-06-10');
  const days = E.groupByDay([{ at: noon }, { at: noon - 3600 }, { at: noon - 86400 }]);
  assert.deepEqual(days.map((d) => [d.day, d.events.length]), [['2026-06-10', 2], ['2026-06-09', 1]]);
  assert.equal(E.dayWord('2026-06-10', noon), 'today');
  assert.equal(E.dayWord('2026-06-09', noon), 'yesterday');
  assert.equal(E.dayWord('2026-06-08', noon), null);
});

test('paging shows loaded events first and reads older ones only when all loaded are shown', () => {
  const loaded = (n) => Array.from({ length: n }, (_, i) => ({ at: i }));
  const many = E.pageOfEvents(loaded(120), 50, null);
  assert.deepEqual([many.items.length, many.more, many.fetch], [50, true, false]);
  const full = E.pageOfEvents(loaded(50), 50, 1234);
  assert.deepEqual([full.items.length, full.more, full.fetch], [50, true, true]);
  const end = E.pageOfEvents(loaded(50), 100, null);
  assert.deepEqual([end.more, end.fetch], [false, false]);
});

test('an events answer keeps only whole events', () => {
  const page = E.parseEvents({ events: [{ at: 1, action: 'login', detail: 'success', account_id: 7 }, { at: 2, action: 'login' }], next_before: 1 });
  assert.deepEqual(page, { events: [{ at: 1, action: 'login', detail: 'success', account_id: null }], next_before: 1, kinds: [] });
  assert.deepEqual(E.parseEvents('nonsense'), { events: [], next_before: null, kinds: [] });
});
