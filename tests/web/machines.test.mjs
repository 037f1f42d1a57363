// Other machines: usage read there, machine read lines and send targets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../../web/src/machines.js';

const NOW = 10_000;

test('usage of an account on another machine', () => {
  const read = (extra) => ({ as_of: NOW - 59, used_percent: 40, ...extra });
  const cases = [
    [read({}), null, { tone: 'available', line: 'On studio, read just now' }],
    [read({ as_of: NOW - 60 }), null, { tone: 'available', line: 'On studio, read 1 min ago' }],
    [read({ used_percent: 100 }), null, { tone: 'blocked', line: 'On studio, read just now' }],
    [read({ usage_status: 'rejected' }), null, { tone: 'failed', line: 'Needs a sign-in on studio' }],
    [read({ listed: false }), null, { tone: 'unknown', line: 'Not in the account list of studio at its last read' }],
    [read({ used_percent: null }), null, { tone: 'unknown', line: 'studio has no usage figure for it yet' }],
    [{ as_of: null, tried_at: NOW, reason: 'timeout' }, { used: 30, observedAt: NOW - 300 },
      { tone: 'stale', line: "This computer's last check · Not read yet: studio did not answer" }],
    [{ as_of: null, tried_at: NOW, reason: 'timeout' }, null, { tone: 'unknown', line: 'Not read yet: studio did not answer' }],
  ];
  for (const [there, own, expected] of cases) {
    const view = M.remoteUsage(there, own, 'studio', NOW);
    assert.deepEqual({ tone: view.tone, line: view.line }, expected, JSON.stringify(there));
  }
});

test('the line under a machine', () => {
  const sessions = { counts: { running: 2, waiting: 1 } };
  assert.equal(M.machineReadLine({ as_of: NOW - 10, failures: 2, sessions, health: { failing: [] } }, NOW),
    'Sessions: 2 running, 1 waiting, 0 need you. No failing health check there. Read just now.');
  assert.equal(M.machineReadLine({ as_of: NOW - 120, failures: 3, sessions }, NOW), 'Not answering: three reads in a row failed. Last answer 2 min ago.');
  assert.equal(M.machineReadLine({ as_of: NOW - 120, failures: 0, call: 'accounts', health: { failing: ['owner', 'disk'] } }, NOW),
    'Its Lanternwick is older and does not report its sessions. Update it there. Needs a look there: its Lanternwick is not running, disk. Read 2 min ago.');
});

test('send targets name why each machine is known, newest first', () => {
  const machines = [{ name: 'studio', aliases: ['st'], created_at: 5 }, { name: 'lab', created_at: 1 }];
  const targets = [{ machine: 'st', last_at: 9 }, { machine: 'ci', known_by: ['dispatch'], last_at: 7 }, { machine: 'old', last_at: 3 }];
  assert.deepEqual(M.sendTargets(machines, targets, 'lab').map((t) => [t.name, t.detail]), [
    ['st', 'accounts live there'], ['ci', 'runs started there'], ['old', 'accounts moved there before']]);
  // One machine under its name and an alias is one target, and the machine left is none under either.
  assert.deepEqual(M.sendTargets(machines, targets, 'studio').map((t) => t.name), ['ci', 'old', 'lab']);
  assert.deepEqual(M.sendTargets(machines, [{ machine: 'ci', aliases: ['st'], last_at: 2 }], null).map((t) => [t.name, t.detail]),
    [['ci', 'accounts live there'], ['lab', 'accounts live there']]);
  const groups = M.remoteGroupChoices({ groups: [{ pool: 'default', accounts: 1 }, { pool: 'web', name: 'Web', organization: 'Acme', accounts: 2 }, { pool: 'machine_x', accounts: 1 }] }, 'gone');
  assert.deepEqual(groups, { choices: [{ pool: 'default', label: 'Default group · 1 account' }, { pool: 'web', label: 'Web · Acme · 2 accounts' }], chosen: 'default' });
});

test('groups that hold accounts but have no group record', () => {
  const snapshot = {
    projects: [{ pool: 'alpha' }],
    accounts: [
      { id: 'a', pool: 'zeta' }, { id: 'b', pool: 'default' }, { id: 'c', pool: 'machine_studio' },
      { id: 'd', pool: 'alpha' }, { id: 'e', pool: 'Beta' }, { id: 'f', pool: 'zeta' }, { id: 'g', pool: 'beta' },
    ],
  };
  const pools = M.loosePools(snapshot).map(({ pool, accounts }) => [pool, accounts.map((account) => account.id)]);
  assert.deepEqual(pools, [['Beta', ['e']], ['beta', ['g']], ['zeta', ['a', 'f']]]);
  assert.deepEqual(M.loosePools(null), []);
});
