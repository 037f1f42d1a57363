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

test('a capability left unwritten names its folders; a reason the list does not know is dropped', async () => {
  const { parseAttention, unwrittenCapabilityText, attentionText } = await import('../../web/src/attention.js');
  const { items } = parseAttention({ items: [
    { reason: 'capability_unwritten', label: 'Group beta', pool: 'beta', folders: ['/w/beta', 7, '/w/b two'], action: { window: 'none' } },
    { reason: 'full_access_as_root', count: 2, folders: ['/ignored'], action: { window: 'none' } },
  ] });
  assert.deepEqual(items.map((item) => item.reason), ['capability_unwritten']);
  assert.deepEqual(items[0].folders, ['/w/beta', '/w/b two']);
  assert.equal(unwrittenCapabilityText(items[0]), attentionText('capability_unwritten') + ' Still on the old capability: /w/beta, /w/b two');
  assert.match(attentionText('capability_unwritten'), /claude-bindings\.json/);
  assert.equal(unwrittenCapabilityText({ folders: [] }), attentionText('capability_unwritten'));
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

test('organization fits, seat candidates and what an empty view leads with', async () => {
  const O = await import('../../web/src/organizations.js');
  const snapshot = {
    organizations: [{ id: 'acme', name: 'Acme', domains: ['acme.com'], provider_organizations: ['claude:team-a'] }, { id: 'lab', name: 'Lab' }],
    memberships: { p1: 'personal' },
    elsewhere: { far: 'studio' },
    projects: [{ pool: 'acme-work', name: 'Acme work', organizations: ['acme'], shared_accounts: ['shared'] }],
    accounts: [
      { id: 'team', label: 'Zed', provider: 'claude', pool: 'default', enabled: true, external_identity: { organization_id: 'team-a' } },
      { id: 'mail', label: 'Yan', provider: 'codex', pool: 'default', enabled: true, external_identity: { email: 'yan@acme.com' } },
      { id: 'p1', label: 'Amy', provider: 'claude', pool: 'default', enabled: true },
      { id: 'far', label: 'Far', provider: 'claude', pool: 'default', enabled: true },
      { id: 'shared', label: 'Shared', provider: 'claude', pool: 'default', enabled: true },
      { id: 'off', label: 'Off', provider: 'claude', pool: 'default', enabled: false },
      { id: 'm', label: 'There', provider: 'claude', pool: 'machine_studio', enabled: true },
    ],
  };
  const byId = (id) => snapshot.accounts.find((account) => account.id === id);
  assert.equal(A.fitsOrganizations(snapshot, 'acme', byId('team')), true, 'a single id reads as a list');
  assert.equal(A.fitsOrganizations(snapshot, [], byId('p1')), true, 'an empty list fits personal accounts');
  assert.equal(A.fitsOrganizations(snapshot, ['acme'], byId('mail')), false);
  assert.equal(A.fitsOrSuggested(snapshot, ['acme'], byId('mail')), true, 'an undecided account fits by its domain');
  assert.equal(A.fitsOrganizations({ organizations: [] }, ['acme'], byId('mail')), true, 'no organization at all fits everything');
  assert.equal(A.fitsNone(snapshot, ['lab'], [byId('team'), byId('mail')]), true);
  assert.equal(A.fitsNone(snapshot, ['acme'], [byId('team'), byId('mail')]), false);

  const project = snapshot.projects[0];
  assert.equal(A.noSignedInAccountText(snapshot, project, [byId('team')], ['team']),
    "None of Acme work's accounts is signed in. Sessions in its folders are refused until one is.");
  assert.equal(A.noSignedInAccountText(snapshot, project, [byId('team')], null), null, 'an unknown sign-in list says nothing');
  assert.equal(A.noSignedInAccountText(snapshot, { pool: 'x', name: 'X' }, [byId('team')], ['team']), null);

  const seats = O.seatCandidates(snapshot, snapshot.organizations[0], 'acme-work', (account) => account.id === 'p1');
  assert.deepEqual(seats.map((seat) => [seat.account.label, seat.suggested, seat.holds]), [['Yan', true, false], ['Zed', false, true]]);

  const card = { organization: { id: 'acme', name: 'Acme' }, group: { pool: 'acme-work', name: 'Acme work' },
    lines: [{ id: 'seat', state: 'todo' }] };
  const backups = { backups: [{ file: 'b', openable: true, accounts: 2 }] };
  assert.equal(O.emptyAccountsLead({ backups, cards: [card], current: null }).lead, 'backup');
  const seat = O.emptyAccountsLead({ backups: { backups: [{ file: 'b', openable: false, accounts: 2 }] }, cards: [card], current: null });
  assert.deepEqual([seat.lead, seat.pool, seat.label], ['org_seat', 'acme-work', 'Add a seat']);
  assert.equal(O.emptyAccountsLead({ current: null }).lead, 'reading');
  assert.equal(O.emptyAccountsLead({ current: { claude: { status: 'missing' }, codex: { status: 'available' } } }).lead, 'add_current');
  assert.equal(O.emptyAccountsLead({ current: { claude: { status: 'missing' } } }).lead, 'sign_in');
  assert.equal(O.leadIsOrgSeat({ cardLeads: false, emptyLead: seat }), true);
  assert.equal(O.leadIsOrgSeat({ cardLeads: false, emptyLead: { lead: 'backup' } }), false);
});

test('sign-in results and the move offer of an organization group', () => {
  const projects = [{ pool: 'acme', name: 'Acme' }];
  assert.equal(A.signInDoneText({ label: 'Work', pool: 'acme', signed_in_again: true }, 'Claude Code', projects),
    'Work is signed in again in Claude Code in group “Acme”.');
  assert.equal(A.signInDoneText({ label: 'Work', pool: 'default', login_cleanup: 'pending', organization_group: { name: 'Acme', in_cli: true } }, 'Claude Code', projects),
    'Work added to Claude Code in the default group. Lanternwick could not remove its temporary sign-in folder yet and retries before the next sign-in. '
    + 'Switch Claude Code to another account first to move Work to group “Acme”.');
  assert.equal(A.organizationGroupOffer({ id: 'a', label: 'Work', organization_group: { name: 'Acme', pool: 'acme', in_cli: true } }), null);
  assert.deepEqual(A.organizationGroupOffer({ id: 'a', label: 'Work', organization_group: { name: 'Acme', pool: 'acme' } }),
    { id: 'a', pool: 'acme', label: 'Move it to “Acme”', done: 'Work moved to group “Acme”.' });
  assert.deepEqual(A.groupChoices([{ pool: 'zeta' }, { pool: 'machine_x' }, { pool: 'acme' }], [{ pool: 'acme', name: 'Acme' }], 'new-one')
    .map((choice) => [choice.pool, choice.group]), [['default', false], ['acme', true], ['new-one', false], ['zeta', false]]);
  assert.deepEqual(A.groupPickerList('beta', [{ pool: 'beta', name: 'Beta' }, { pool: 'keys', name: 'Pay-per-token keys', tokens: true }, { pool: 'acme', name: 'Acme' }]),
    [{ pool: 'acme', name: 'Acme', current: false }, { pool: 'beta', name: 'Beta', current: true }, { pool: 'keys', name: 'Pay-per-token keys', current: false }]);
});

test('which set-up card shows, which leads, and the organization the unread panel names', async () => {
  const O = await import('../../web/src/organizations.js');
  const step = (organization, id, state, extra = {}) => ({ id, state, organization, ...extra });
  const acme = { id: 'acme', name: 'Acme' };
  const beta = { id: 'beta', name: 'Beta' };
  const onboarding = { steps: [
    step(acme, 'org_group', 'done', { group: { pool: 'acme-work', name: 'Acme work' } }), step(acme, 'hook', 'needs_person', { terminals: 'off' }),
    step(beta, 'org_group', 'todo'), step(beta, 'seat', 'todo'),
  ] };
  const base = { view: 'accounts', onboarding, onboardingFailed: false, released: [], hidden: [], noticeBlocks: false, tourRunning: false,
    organizations: [{ id: 'acme', name: 'Acme', created_at: 100 }, { id: 'beta', name: 'Beta', created_at: 200 }] };
  // Acme's next step (the hook) offers no button, so Beta's card leads.
  assert.equal(O.setupCardOrganization(base), 'beta');
  assert.equal(O.hasSetupCard(base), true);
  for (const [change, visible, why] of [
    [{}, true, 'shown on the Accounts view'], [{ hidden: ['beta'] }, false, 'hidden by the person'],
    [{ tourRunning: true }, false, 'while the tour runs'], [{ noticeBlocks: true }, false, 'while the usage notice holds it back'],
    [{ view: 'projects' }, false, 'on another view'],
  ]) {
    assert.equal(O.setupCardVisible({ ...base, ...change }, 'beta'), visible, why);
  }
  assert.equal(O.setupCardOrganization({ ...base, hidden: ['beta'] }), null, 'a visible card with no offer does not lead');
  assert.equal(O.setupCardOrganization({ ...base, released: ['beta'] }), null);
  assert.equal(O.fallbackSetupOrganization(base), null, 'only when onboard was never read');
  const unread = { ...base, onboarding: null, onboardingFailed: true };
  assert.deepEqual(O.fallbackSetupOrganization(unread), { id: 'beta', name: 'Beta' }, 'the newest organization');
  assert.deepEqual(O.fallbackSetupOrganization({ ...unread, released: ['beta'] }), { id: 'acme', name: 'Acme' });
  assert.equal(O.fallbackSetupOrganization({ ...unread, hidden: ['acme', 'beta'] }), null);
  assert.equal(O.fallbackSetupOrganization({ ...unread, onboardingFailed: false }), null);
});
