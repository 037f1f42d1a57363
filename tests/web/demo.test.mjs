// The browser demo's adapter against its synthetic store: every bridge method has an answer, and the
// rules that keep the demo's store consistent (group ids, refusals, forced selections, one-time
// closes, ceilings, the empty demo) hold as the views rely on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDemoAdapter, groupIdFor } from '../../web/src/demo.js';
import { makeCommandBridge, replaceBridge } from '../../web/src/bridge.js';
import { ceilingLine } from '../../web/src/ceilings.js';
import { feedView } from '../../web/src/feed.js';

const demo = (query = '?demo=1') => createDemoAdapter({ query, delay: 0 });
const message = async (promise) => promise.then(() => null, (failure) => failure.message);

test('every method of the command bridge is answered by the adapter, never as an unknown command', async () => {
  const adapter = demo();
  const names = Object.keys(makeCommandBridge(() => null));
  assert.deepEqual(Object.keys(adapter).sort(), names.sort());
  for (const name of names) {
    const failure = await message(adapter[name]({}));
    assert.doesNotMatch(failure || '', /not found$|unknown command/i, name);
  }
  assert.throws(() => replaceBridge({ snapshot: () => null }), /lacks/);
});

test('a new group gets its id from its name, and saving refuses what the store cannot hold', async () => {
  const taken = new Set(['alpha-web']);
  for (const [name, id] of [['Default', 'default-2'], ['!!!', 'project'], ['Alpha Web', 'alpha-web-2'],
    ['Client: Northwind & Contoso Holdings', 'client-northwind-contoso'],
    // The cut comes last, as the service makes ids: a hyphen in the 24th place stays.
    ['Client Northwind Contos Holdings', 'client-northwind-contos-']]) {
    assert.equal(groupIdFor(name, taken), id, name);
  }
  const adapter = demo();
  const save = (name, folders) => adapter.saveProject({ pool: null, name, folders, accountIds: [] });
  assert.deepEqual(await save('Default', [' /srv/new ', '/srv/new']), { pool: 'default-2' });
  const stored = (await adapter.snapshot()).projects.find((project) => project.pool === 'default-2');
  assert.deepEqual(stored.folders, ['/srv/new']);
  assert.equal(await message(save('  ', ['/srv/x'])), 'Name the project.');
  assert.equal(await message(save('Rel', ['srv/x'])), 'Choose absolute project folders.');
  assert.equal(await message(save('Inside', ['/srv/projects/alpha-web/src'])),
    'A folder sits inside a folder of another group. Add the repository itself to that group instead.');
  assert.equal(await message(adapter.saveProject({ pool: null, name: 'Mine', folders: ['/srv/m'], accountIds: ['demo-claude-work'] })),
    'This account is signed in to the ordinary Claude Code or Codex, which every folder uses. Switch the CLI to another account first, then add this one to the project.');
  // A pool is taken only by accounts that stay in it: moving every account of "personal" frees its name.
  const everyone = ['demo-claude-personal', 'demo-codex-lab', 'demo-claude-summit', 'demo-claude-meadow'];
  assert.deepEqual(await adapter.saveProject({ pool: null, name: 'Personal', folders: ['/srv/p'], accountIds: everyone.slice(1) }), { pool: 'personal-2' });
  assert.deepEqual(await demo().saveProject({ pool: null, name: 'Personal', folders: ['/srv/p'], accountIds: everyone }), { pool: 'personal' });
});

test('board starts wait on a used-up limit with no board share until the limit admits them', async () => {
  const adapter = demo('?demo=1&board-waiting=1');
  const refused = async () => (await adapter.attention()).items.find((item) => item.reason === 'dispatch_refused');
  assert.deepEqual([(await refused()).cap, (await refused()).board_share, (await refused()).count], [2, 0, 3]);
  assert.deepEqual([(await adapter.capacity()).cap, (await adapter.capacity()).board_share], [2, 0]);
  assert.ok(await refused());
  await adapter.capacity({ cap: 3 });
  assert.equal(await refused(), undefined);
});

test('selecting an account given to an agent fails until forced, and forcing is recorded as an override', async () => {
  const adapter = demo('?demo=1&fleet=1');
  const harbor = (await adapter.snapshot()).accounts.find((account) => account.id === 'demo-claude-harbor');
  assert.equal(await message(adapter.select(harbor)),
    'This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway.');
  await adapter.select(harbor, true);
  const snapshot = await adapter.snapshot();
  assert.equal(snapshot.routes['claude:work'], 'demo-claude-harbor');
  assert.deepEqual(snapshot.events.at(-1).detail, 'override');
  const archive = snapshot.accounts.find((account) => account.id === 'demo-claude-archive');
  assert.equal(await message(adapter.select(archive, true)), 'This account is disabled. Enable it before continuing.');
});

test('probing North team clears its attention item, and the duplicate session closes once', async () => {
  const adapter = demo();
  const reasons = async () => (await adapter.attention()).items.map((item) => item.reason);
  assert.deepEqual(await reasons(), ['session_duplicate', 'sign_in', 'usage_failing']);
  await adapter.probe('demo-claude-north');
  assert.equal((await adapter.snapshot()).accounts.find((account) => account.id === 'demo-claude-north').usage.used_percent, 42);
  assert.deepEqual(await reasons(), ['session_duplicate', 'sign_in']);
  assert.deepEqual(await adapter.sessionCloseCopy('s-demo-dup'), { closed: 4188, kept: 4101 });
  assert.equal(await message(adapter.sessionCloseCopy('s-demo-dup')), 'That session no longer runs in two processes. Refresh to see it now.');
  assert.deepEqual(await reasons(), ['sign_in']);
});

test('ceilings keep to $0.01 to $1,000, need a key of the group, and an answered question is gone', async () => {
  const adapter = demo('?demo=1&ceilings=reached');
  assert.equal(await message(adapter.setCeiling({ kind: 'machine' }, 1000.01)), 'Enter an amount from $0.01 to $1,000.');
  assert.equal(await message(adapter.setCeiling({ kind: 'project', pool: 'tools' }, 5)), 'Give this group its own key under API keys first.');
  const { questions } = await adapter.ceilings();
  const machine = questions.find((question) => question.scope.kind === 'machine');
  assert.equal(machine.double_usd, 20);
  await adapter.answerCeiling(machine.id, 'double');
  const after = await adapter.ceilings();
  assert.equal(after.ceilings.find((entry) => entry.scope.kind === 'machine').doubled_from, 10, 'dollars, as the native side answers');
  assert.equal(ceilingLine(after.ceilings.find((entry) => entry.scope.kind === 'machine')), 'Daily ceiling: $20.00, doubled from $10.00');
  assert.equal(after.ceilings.find((entry) => entry.scope.kind === 'machine').usd, 20);
  assert.equal(await message(adapter.answerCeiling(machine.id, 'keep')),
    'No open question with that id: it was answered, or its ceiling changed or was removed.');
  await adapter.setCeiling({ kind: 'machine' }, 1000);
  assert.equal((await adapter.ceilings()).ceilings.find((entry) => entry.scope.kind === 'machine').cents, 100000);
  assert.equal(await message(demo('?demo=1&ceilings=failed').ceilings()), 'Spending ceilings (spend.json) could not be read, so no paid agent is handed work until they are. Delete spend.json, then restore a backup to get the ceilings back, or leave it deleted to start over with no ceilings.');
});

test('the empty demo holds nothing but the sign-in of Claude Code and a pending usage notice', async () => {
  const adapter = demo('?demo=1&empty=1');
  const snapshot = await adapter.snapshot();
  assert.deepEqual([snapshot.accounts, snapshot.projects, snapshot.rules, snapshot.events], [[], [], [], []]);
  const current = await adapter.currentAccounts();
  assert.equal(current.claude.status, 'available');
  assert.equal(current.claude.account_id, null);
  assert.equal((await adapter.analytics()).notice_pending, true);
  assert.equal((await demo('?demo=1&empty=1&usage=off').analytics()).notice_pending, false);
  assert.deepEqual((await adapter.backups()).backups, []);
  assert.equal((await demo('?demo=1&empty=1&backup=1').backups()).backups.length, 1);
});

test('answers are copies, and events page with next_before', async () => {
  const adapter = demo();
  const first = await adapter.snapshot();
  first.accounts.length = 0;
  assert.equal((await adapter.snapshot()).accounts.length, 13);
  for (const label of ['One', 'Two', 'Three']) await adapter.update('demo-claude-south', label, true);
  const page = await adapter.events({ limit: 2 });
  assert.equal(page.events.length, 2);
  assert.equal(page.next_before, page.events[1].at);
  assert.deepEqual((await adapter.events({ kind: 'switches' })).events, []);
  assert.equal(await demo('?demo=1&events=missing').events(), null);
});

test('switches of the address pick the prepared situations', async () => {
  const long = demo('?demo=1&long=1');
  assert.equal((await long.snapshot()).projects.filter((project) => !project.tokens).length, 12);
  const first = await long.events({});
  assert.equal(first.events.length, 200);
  assert.equal((await long.events({ before: first.next_before })).events.length, 100);
  assert.match(await message(demo('?demo=1&chains=failed').chains()), /could not read this/);
  const stale = demo('?demo=1&chains=stale');
  assert.equal((await stale.chains()).chains.length, 3);
  assert.notEqual(await message(stale.chains()), null);
  assert.deepEqual((await demo('?demo=1&chains=none').chains()).chains, []);
  assert.equal((await demo('?demo=1&chains=skipped').chains()).last_handover.outcome, 'every_step_refused');
  assert.equal(await message(demo('?demo=1&remote=failed').remoteStatus('studio')), 'The other machine did not answer over ssh.');
  assert.equal(await message(demo('?demo=1&shell=dev').setShellHook(false)), 'Only the installed app changes terminal settings.');
  const tokens = demo('?demo=1&tokens=reached');
  const group = (await tokens.snapshot()).projects.find((project) => project.tokens);
  assert.deepEqual([group.off, group.folders], [false, ['/srv/projects/sound-engine']]);
  assert.equal((await tokens.ceilings()).ceilings.find((entry) => entry.tokens).reached, true);
  const plain = demo();
  await plain.setCeiling({ kind: 'project', pool: 'tokens' }, null);
  assert.equal(await message(plain.projectSwitch('tokens', true)),
    'Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the ceiling is what stops them.');
  await plain.setCeiling({ kind: 'project', pool: 'tokens' }, 5);
  await plain.projectSwitch('tokens', true);
  assert.equal((await plain.snapshot()).projects.find((project) => project.tokens).off, false);
});

test('organization set-ups name the steps a person still has to take', async () => {
  const ended = demo('?demo=1&org=ended');
  const snapshot = await ended.snapshot();
  assert.deepEqual(snapshot.organizations.map((organization) => organization.name), ['Northwind', 'Contoso']);
  const monitor = await ended.monitorStatus();
  assert.ok(['demo-northwind-ana', 'demo-northwind-ben'].every((id) => monitor.sign_in_required.includes(id)));
  const seat = (await ended.onboard()).steps.find((step) => step.id === 'seat' && step.organization && step.organization.id === 'northwind');
  assert.deepEqual([seat.state, seat.ended], ['needs_person', 2]);
  const here = await demo('?demo=1&org=setup&seat=here').onboard();
  assert.equal(here.complete, true);
  assert.deepEqual(here.steps.map((step) => step.id),
    ['owner', 'accounts', 'project', 'mcp', 'proving_call', 'organization', 'org_group', 'seat', 'hook', 'launch']);
  assert.deepEqual((await demo().onboard()).steps.map((step) => step.id), ['owner', 'accounts', 'project', 'mcp', 'proving_call']);
  const away = await demo('?demo=1&org=setup&seat=away&group=none').onboard();
  assert.deepEqual(away.steps.filter((step) => step.organization && step.organization.id === 'northwind').map((step) => step.state),
    ['needs_person', 'optional', 'optional', 'optional']);
  assert.equal(away.complete, false);
});

test('a sign-in of an organization\'s account outside its one group offers that group', async () => {
  const adapter = demo('?demo=1&org=setup&seat=here');
  const { login_id: id } = await adapter.beginLogin({ provider: 'claude', label: 'Northwind · Ana', pool: 'default' });
  const again = await adapter.finishLogin(id);
  assert.deepEqual([again.id, again.signed_in_again, again.organization_group],
    ['demo-northwind-ana', true, { pool: 'northwind-web', name: 'Northwind web', in_cli: false }]);
  const fresh = await adapter.beginLogin({ provider: 'codex', label: 'Fresh', pool: 'default' });
  const answer = await adapter.finishLogin(fresh.login_id);
  assert.equal(answer.login_cleanup, 'pending');
  assert.equal(answer.organization_group, undefined, 'a synthetic identity belongs to no organization');
  assert.equal(await message(adapter.finishLogin(fresh.login_id)), 'Sign-in not found. Start again.');
  // Once shared into the organization's group from a group of its own, the account serves it: no offer.
  await adapter.saveProject({ pool: null, name: 'Lab', folders: ['/srv/lab'], accountIds: ['demo-northwind-ana'] });
  await adapter.saveProject({ pool: 'northwind-web', name: 'Northwind web', folders: ['/srv/clients/northwind-web'], accountIds: ['demo-northwind-ana'] });
  const shared = await adapter.beginLogin({ provider: 'claude', label: 'Northwind · Ana', pool: 'lab' });
  const served = await adapter.finishLogin(shared.login_id);
  assert.deepEqual([served.id, served.organization_group], ['demo-northwind-ana', undefined]);
});

test('organizations in the demo: a saved group takes its organizations, a move outside them warns, an assignment moves the team', async () => {
  const adapter = demo('?demo=1&org=setup&seat=here&second=1');
  const ownership = async (id) => (await adapter.snapshot()).memberships[id];
  assert.deepEqual(await adapter.saveProject({ pool: null, name: 'Fabrikam app', folders: ['/srv/fab'], accountIds: ['demo-claude-north'],
    organizations: ['fabrikam'] }), { pool: 'fabrikam-app' });
  const saved = (await adapter.snapshot()).projects.find((project) => project.pool === 'fabrikam-app');
  assert.equal(saved.organization, 'fabrikam');
  assert.equal(await ownership('demo-claude-north'), 'fabrikam', 'an account added to the group works for its organization');
  assert.equal(await message(adapter.saveProject({ pool: null, name: 'Nobody', folders: ['/srv/no'], accountIds: [], organizations: ['nope'] })),
    'Organization not found.');

  const moved = await adapter.moveAccount('demo-northwind-ana', 'fabrikam-app');
  assert.deepEqual(moved.warnings.map((warning) => [warning.code, warning.group, warning.personal, warning.group_personal]),
    [['outside_organization', 'Fabrikam app', false, false]]);
  const claimed = await adapter.organizationAssign('demo-northwind-ana', 'fabrikam', null, { team: true });
  assert.deepEqual(claimed, { outside: [], team: 'claimed', teammates: 1 });
  const organizations = (await adapter.snapshot()).organizations;
  assert.deepEqual(organizations.map((organization) => organization.provider_organizations.includes('claude:synthetic-northwind')), [false, true]);
  const personal = await adapter.organizationAssign('demo-northwind-ana', null, ['personal', 'northwind']);
  assert.deepEqual(personal.outside, [{ pool: 'fabrikam-app', name: 'Fabrikam app' }]);
  assert.deepEqual([await ownership('demo-northwind-ana'), (await adapter.snapshot()).also_organizations['demo-northwind-ana']],
    ['personal', ['northwind']]);

  // A group saved without an account it shared no longer shares it.
  const northwind = { pool: 'northwind-web', name: 'Northwind web', folders: ['/srv/clients/northwind-web'] };
  await adapter.saveProject({ ...northwind, accountIds: ['demo-claude-north'] });
  const shared = async () => (await adapter.snapshot()).projects.find((project) => project.pool === 'northwind-web').shared_accounts;
  assert.deepEqual(await shared(), ['demo-claude-north']);
  await adapter.saveProject({ ...northwind, accountIds: [] });
  assert.equal(await shared(), undefined);
});

test('the demo files events of no kind under "other", refuses a board share without a limit, and pins a shared account', async () => {
  const adapter = demo();
  await adapter.update('demo-claude-south', 'South', true);
  assert.deepEqual((await adapter.events({ kind: 'other' })).events.map((event) => event.action), ['account_updated', 'usage']);
  assert.equal(await message(adapter.capacity({ board: 2 })),
    "Give the board's share as a whole number from 0 to the session limit, with a limit set.");
  assert.equal((await adapter.capacity({ cap: 4, board: 2 })).board_share, 2);
  await adapter.saveProject({ pool: 'alpha-web', name: 'Alpha Web', folders: ['/srv/projects/alpha-web'], accountIds: [] });
  await adapter.saveProject({ pool: null, name: 'Lab', folders: ['/srv/lab'], accountIds: ['demo-claude-north'] });
  await adapter.saveProject({ pool: 'alpha-web', name: 'Alpha Web', folders: ['/srv/projects/alpha-web'], accountIds: ['demo-claude-north'] });
  await adapter.setChain({ kind: 'project', pool: 'alpha-web' }, [{ agent: 'claude-code', account_id: 'demo-claude-north' }]);
  assert.equal(await message(adapter.setChain({ kind: 'project', pool: 'alpha-web' }, [{ agent: 'claude-code', account_id: 'demo-claude-summit' }])),
    "This account does not serve this group. Pin one of the group's own accounts, or leave the step on any account with room.");
});

test("the demo's agents carry the catalogue's maker, install command and link", async () => {
  const { agents } = await demo().agentsOverview();
  const pick = (id) => agents.find((agent) => agent.id === id);
  assert.deepEqual([pick('crush').maker, pick('crush').install, pick('crush').url],
    ['Charm', 'brew install charmbracelet/tap/crush', 'https://github.com/charmbracelet/crush']);
  assert.ok(agents.every((agent) => /^https:\/\//.test(agent.url)), 'every agent has a link');
});

test('the demo feed answers as the page reads it: on once a group is fed, its ready count and look-ahead, no moves yet', async () => {
  const adapter = demo();
  const off = await adapter.feed({});
  assert.deepEqual([off.on, off.ready, off.lookahead_minutes, off.pass_minutes, off.recent], [false, 2, 30, 15, []]);
  const fed = await adapter.feed({ pool: 'alpha-web', on: true });
  const shown = feedView(fed, '');
  assert.equal(shown.state, 'on');
  assert.equal(shown.line, '1 group is fed from the default group.');
  assert.match(shown.rule, /^A fed group keeps 2 ready accounts: .* within 30 minutes,/);
  const later = await adapter.feed({ ready: 3, lookahead_minutes: 45 });
  assert.deepEqual([later.ready, later.lookahead_minutes, later.fed.map((entry) => entry.pool)], [3, 45, ['alpha-web']]);
  assert.equal((await adapter.feed({ pool: 'alpha-web', on: false })).on, false);
});
