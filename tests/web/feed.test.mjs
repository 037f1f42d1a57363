// Feed wording: the priority field's parsing, the map's order and its arrows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { feedArrows, feedMoveText, feedView, parsePriority } from '../../web/src/feed.js';

test('a priority is one or two digits from 1 to 99', () => {
  const cases = [['7', 7], [' 7 ', 7], ['07', 7], ['99', 99], ['0', null], ['100', null], ['1.5', null], ['seven', null], ['', null]];
  for (const [text, expected] of cases) assert.equal(parsePriority(text), expected, text);
});

test('fed groups are mapped by priority, ties by id, and each arrow ends at its row', () => {
  const view = feedView({ on: true, ready: 2, lookahead_minutes: 30,
    fed: [{ pool: 'web', name: 'Web', priority: 3 }, { pool: 'api', name: 'API', priority: 3 }, { pool: 'ops', name: 'Ops', priority: 1 }] }, '');
  assert.deepEqual(view.arrows.map((arrow) => arrow.pool), ['ops', 'api', 'web']);
  assert.equal(view.line, '3 groups are fed from the default group.');
  assert.deepEqual(feedArrows(2, 32, 56), ['M 0 32 C 28 32 28 16 50 16', 'M 0 32 C 28 32 28 48 50 48']);
});

test('a feed move names its target, or its source when the target is the default group', () => {
  const name = (pool) => ({ default: 'Default group', web: 'Web' })[pool] || pool;
  assert.equal(feedMoveText({ reason: 'feed', from: 'default', to: 'web' }, 'A', name), 'A was placed in Web from the default group.');
  assert.equal(feedMoveText({ reason: 'spent', from: 'web', to: 'default' }, 'A', name), 'A ran out in Web and went back; another ready account serves the group.');
  assert.equal(feedMoveText({ reason: 'whatever', from: 'web', to: 'default' }, 'A', name), 'A went back to its own group.');
  assert.equal(feedMoveText({ outcome: 'failed', from: 'web', to: 'default' }, 'A', name), 'A could not be moved. The next pass tries again.');
});
