// Update status wording, organization set-up cards and the terminal hook.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as U from '../../web/src/updates.js';
import * as O from '../../web/src/organizations.js';

const ready = { available: true, state: 'ready', version: '0.8.0', current: '0.7.173', enabled: true };

test('the update line and its button', () => {
  const unanswered = U.updateLine({ ...ready, owner: { unanswered: true } });
  assert.match(unanswered.text, /^Version 0\.8\.0 is ready\. .* Lanternwick already runs in the background but did not answer/);
  assert.equal(U.updateButton(ready, unanswered), 'restart');
  const idle = { available: true, state: 'idle', current: '0.7.173', enabled: true, owner: { unanswered: true } };
  const onlyNotice = U.updateLine(idle);
  assert.match(onlyNotice.text, /^Lanternwick already runs in the background but did not answer/);
  assert.equal(U.updateButton(idle, onlyNotice), 'check');
  const owned = U.updateLine({ ...ready, owner: { version: '0.8.0', same_copy: true, updates_copy: true } });
  assert.equal(owned.owned, true);
  assert.equal(U.updateButton(ready, owned), null);
  assert.match(U.ownerLine({ version: '0.8.0', older: true, copy: '/opt/lanternwick' }, '0.7.173'), /^Lanternwick runs in the background as version 0\.8\.0; this window is an older copy/);
  assert.equal(U.updateLine({ available: true, state: 'failed', current: '1', enabled: false }).text,
    'Version 1. Automatic updates are off; Lanternwick tells you when a new version is out.');
  assert.match(U.updateLine({ available: false, current: '1', deb: { action: 'mystery' } }).text, /^Version 1 is the latest\. .*apt\.$/);
  assert.match(U.installLine({ ...ready, restart_after: 0 }).text, /after 1970-01-01 00:00 or opens again/);
});

test('the terms notice stays dismissed for the run even when storage refuses', () => {
  const refusing = { getItem() { throw new Error('no'); }, setItem() { throw new Error('no'); } };
  assert.equal(U.dismissTermsNotice(refusing), false);
  assert.equal(U.termsNoticeDismissed(refusing), false);
  assert.equal(U.termsNoticePlace('about', true), 'panel');
  assert.equal(U.termsNoticePlace('accounts', true), null);
});

test('the usage notice is pending only on exact trues, and holds the tour back while unread or pending', () => {
  const pending = { available: true, enabled: true, notice_pending: true };
  const cases = [
    [null, false, false, true],
    [null, true, false, false],
    [pending, false, true, true],
    [pending, true, true, true],
    [{ ...pending, notice_pending: false }, true, false, false],
    [{ ...pending, notice_pending: 'yes' }, false, false, false],
    [{ ...pending, available: 1 }, false, false, false],
    [{ ...pending, enabled: 'true' }, false, false, false],
  ];
  for (const [status, failed, isPending, blocks] of cases) {
    const what = JSON.stringify([status, failed]);
    assert.equal(U.analyticsNoticePending(status), isPending, what);
    assert.equal(U.analyticsNoticeBlocks(status, failed), blocks, what);
  }
});

const org = { id: 'acme', name: 'Acme' };

test('set-up cards, their lines and the button they lead with', () => {
  const onboarding = { steps: [
    { id: 'org_group', state: 'done', organization: org, group: { pool: 'acme', name: 'Acme work' } },
    { id: 'seat', state: 'todo', organization: org },
    { id: 'hook', state: 'optional', organization: org, terminals: 'active' },
    { id: 'launch', state: 'done', organization: org },
    { id: 'org_group', state: 'done', organization: { id: 'done', name: 'Done' } },
    { id: 'org_group', state: 'needs_person', organization: { id: 'two', name: 'Two' }, groups: ['A', 'B'] },
    { id: 'org_group', state: 'todo', organization: { id: 'gone', name: 'Gone' } },
  ] };
  const cards = O.setupCards(onboarding, ['gone']);
  assert.deepEqual(cards.map((card) => card.organization.id), ['acme', 'two']);
  const [acme, two] = cards;
  assert.deepEqual(acme.lines.map((l) => l.line), ['Acme is on this computer.', 'Its group is “Acme work”.',
    'Give Acme a seat in the group “Acme work”: an account already on this computer, or a sign-in with any address.',
    "Terminals in Acme's folders work in its context. To turn this off:", "A session ran in Acme's context."]);
  assert.equal(acme.lines[3].command, 'lanternwick shell off');
  assert.deepEqual(O.nextStepOffer(acme), { kind: 'seat', pool: 'acme', group: 'Acme work', organization: org, label: 'Add a seat' });
  assert.equal(O.nextStepOffer(two), null, 'a group step with several groups offers no button');
  assert.equal(O.degradedText({ degraded: ['sessions', 'snapshot'] }), "Part of Lanternwick's saved settings could not be read, so a step may be wrong or missing.");
  assert.deepEqual(O.readHiddenCards({ getItem: () => 'not json' }), []);
});

test('the terminal hook view and its files', () => {
  const view = O.hookView({ hook: 'on', can_change: true, home: '/home/me', map: 'ok',
    files: [{ shell: 'zsh', path: '/home/me/.zshrc', state: 'skipped_symlink' }] });
  assert.equal(view.state, 'inactive');
  assert.deepEqual(view.files, [{ text: '~/.zshrc is a link, so Lanternwick did not change it. Add this line yourself:',
    command: 'eval "$(lanternwick shell init zsh)"', problem: true }]);
  assert.equal(O.homeRelative('/home/mel/.zshrc', '/home/me'), '/home/mel/.zshrc');
  const off = O.hookView({ hook: 'default_off', unmapped: [{ organization: 'Acme', reason: 'held', held_by: 'Ops' }], files: [], can_change: false, map: 'unknown_version' });
  assert.equal(off.line, "Off: Acme's folders belong to the group “Ops”, so terminals there keep your own settings.");
  assert.equal(off.action.disabled, true);
  assert.match(off.error, /another version of Lanternwick/);
  assert.deepEqual(O.hookView(null, 'boom'), { state: 'failed', line: "The terminal hook's state could not be read.", error: 'boom', retry: true, files: [] });
  assert.equal(O.returnedText('Work', 'Work is back.', { warnings: [
    { code: 'outside_organization', group: 'Home', group_personal: true }, { code: 'outside_organization', group: 'Home', group_personal: true }] }, []),
  'Work is back. It works for an organization; these personal groups use it anyway: Home.');
});
