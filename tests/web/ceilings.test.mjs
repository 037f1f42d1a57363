// The pay-per-token group's ceiling line: each of its five cases, and which read as reached.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tokensGroupCeilingLine } from '../../web/src/ceilings.js';

test('the pay-per-token line reads the ceiling, the spend and whether the group is on', () => {
  const ceiling = (fields) => ({ scope: { kind: 'project', pool: 'tokens' }, usd: 5, active: true, ...fields });
  const cases = [
    [null, true, 'On, but refusing every request: it has no daily ceiling. Set one to serve again.', true],
    [null, false, 'No daily ceiling. Set one before you turn this group on.', false],
    [ceiling({ spent_today_usd: null }), true, 'Daily ceiling $5.00 · spent today not read', false],
    [ceiling({ spent_today_usd: 5.2, reached: true }), true,
      'Ceiling reached: $5.20 of $5.00 today. The group serves no request until the next UTC day, unless you raise the ceiling.', true],
    [ceiling({ spent_today_usd: 0.62, reached: false }), false, '$0.62 of $5.00 spent today', false],
  ];
  for (const [given, on, text, reached] of cases) assert.deepEqual(tokensGroupCeilingLine(given, on), { text, reached }, text);
});
