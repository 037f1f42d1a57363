// Balancing wording: the groups, backup, loan and return lines of the Settings section.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { balancingView } from '../../web/src/balancing.js';

test('the view names groups, offers backup only to chosen groups other than the default, and lists at most three returns of accounts not lent', () => {
  const answer = {
    on: true, all_new: false,
    available: [{ pool: 'default', chosen: true, backup: false }, { pool: 'web', name: 'Web', chosen: true, backup: true }, { pool: 'ops', name: 'Ops', chosen: false }],
    backup: [{ pool: 'web', lent: 1, accounts: 3 }],
    lent: [{ account_id: 'a5', label: 'Five', from: 'web', to: 'default' }],
    recent: [
      { action: 'return', outcome: 'done', account: 'a5', from: 'web' },
      { action: 'return', outcome: 'done', account: 'a1', from: 'web' },
      { action: 'lend', outcome: 'done', account: 'a2', from: 'web' },
      { action: 'return', outcome: 'failed', account: 'a2', from: 'web' },
      { action: 'return', outcome: 'done', account: 'a2', from: 'default' },
      { action: 'return', outcome: 'done', account: 'a3', from: 'ops' },
      { action: 'return', outcome: 'done', account: 'gone', from: 'ops' },
    ],
  };
  const view = balancingView(answer, '', [{ id: 'a1', label: 'One' }, { id: 'a2', label: 'Two' }, { id: 'a3', label: 'Three' }]);
  assert.equal(view.line, 'On: 2 groups take part.');
  assert.deepEqual(view.groups.map((group) => [group.label, group.canBackup]), [['Default group', false], ['Web', true], ['Ops', false]]);
  assert.deepEqual(view.backupLines, ['Web is a backup group: 1 of 3 lent now.']);
  assert.deepEqual(view.loanLines, ['Five is lent from Web to Default group.']);
  assert.deepEqual(view.returnLines, ['One is back in Web.', 'Two is back in Default group.', 'Three is back in Ops.']);
});

test('without an answer the view reads, or fails with a retry', () => {
  assert.deepEqual([balancingView(null, '').state, balancingView(null, 'Could not read.').retry], ['reading', true]);
  assert.equal(balancingView({ on: false, available: [{ pool: 'default', chosen: false }] }, '').line, 'Off: no group takes part.');
});
