// The command bridge: argument shapes, time limits, and the readers that never reject.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeCommandBridge, withTimeout, isUnknownCommand, NO_ANSWER, BRIDGE_METHOD_COUNT } from '../../web/src/bridge.js';
import { FakeClock } from './fake_clock.mjs';

function recording(answer = () => Promise.resolve({})) {
  const calls = [];
  const invoke = (command, args) => { calls.push([command, args]); return answer(command, args); };
  return { calls, bridge: makeCommandBridge(invoke, new FakeClock()) };
}

test('the bridge has one method per named call', () => {
  assert.equal(BRIDGE_METHOD_COUNT, 123);
  assert.equal(Object.keys(recording().bridge).length, 123);
});

test('arguments go out camelCase with absent optionals as null, empty lists or false', async () => {
  const cases = [
    [(b) => b.select({ id: 'a1', provider: 'claude', pool: 'default' }), 'select_account', { id: 'a1', provider: 'claude', pool: 'default', force: false }],
    [(b) => b.activateNative('a1'), 'activate_native', { id: 'a1', force: false }],
    [(b) => b.sendAccount('a1', 'studio', 'default'), 'send_account', { id: 'a1', to: 'studio', pool: 'default', delegate: null, leaseHours: null }],
    [(b) => b.sendAccount('a1', 'studio', 'default', { leaseHours: 48 }), 'send_account', { id: 'a1', to: 'studio', pool: 'default', delegate: true, leaseHours: 48 }],
    [(b) => b.events({ account_id: 'a1' }), 'events', { kind: null, accountId: 'a1', account_id: 'a1', before: null, limit: null }],
    [(b) => b.events(), 'events', { kind: null, accountId: null, account_id: null, before: null, limit: null }],
    [(b) => b.capacity(), 'capacity', { cap: null, clear: false, board: null, boardDefault: false }],
    [(b) => b.balance(), 'balance', { add: [], remove: [], allNew: null, backupAdd: [], backupRemove: [] }],
    [(b) => b.balance({ all_new: true, backup_add: ['x'] }), 'balance', { add: [], remove: [], allNew: true, backupAdd: ['x'], backupRemove: [] }],
    [(b) => b.feed({ lookahead_minutes: 30 }), 'feed', { pool: null, on: null, priority: null, ready: null, lookaheadMinutes: 30 }],
    [(b) => b.launchOnOpenrouter('codex', 'm', '/w'), 'launch_agent', { agent: 'codex', pool: '', workingDirectory: '/w', via: 'openrouter', model: 'm' }],
    [(b) => b.launchOnAnthropic('claude', 'k', 'm', '/w'), 'launch_agent', { agent: 'claude', pool: '', workingDirectory: '/w', via: 'anthropic', model: 'm', key: 'k' }],
    [(b) => b.machinesLive(), 'machines', { live: true }],
    [(b) => b.snapshot(), 'snapshot', {}],
    [(b) => b.kestrelmoor(), 'kestrelmoor', { action: 'status' }],
    [(b) => b.saveProject({ name: 'n', folders: [], accountIds: [] }), 'save_project', { pool: null, name: 'n', folders: [], accountIds: [], baseFolders: null, organization: null, organizations: null }],
  ];
  for (const [call, command, args] of cases) {
    const { calls, bridge } = recording();
    await call(bridge);
    assert.deepEqual(calls, [[command, args]], command);
  }
});

test('a read answered after its limit rejects with the no-answer sentence; slow reads and changes wait', async () => {
  const clock = new FakeClock();
  const pending = [];
  const invoke = (command) => new Promise((resolve) => pending.push({ command, resolve }));
  const bridge = makeCommandBridge(invoke, clock);

  const snapshot = bridge.snapshot();
  const map = bridge.repositoryMap(['/src']);
  const select = bridge.select({ id: 'a', provider: 'claude', pool: 'default' });
  const outcomes = {};
  snapshot.then((v) => { outcomes.snapshot = ['ok', v]; }, (e) => { outcomes.snapshot = ['failed', e.message]; });
  map.then((v) => { outcomes.map = ['ok', v]; });
  select.then((v) => { outcomes.select = ['ok', v]; });

  await clock.advance(12000);
  assert.deepEqual(outcomes.snapshot, ['failed', NO_ANSWER]);
  await clock.advance(1000);
  pending.find((p) => p.command === 'snapshot').resolve({ accounts: [] });
  await clock.advance(32000);
  assert.deepEqual(outcomes.snapshot, ['failed', NO_ANSWER], 'the late answer changes nothing');
  pending.find((p) => p.command === 'repository_map').resolve({ repositories: [] });
  await clock.settle();
  assert.deepEqual(outcomes.map, ['ok', { repositories: [] }], 'a 45-second repository map succeeds');
  await clock.advance(600000);
  assert.equal(outcomes.select, undefined, 'a change has no limit');
  pending.find((p) => p.command === 'select_account').resolve(null);
  await clock.settle();
  assert.deepEqual(outcomes.select, ['ok', null]);
});

test('withTimeout clears its timer when the call settles first', async () => {
  const clock = new FakeClock();
  assert.equal(await withTimeout(Promise.resolve(7), 100, clock), 7);
  assert.equal(clock.pending(), 0);
});

test('attention never rejects; events and given accounts give null only for an unknown command', async () => {
  const failing = (text) => recording(() => Promise.reject(new Error(text))).bridge;
  assert.deepEqual(await failing('boom').attention(), { count: 0, items: [] });
  assert.equal(await failing('command events not found').events(), null);
  assert.equal(await failing('Unknown command: given_accounts').givenAccounts(), null);
  await assert.rejects(failing('Snapshot unavailable.').events(), /Snapshot unavailable/);
  await assert.rejects(failing('Snapshot unavailable.').givenAccounts(), /Snapshot unavailable/);
});

test('the unknown-command test reads texts, errors and objects', () => {
  const cases = [
    ['command events not found', true],
    ['Command  x  NOT found', true],
    [new Error('unknown command given_accounts'), true],
    [{ message: 'UNKNOWN COMMAND' }, true],
    ['command not found', false],
    ['Account not found', false],
    [42, false],
  ];
  for (const [failure, expected] of cases) assert.equal(isUnknownCommand(failure), expected, String(failure));
});
