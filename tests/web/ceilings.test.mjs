// Money in words, the pay-per-token group's ceiling line (each of its five cases, and which read as
// reached) and how a key's own limit relates to a daily ceiling.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyLimitNote, tokensGroupCeilingLine, usdText } from '../../web/src/ceilings.js';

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

test('dollar amounts carry thousands separators and two decimals', () => {
  for (const [amount, text] of [[1000, '$1,000.00'], [0.5, '$0.50'], [1234.5, '$1,234.50'], [0.07, '$0.07']]) assert.equal(usdText(amount), text);
});

test("a key's own limit is named only when it lets a running agent pass the daily ceiling", () => {
  const started = "A running agent can spend up to the key's own limit; Lanternwick's ceiling only decides whether it is started.";
  const cases = [
    ['weekly limit below the ceiling', { limit: 2, limit_reset: 'weekly' }, "The key's own limit resets weekly, not daily. " + started],
    ['monthly limit', { limit: 50, limit_reset: 'monthly' }, "The key's own limit resets monthly, not daily. " + started],
    ['limit that never resets', { limit: 50, limit_reset: null }, "The key's own limit never resets. " + started],
    ['daily limit above the ceiling', { limit: 12, limit_reset: 'daily' }, "The key's own limit, $12.00 a day, is higher than this ceiling. " + started],
    ['daily limit equal to the ceiling', { limit: 10, limit_reset: 'daily' }, null],
    ['daily limit below the ceiling', { limit: 4, limit_reset: 'daily' }, null],
    ['no limit of its own', { limit: null }, "This key has no spending limit of its own. A running agent can spend without a limit; Lanternwick's ceiling only decides whether it is started."],
  ];
  for (const [name, credit, note] of cases) assert.equal(keyLimitNote(10, credit), note, name);
  assert.equal(keyLimitNote(null, { limit: 12, limit_reset: 'daily' }), null, 'no ceiling');
  assert.equal(keyLimitNote(10, null), null, 'no credit read');
});
