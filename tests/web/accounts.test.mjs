// Account state, display state, order, countdowns and names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as A from '../../web/src/accounts.js';

const NOW = 1_800_000_000;
const context = (extra = {}) => ({ nowSeconds: NOW, policies: [], limits: [], signInRequired: [], ...extra });
const oauth = (id, usage, extra = {}) => ({ id, provider: 'claude', pool: 'default', kind: 'oauth', enabled: true, created_at: 1, usage, ...extra });
const reading = (used, extra = {}) => ({ used_percent: used, observed_at: NOW - 600, windows: [{ name: 'five_hour', used_percent: used, resets_at: NOW + 3600 }], ...extra });

test('state and display state of an account', () => {
  const hold = { account_id: 'a', until: NOW + 900, source: 'managed' };
  const policy = { provider: 'claude', pool: 'default', enabled: true, max_age_seconds: 300 };
  const cases = [
    ['ten-minute reading without policy', oauth('a', reading(20)), context(), 'available', 'available'],
    ['same reading under a 300 s policy', oauth('a', reading(20)), context({ policies: [policy] }), 'unknown', 'stale'],
    ['reset passed', oauth('a', reading(20, { observed_at: NOW - 10, windows: [{ name: 'w', used_percent: 20, resets_at: NOW - 1 }] })), context(), 'unknown', 'stale'],
    ['window at 100', oauth('a', reading(100)), context(), 'blocked', 'blocked'],
    ['99.5 with a live hold', oauth('a', reading(99.5)), context({ limits: [hold] }), 'blocked', 'blocked'],
    ['at 80', oauth('a', reading(80)), context(), 'available', 'low'],
    ['api key held', { ...oauth('a', null), kind: 'api_key' }, context({ limits: [hold] }), 'blocked', 'no_quota'],
    ['setup token', { ...oauth('a', null), kind: 'setup_token' }, context(), 'unknown', 'no_quota'],
    ['sign-in required', oauth('a', reading(10)), context({ signInRequired: ['a'] }), 'sign_in', 'sign_in'],
    ['disabled', oauth('a', reading(10), { enabled: false }), context(), 'disabled', 'disabled'],
    ['no reading', oauth('a', null), context(), 'unknown', 'unknown'],
    ['failed check', oauth('a', reading(10), { usage_health: { status: 'failed' } }), context(), 'unknown', 'failed'],
    ['expired hold', oauth('a', null), context({ limits: [{ ...hold, until: NOW - 1 }] }), 'unknown', 'unknown'],
  ];
  for (const [name, account, ctx, state, display] of cases) {
    assert.equal(A.accountState(account, ctx).state, state, name);
    assert.equal(A.displayState(account, ctx), display, name);
  }
  assert.equal(A.accountState(oauth('a', reading(99.5)), context({ limits: [hold] })).until, NOW + 900);
  const full = reading(100, { windows: [{ name: 'w', used_percent: 100, resets_at: null }] });
  assert.equal(A.accountState(oauth('a', full), context({ limits: [hold] })).until, null, 'a full window without reset');
  const timed = reading(100, { windows: [{ name: 'w', used_percent: 100, resets_at: NOW + 60 }] });
  assert.equal(A.accountState(oauth('a', timed), context({ limits: [hold] })).until, NOW + 900, 'the later of hold and reset');
});

test('accounts sort by state, room and wait, then enabled, age and id', () => {
  const accounts = [
    oauth('blocked-none', reading(100, { windows: [{ name: 'w', used_percent: 100 }] })),
    oauth('at35', reading(35)),
    oauth('unknown', null),
    oauth('blocked-soon', reading(100, { windows: [{ name: 'w', used_percent: 100, resets_at: NOW + 60 }] })),
    oauth('at20', reading(20)),
    oauth('off', reading(1), { enabled: false }),
  ];
  const [entry] = A.groupAccounts(accounts, context());
  assert.deepEqual(entry.pools[0].accounts.map((a) => a.id), ['at20', 'at35', 'blocked-soon', 'blocked-none', 'unknown', 'off']);
  const providers = A.groupAccounts([
    { ...oauth('c', null) }, { ...oauth('x', null), provider: 'codex' }, { ...oauth('z', null), provider: 'zai' },
    { ...oauth('m', null), provider: 'acme' }, { ...oauth('k', null), provider: 'kimi' },
  ]).map((p) => p.provider);
  assert.deepEqual(providers, ['codex', 'zai', 'kimi', 'acme', 'claude']);
  const pools = A.groupAccounts([oauth('b', null, { pool: 'zeta' }), oauth('a', null, { pool: 'alpha' }), oauth('c', null)])[0].pools.map((p) => p.pool);
  assert.deepEqual(pools, ['default', 'alpha', 'zeta']);
});

test('countdowns and elapsed times', () => {
  const cases = [
    [A.countdownLong, NOW + 59, '<1m remaining'],
    [A.countdownLong, NOW + 61, '2m remaining'],
    [A.countdownLong, NOW + 86400 + 300, '1d 0h 5m remaining'],
    [A.countdownLong, NOW, 'Due · awaiting check'],
    [A.countdownLong, null, 'Time unavailable'],
    [A.countdownLong, 9e15, 'Time unavailable'],
    [A.countdownShort, NOW + 3 * 3600 + 120, '3h 2m'],
    [A.countdownShort, NOW + 2 * 86400 + 3600, '2d 1h'],
    [A.countdownShort, NOW + 600, '10m'],
    [A.countdownShort, NOW - 5, 'now'],
    [A.countdownShort, undefined, 'unknown'],
  ];
  for (const [fn, target, expected] of cases) assert.equal(fn(target, NOW), expected, `${fn.name} ${target}`);
  assert.equal(A.elapsedText(47 * 3600), '47 h');
  assert.equal(A.elapsedText(48 * 3600), '2 d');
  assert.equal(A.elapsedText(59), '0 min');
});

test('row action by the account and its flags', () => {
  const claude = oauth('a', null, { external_identity: { email: 'a@x.io' } });
  const key = { ...oauth('k', null), kind: 'api_key' };
  const cases = [
    [claude, {}, 'switch'],
    [claude, { current: true }, 'in_use'],
    [claude, { project: true }, 'select'],
    [claude, { project: true, selected: true }, 'selected'],
    [key, { outsideTokens: true }, 'move_tokens'],
    [key, { outsideTokens: true, selected: true }, 'selected'],
    [claude, { signIn: true }, 'sign_in'],
    [{ ...claude, enabled: false }, { signIn: true }, 'disabled'],
  ];
  for (const [account, flags, expected] of cases) assert.equal(A.rowAction(account, flags), expected, JSON.stringify(flags));
});

test('names of groups and machines, and the e-mail domain', () => {
  const projects = [{ pool: 'p1', name: 'Pay-per-token keys', tokens: false }, { pool: 'tok', name: 'Pay-per-token keys', tokens: true }];
  assert.equal(A.groupName('default', projects), 'Default group');
  assert.equal(A.groupName('p1', projects), 'Pay-per-token keys');
  assert.equal(A.groupName('nope', projects), 'Group nope · no folders');
  assert.equal(A.groupPhrase('p1', projects), 'in group “Pay-per-token keys”');
  const machines = [{ pool: 'machine_a', device: 'studio', user: 1 }, { pool: 'machine_b', device: 'studio', user: 2 }, { pool: 'machine_c', device: 'this_computer' }];
  assert.equal(A.machineLabel(machines[0], machines), 'studio · user 1');
  assert.equal(A.machineLabel(machines[0], [machines[0]]), 'studio');
  assert.equal(A.machineLabel(machines[2], machines), 'This computer · user 1');
  const domain = (email) => A.emailDomain({ label: '', external_identity: { email } });
  assert.equal(domain('me@Example.COM.'), 'example.com');
  assert.equal(domain('my name@example.com'), null);
  assert.equal(domain('@example.com'), null);
  assert.equal(domain('me@localhost'), null);
});

test('summary figures count keys apart and machines by name', () => {
  const accounts = [oauth('a', reading(10)), oauth('b', reading(100)), { ...oauth('k', null), kind: 'api_key' },
    oauth('m', null, { pool: 'machine_x' }), oauth('s', null, { enabled: false })];
  const summary = A.accountSummary(accounts, [], ['a'], context(), (account) => (account.pool === 'machine_x' ? 'studio' : null));
  assert.deepEqual({ ...summary, providers: undefined, machines: undefined },
    { tokenKeys: 1, total: 4, connected: 3, inUse: 1, withRoom: 1, usedUp: 1, providers: undefined, machines: undefined });
  assert.deepEqual(summary.machines, [{ name: null, count: 3 }, { name: 'studio', count: 1 }]);
});

test('attention items are read strictly and worded by reason', async () => {
  const { parseAttention, boardRefusedText, duplicateLine, defaultBoardShare } = await import('../../web/src/attention.js');
  const reading = parseAttention({ items: [
    { reason: 'watchdog', code: 'nope', action: { window: 'none' } },
    { reason: 'watchdog', code: 'owner_down', action: { window: 'none' } },
    { reason: 'sign_in', action: { window: 'teleport' } },
    { reason: 'usage_failing', provider: 'kimi', action: { window: 'check_usage', if_gone: false } },
    'not an object',
  ] });
  assert.equal(reading.count, 2);
  assert.deepEqual(reading.items[1], { account_id: null, label: null, pool: null, session_id: null, provider: null,
    reason: 'usage_failing', detail: '', since: null, action: { tool: '', window: 'check_usage' } });
  assert.equal(boardRefusedText({ count: 0, board_share: 2, board_used: 2, cap: 10, used: 3 }),
    "Board starts have been refused at this computer's session limit since the last one began. Board runs use 2 of 2 places in the board's share. A board run can start when one ends or the limit or the board's share is raised; Orvane tries again by itself.");
  assert.equal(duplicateLine({ session_id: 's', close: { pid: 7, why: 'older', command_age: 7200 } }).pid, 7);
  assert.equal(duplicateLine({ session_id: 's', close: null }).label, null);
  for (const [limit, floor, share] of [[20, undefined, 5], [3, undefined, 1], [20, 30, 6], [2.5, undefined, 1]]) {
    assert.equal(defaultBoardShare(limit, floor), share);
  }
});

test('session rows, trees and buttons', async () => {
  const { rowWhy, rowButtons, sessionTreeOrder } = await import('../../web/src/attention.js');
  assert.equal(rowWhy({ why: 'limit', probe_at: NOW - 1 }, NOW), 'Stopped on a limit');
  assert.equal(rowWhy({ why: 'limit', probe_at: NOW + 600 }, NOW), 'Stopped on a limit, next try in 10m');
  const row = { agent: 'claude-code', session_id: 'abc', acts: ['close_copy', 'continue'], folder: '/src' };
  assert.deepEqual(rowButtons(row, 'studio'), { open: false, orvane: false, terminal: true, closeCopy: false, attach: false, continue: false, end: false });
  assert.equal(rowButtons({ ...row, session_id: 'x'.repeat(129) }, null).orvane, false);
  assert.equal(rowButtons({ ...row, session_id: '.abc' }, null).orvane, false);
  const a = { launch_id: 'A', parent: 'B' };
  const b = { launch_id: 'B', parent: 'A' };
  const root = { launch_id: 'R', started_at: 1 };
  const child = { launch_id: 'C', parent: 'R', started_at: 2 };
  assert.deepEqual(sessionTreeOrder([a, child, b, root]).map(({ session, depth }) => [session.launch_id, depth]),
    [['R', 0], ['C', 1], ['A', 0], ['B', 0]]);
});
