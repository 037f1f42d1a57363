// Routing wording: move targets, chains and their steps, key labels, folder rules and folder lists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../web/src/routing.js';
import { activeRules, ruleState } from '../../web/src/accounts.js';

test('where an account may move', () => {
  const projects = [{ pool: 'web', name: 'Web' }];
  const key = R.moveTargets('default', projects, false, ['web'], true);
  assert.deepEqual(key.map((t) => [t.pool, t.name, t.blocked]), [['default', null, false], ['web', 'Web', true], [':tokens', 'Pay-per-token keys', false]]);
  assert.equal(R.movePool(':tokens'), 'tokens');
  const withTokens = [...projects, { pool: 'tok', name: 'Pay-per-token keys', tokens: true }];
  const inTokens = R.moveTargets('tok', withTokens, false, ['web', 'tok'], true);
  assert.ok(inTokens.filter((t) => !t.current).every((t) => t.blocked), 'a key in the pay-per-token group cannot move');
  const oauth = R.moveTargets('web', withTokens, true, ['web', 'tok'], false);
  assert.deepEqual(oauth.map((t) => [t.pool, t.blocked]), [['default', false], ['tok', true], ['web', false]],
    'the current CLI account only to the default group, never into the token group');
  const refused = R.moveTargets('default', projects, false, [], false);
  assert.equal(refused.find((t) => t.pool === 'web').refused, true);
});

test('chains and their steps read as one line each', () => {
  const names = { 'claude-code': 'Claude Code', hermes: 'Hermes Agent', codex: 'Codex CLI' };
  const agentName = (agent) => names[agent] || agent;
  const chain = [{ agent: 'claude-code', account_id: 'a1' }, { agent: 'hermes', key: 'alpha-web/prod/OPENROUTER_API_KEY' }, { agent: 'codex' }];
  assert.equal(R.chainText(chain, agentName, (id) => (id === 'a1' ? 'Studio' : null)),
    'Claude Code (Studio) → Hermes Agent (key alpha-web/prod/OPENROUTER_API_KEY) → Codex CLI');
  assert.equal(R.chainText([], agentName, () => null), 'Not set');
  const cases = [
    [{ state: 'skipped', reason: 'no_usable_account', agent: 'hermes' }, 'Skipped: no OpenRouter key ready'],
    [{ state: 'skipped', reason: 'no_usable_account', agent: 'codex' }, 'Skipped: no account with room'],
    [{ state: 'skipped', reason: 'mystery' }, 'Skipped (mystery)'],
    [{ state: 'skipped' }, 'Skipped (?)'],
    [{ state: 'ready', key_scope: 'group' }, "Ready: the group's key"],
    [{ state: 'ready', account_label: 'Studio', paid: true, containment: 'none' }, 'Ready: Studio. Spend not read yet. Takes no Claude Code or Codex task.'],
    [{ state: 'ready', containment: 'none' }, 'Ready. Takes no Claude Code or Codex task.'],
    [{ state: 'not_automatic', key: 'slot' }, 'Pinned to key slot: not automatic yet (waits for project grants)'],
  ];
  for (const [readiness, expected] of cases) assert.equal(R.readinessText(readiness, null), expected);
  assert.deepEqual(R.moveStep(['a', 'b'], 0, -1), ['a', 'b']);
  assert.deepEqual(R.moveStep(['a', 'b', 'c'], 1, 1), ['a', 'c', 'b']);
});

test('key labels, rule expiry and path parts', () => {
  assert.equal(R.keyLabel('sk-abcx1234'), '…1234');
  assert.equal(R.keyLabel('sk-abc-xy'), null);
  assert.equal(R.keyLabel('sk-ab1'), '…ab1');
  assert.equal(R.keyLabel('plain'), null);
  assert.equal(R.keyLabel('ab-x1234'), null, 'only the secret-key prefix sk- is labelled');
  assert.equal(R.ruleExpiry(720, 100), 100 + 720 * 3600);
  assert.equal(R.ruleExpiry(721, 100), null);
  assert.equal(R.ruleExpiry(0, 100), null);
  // A rule that expires exactly now has run out; a paused one stays paused whatever its expiry.
  const rule = (enabled, expires_at) => ({ enabled, expires_at });
  assert.deepEqual([rule(true, 100), rule(true, 101), rule(false, 200), rule(true, null)].map((r) => ruleState(r, 100)),
    ['expired', 'active', 'paused', 'active']);
  assert.deepEqual(activeRules([rule(true, 100), rule(true, 101), rule(false, 200)], 100), [rule(true, 101)]);
  assert.equal(R.lastPathPart('C:\\src\\web\\'), 'web');
  assert.equal(R.lastPathPart('/'), '/');
});

test('folder lists keep derived folders under their base and lists without repeats', () => {
  const roots = { '/src/app': { branch: 'main', derived: [{ folder: '/src/app-wt', kind: 'worktree', branch: 'fix' }] } };
  const rows = R.folderRows(['/src/app-wt', '/src/app', '/src/other'], roots, true);
  assert.deepEqual(rows.map((r) => [r.folder, r.depth, r.derived]), [['/src/app', 0, 1], ['/src/app-wt', 1, 0], ['/src/other', 0, 0]]);
  assert.deepEqual(R.folderRows(['/src/app-wt'], roots, true).map((r) => r.depth), [0], 'a worktree without its base is an ordinary row');
  assert.deepEqual(R.withoutFolder(['/src/app', '/src/app-wt', '/x'], roots, '/src/app'), ['/x']);
  assert.deepEqual(R.replaceItem(['a', 'b'], 'a', 'b'), ['b']);
  assert.deepEqual(R.replaceItem(['a', 'b'], 'a', 'c'), ['c', 'b']);
  assert.deepEqual(R.addUnique(['a'], ['a', '', 'b']), ['a', 'b']);
  assert.deepEqual(R.repositoryNames(['/one/app', '/two/app'], {}), ['app (one)', 'app (two)']);
  // A second clone of a remote joins the first one's repository, and its worktree goes with it.
  const clones = {
    '/a/app': { remote: 'git@host:app' },
    '/b/other': { remote: 'git@host:other' },
    '/c/app': { remote: 'git@host:app', derived: [{ folder: '/c/app-wt', kind: 'worktree', branch: 'fix' }] },
  };
  assert.deepEqual(R.repositories(['/a/app', '/b/other', '/c/app', '/c/app-wt'], clones).map((r) => [r.name, r.rows.map((row) => row.folder)]),
    [['app', ['/a/app', '/c/app', '/c/app-wt']], ['other', ['/b/other']]]);
  assert.deepEqual(R.repositoryFolders({ repositories: [{ folder: '/b' }, { folder: '/a' }, { folder: '/a/m', module_of: '/a' }, { folder: '/b' }] }), ['/a', '/b']);
});
