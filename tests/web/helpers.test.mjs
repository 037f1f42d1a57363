// Page helpers: the read guard, guarded reads, buttons that stay enabled, the problem limiter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as H from '../../web/src/helpers.js';
import { makeReportLimiter, errorCode } from '../../web/src/problems.js';

test('the read guard drops answers of reads that started before or during a change', async () => {
  const guard = new H.ReadGuard();
  const before = guard.stamp();
  guard.begin();
  const during = guard.stamp();
  assert.equal(during, -1);
  guard.end();
  guard.end();
  assert.equal(guard.changes, 0, 'end never goes below zero');
  assert.equal(guard.accepts(before), false);
  assert.equal(guard.accepts(during), false);
  assert.equal(guard.accepts(guard.stamp()), true);

  let release;
  const slow = H.guardedRead(guard, () => new Promise((resolve) => { release = resolve; }));
  guard.begin();
  guard.end();
  release('old');
  assert.deepEqual(await slow, { outcome: 'stale', value: 'old' });
  assert.deepEqual(await H.guardedRead(guard, async () => { throw new Error('x'); }).then((r) => r.outcome), 'failed');
});

test('a guarded outcome fills a view slot by the rules of stale and quiet reads', () => {
  const word = () => 'worded';
  const cases = [
    [{ view: 1, error: 'e' }, { outcome: 'applied', value: 2 }, false, { view: 2, error: '' }],
    [{ view: 1, error: '' }, { outcome: 'failed', error: 'x' }, true, { view: 1, error: '' }],
    [{ view: 1, error: '' }, { outcome: 'failed', error: 'x' }, false, { view: 1, error: 'worded' }],
    [{ view: null, error: 'e' }, { outcome: 'stale', value: 3 }, false, { view: 3, error: 'e' }],
    [{ view: 1, error: '' }, { outcome: 'stale', value: 3 }, false, { view: 1, error: '' }],
    [{ view: null, error: '' }, { outcome: 'stale', error: 'x' }, false, { view: null, error: 'worded' }],
    [{ view: null, error: '' }, { outcome: 'stale', error: 'x' }, true, { view: null, error: '' }],
  ];
  for (const [slot, result, quiet, expected] of cases) assert.deepEqual(H.applyGuardedRead({ ...slot }, result, quiet, word), expected);
});

test('which buttons stay enabled while a change runs', () => {
  for (const key of ['nav-accounts', 'fold-x', 'quota-a1', 'stat-cost-sort-day', 'current-retry', 'refresh', 'countdown-toggle']) {
    assert.equal(H.staysEnabledWhileBusy(key), true, key);
  }
  for (const key of ['', undefined, 'primary-a1', 'menu-a1', 'stat-Cost-sort-x', 'retry-load']) assert.equal(H.staysEnabledWhileBusy(key), false, String(key));
});

test('ages, identities, appearance and card placement', () => {
  const now = 100000;
  assert.equal(H.agoText(now - 59, now), 'just now');
  assert.equal(H.agoText(now - 47 * 3600, now), '47h ago');
  assert.equal(H.agoText(now - 48 * 3600, now), '2d ago');
  assert.equal(H.identityText({ account_id: 'u1' }), 'u1');
  assert.equal(H.identityText(null), 'Identity not reported');
  assert.equal(H.resolveAppearance(H.normalizeAppearance('bogus'), true), 'light');
  assert.equal(H.resolveAppearance('dark', true), 'dark');
  const viewport = { width: 1000, height: 800 };
  const card = { width: 300, height: 200 };
  assert.deepEqual(H.placeCard(null, card, viewport), { side: 'corner', left: 676, top: 576 });
  assert.equal(H.placeCard({ left: 900, right: 950, top: 100, bottom: 120 }, card, viewport).left, 688, 'kept within the margins');
  assert.equal(H.placeCard({ left: 10, right: 60, top: 700, bottom: 780 }, card, viewport).side, 'above');
  const current = { claude: { status: 'available', account_id: 'x', identity: { account_id: 'u1', organization_id: 'o1' } } };
  const account = { id: 'a', provider: 'claude', external_identity: { account_id: 'u1', organization_id: 'o1' } };
  assert.equal(H.isCurrentAccount(account, current), true);
  assert.equal(H.isCurrentAccount(account, { claude: { ...current.claude, status: 'missing' } }), false);
});

test('problem reports: ten in a window, one per kind and code a minute', () => {
  let now = 0;
  const sent = [];
  const report = makeReportLimiter((kind, code) => sent.push(kind + ':' + code), () => now);
  report('js_error', 'type_error');
  report('js_error', 'type_error');
  assert.equal(sent.length, 1, 'the same problem twice in a minute is sent once');
  for (let i = 0; i < 11; i += 1) report('js_error', 'code' + i);
  assert.equal(sent.length, 10, 'eleven problems in a window send ten');
  now = 60000;
  report('js_error', 'type_error');
  assert.equal(sent.length, 11);
  assert.equal(errorCode(new TypeError('x')), 'type_error');
  assert.equal(errorCode(new Error('x')), 'error');
  assert.equal(errorCode('thrown text'), 'other');
});
