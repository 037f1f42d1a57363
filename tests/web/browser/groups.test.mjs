// The Classes view against a canned store that the changes write to: creating, switching off and
// deleting groups, the repository lists, the foldless groups, and the folder rules with their dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, emitEvent, assertLooks } from './harness.mjs';
import { nativeSide, threeAccounts, NOW } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

// A store the canned commands change, so the page's re-read shows what the change did.
function groupsSide(store, overrides = {}) {
  return nativeSide({
    snapshot: () => structuredClone(store),
    project_roots: () => ({}),
    machines: () => ({ machines: [] }),
    save_project: (args) => {
      const pool = args.pool || args.name.toLowerCase().replace(/[^a-z0-9]+/g, '_');
      store.projects = store.projects.filter((project) => project.pool !== pool).concat([{ pool, name: args.name, folders: args.folders }]);
      for (const account of store.accounts) if (args.accountIds.includes(account.id)) account.pool = pool;
      return { pool };
    },
    project_switch: ({ pool, on }) => { store.projects.find((project) => project.pool === pool).off = !on; return {}; },
    move_account: ({ id, pool }) => { store.accounts.find((account) => account.id === id).pool = pool; return {}; },
    remove_project: ({ pool }) => { store.projects = store.projects.filter((project) => project.pool !== pool); return {}; },
    set_project_rule: (args) => {
      const rule = store.rules.find((entry) => entry.path === args.path);
      Object.assign(rule || store.rules[store.rules.push({ path: args.path, provider: 'claude' }) - 1],
        { account_id: args.accountId, target: args.target, enabled: args.enabled, expires_at: args.expiresAt });
      return {};
    },
    remove_project_rule: ({ path }) => { store.rules = store.rules.filter((rule) => rule.path !== path); return {}; },
    ...overrides,
  });
}

async function openGroups(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.getByRole('heading', { name: 'Classes', level: 1 }).waitFor();
}

test('a new group takes its name, the folders chosen in the picker and the checked account', async () => {
  const store = { ...threeAccounts(), rules: [] };
  // An account that lives on another machine is in no group here, so the editor does not offer it.
  store.machines = [{ name: 'studio', pool: 'machine_studio', created_at: 5 }];
  store.accounts.push({ id: 'm1', provider: 'codex', pool: 'machine_studio', kind: 'oauth', label: 'Studio Codex', enabled: true, created_at: 13 });
  const picks = [['/src/alpha', '/src/alpha-web']];
  const { page, calls, context } = await openInShell(browser, server, groupsSide(store, { pick_folders: () => picks.shift() || [] }));
  await openGroups(page);
  await page.getByRole('button', { name: '+ New group' }).click();
  const dialog = page.getByRole('dialog', { name: 'New group' });
  await dialog.getByLabel('Group name').fill('Client Alpha');
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await dialog.getByText('Choose a folder.').waitFor();
  assert.equal(argsOf(calls, 'save_project').length, 0);
  await dialog.getByRole('button', { name: 'Add folders…' }).click();
  await dialog.getByText('alpha-web').waitFor();
  assert.equal(await dialog.getByLabel('Research Claude · Claude Code · in Research, also serves this group').count(), 1,
    'an account of another group says it serves the new one too');
  await dialog.getByLabel('Codex main · Codex CLI').check();
  assert.equal(await dialog.getByText('Studio Codex').count(), 0, 'an account on another machine is not offered');
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await page.locator('.notice', { hasText: 'Group “Client Alpha” created. Launch its accounts from its folders.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'save_project'), [{
    pool: null, name: 'Client Alpha', folders: ['/src/alpha', '/src/alpha-web'], accountIds: ['x1'],
    baseFolders: null, organization: null, organizations: null,
  }]);
  const card = page.locator('[data-fold="group-client_alpha"]');
  await card.getByText('1 account · 0 with room · 2 repositories').waitFor();
  await context.close();
});

test('turning a group off and deleting it go through their confirmations', async () => {
  const store = { ...threeAccounts(), rules: [] };
  const { page, calls, context } = await openInShell(browser, server, groupsSide(store));
  await openGroups(page);
  await page.getByRole('button', { name: 'Actions for Research' }).click();
  await page.getByRole('menuitem', { name: 'Turn off…' }).click();
  const turnOff = page.getByRole('dialog', { name: 'Turn off Research?' });
  assert.equal(await turnOff.evaluate((dialog) => dialog.contains(document.activeElement) && document.activeElement.textContent), 'Cancel');
  await turnOff.getByRole('button', { name: 'Turn off' }).click();
  await page.locator('.notice', { hasText: 'Research is off.' }).waitFor();
  await page.getByText('Switched off', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Actions for Research' }).click();
  await page.getByRole('menuitem', { name: 'Turn on' }).waitFor();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete group?' });
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(argsOf(calls, 'remove_project').length, 0);
  await page.getByRole('button', { name: 'Actions for Research' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.getByRole('dialog', { name: 'Delete group?' }).getByRole('button', { name: 'Delete group' }).click();
  await page.locator('.notice', { hasText: 'Group “Research” deleted. Its accounts stay saved and are no longer reserved for it.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'project_switch'), [{ pool: 'research', on: false }]);
  assert.deepEqual(argsOf(calls, 'remove_project'), [{ pool: 'research' }]);
  // The research account now has a pool with no group: it shows as a foldless group to move back.
  await page.getByText('One group holds accounts but has no folders, so no session uses them:').waitFor();
  await page.getByRole('button', { name: 'Move to the default group' }).click();
  await page.locator('.notice', { hasText: 'The account is in the default group now.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'move_account'), [{ id: 'c2', pool: 'default' }]);
  await context.close();
});

test('the pay-per-token group holding a key offers no Delete, and a group lists six repositories until expanded', async () => {
  const store = threeAccounts();
  store.accounts.push({ id: 'k1', provider: 'claude', pool: 'keys', kind: 'api_key', label: 'Key A', enabled: true, created_at: 13 });
  const folders = ['/w/one', '/w/two', '/w/three', '/w/four', '/w/five', '/w/six', '/w/seven', '/w/one-wt'];
  store.projects = [{ pool: 'keys', name: 'Pay-per-token keys', tokens: true, folders: [] }, { pool: 'research', name: 'Research', folders }];
  store.rules = [];
  const roots = { research: [{ folder: '/w/one', branch: 'main', derived: [{ folder: '/w/one-wt', kind: 'worktree', branch: 'fix' }] }] };
  const { page, context } = await openInShell(browser, server, groupsSide(store, { project_roots: () => roots }));
  await openGroups(page);
  await page.getByRole('button', { name: 'Actions for Pay-per-token keys' }).click();
  const entries = await page.getByRole('menuitem').allInnerTexts();
  assert.deepEqual(entries, ['Edit', 'Add folder…', 'Daily ceiling…', 'Turn off…']);
  await page.keyboard.press('Escape');
  await page.locator('[data-fold="group-research"] .fold-toggle').click();
  const card = page.locator('[data-fold="group-research"]');
  await card.getByText('worktree · fix').waitFor();
  const toggle = card.locator('.fold-toggle');
  await toggle.locator('.group-hint-name').hover();
  assert.equal(await card.locator('.group-tip').innerText(), ['7 repositories', 'five', 'four', 'one', 'seven', 'six', 'three', 'two'].join('\n'),
    'pointing at the title shows its repositories');
  assert.equal(await toggle.getAttribute('aria-describedby'), await card.locator('.group-tip').getAttribute('id'), 'and the toggle reads them out');
  assert.equal(await card.locator('.group-hint').getAttribute('tabindex'), null, 'the toggle keeps the focus');
  assert.equal(await card.locator('.repository').count(), 6);
  await card.getByRole('button', { name: 'Show all repositories (7)' }).click();
  assert.equal(await card.locator('.repository').count(), 7);
  await card.getByRole('button', { name: 'Show fewer repositories' }).waitFor();
  await context.close();
});

test('a folder picker that fails shows its own error notice, without the button of the notice before it', async () => {
  for (const dismissFirst of [false, true]) {
    const store = threeAccounts();
    store.projects = [{ pool: 'keys', name: 'Pay-per-token keys', tokens: true, folders: [] }];
    store.rules = [];
    let pending = null;
    const listeners = new Map();
    const { page, context } = await openInShell(browser, server, nativeSide({
      snapshot: () => structuredClone(store), project_roots: () => ({}), machines: () => ({ machines: [] }),
      shell_hook_notice: () => pending, acknowledge_shell_hook_notice: () => { pending = null; return null; },
      pick_folders: () => { throw new Error('the folder picker is unavailable'); },
    }, listeners));
    await openGroups(page);
    pending = { organization: 'Acme', group: 'Acme work' };
    await emitEvent(page, listeners, 'shell-hook');
    const hookNotice = page.locator('.notice', { hasText: "Terminals now work in Acme's context" });
    await hookNotice.getByRole('button', { name: 'Open Settings' }).waitFor();
    if (dismissFirst) {
      await hookNotice.getByRole('button', { name: 'Dismiss' }).click();
      await hookNotice.waitFor({ state: 'detached' });
    }
    await page.getByRole('button', { name: 'Add folder…' }).click();
    const error = page.locator('.notice.error');
    await error.waitFor();
    assert.equal(await error.getByRole('button', { name: 'Open Settings' }).count(), 0, `dismissed first: ${dismissFirst}`);
    await page.waitForFunction((text) => document.getElementById('announcements').textContent === text, await error.locator('span').innerText());
    await context.close();
  }
});

test('folder rules pause, remove and keep their folder when edited; a Codex account takes no login target', async () => {
  const store = threeAccounts();
  store.rules = [
    { path: '/src/client', provider: 'claude', account_id: 'c1', target: 'managed', enabled: true, created_at: NOW - 60, expires_at: NOW + 3600 },
    { path: '/src/old', provider: 'codex', account_id: 'gone', target: 'managed', enabled: true, created_at: NOW - 60, expires_at: null },
  ];
  const { page, calls, context } = await openInShell(browser, server, groupsSide(store));
  await openGroups(page);
  await page.getByRole('button', { name: /Folder rules/ }).click();
  await page.getByText('Codex CLI · account missing · Managed sessions').waitFor();
  const client = page.getByRole('listitem', { name: 'client · Active' });
  await client.getByRole('button', { name: 'Pause' }).click();
  await page.locator('.notice', { hasText: 'Rule paused. Selection and automatic switching are unchanged.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_project_rule'), [{ path: '/src/client', accountId: 'c1', target: 'managed', enabled: false, expiresAt: NOW + 3600 }]);

  await page.getByRole('listitem', { name: 'client · Paused' }).getByRole('button', { name: 'Resume…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit folder rule' });
  assert.equal(await dialog.getByRole('button', { name: 'Change…' }).isHidden(), true);
  await dialog.getByLabel('Applies to').selectOption('claude_cli');
  await dialog.getByLabel('Account').selectOption('x1');
  assert.equal(await dialog.getByLabel('Applies to').inputValue(), 'managed');
  await dialog.getByLabel('Keep the rule').selectOption('24');
  const before = Math.floor(Date.now() / 1000);
  await dialog.getByRole('button', { name: 'Save rule' }).click();
  await page.locator('.notice', { hasText: 'Rule saved and active.' }).waitFor();
  const saved = argsOf(calls, 'set_project_rule')[1];
  assert.deepEqual({ ...saved, expiresAt: null }, { path: '/src/client', accountId: 'x1', target: 'managed', enabled: true, expiresAt: null });
  assert.ok(saved.expiresAt >= before + 24 * 3600 && saved.expiresAt <= Math.floor(Date.now() / 1000) + 24 * 3600);

  await page.getByRole('listitem', { name: 'old · Active' }).getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('dialog', { name: 'Remove rule?' }).getByRole('button', { name: 'Remove rule' }).click();
  await page.locator('.notice', { hasText: 'Rule removed.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'remove_project_rule'), [{ path: '/src/old', provider: 'codex' }]);
  await context.close();
});

test('"Review rules" on the Accounts strip opens Classes with the folder rules unfolded and focused', async () => {
  const store = threeAccounts();
  store.rules = [{ path: '/src/client', provider: 'claude', account_id: 'c1', target: 'managed', enabled: true, created_at: NOW - 60, expires_at: null }];
  const { page, context } = await openInShell(browser, server, groupsSide(store));
  await page.locator('.account-row').first().waitFor();
  await page.locator('.rules-strip').getByRole('button', { name: 'Review rules' }).click();
  await page.getByRole('heading', { name: 'Classes', level: 1 }).waitFor();
  await page.getByRole('listitem', { name: 'client · Active' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'fold-folder-rules');
  await context.close();
});

test('Classes shows the open question about the pay-per-token group ceiling only, and answers it', async () => {
  const store = { ...threeAccounts(), rules: [] };
  store.projects.push({ pool: 'tokens', name: 'Pay-per-token keys', tokens: true, folders: ['/src/paid'] });
  let questions = [
    { id: 'q1', scope: { kind: 'project', pool: 'tokens' }, usd: 5, double_usd: 10, reached_at: NOW - 60 },
    { id: 'q2', scope: { kind: 'project', pool: 'research' }, usd: 40, double_usd: 80, reached_at: NOW - 60 },
  ];
  const { page, calls, context } = await openInShell(browser, server, groupsSide(store, {
    ceilings: () => ({ ceilings: [], questions }),
    answer_ceiling: ({ id }) => { questions = questions.filter((question) => question.id !== id); return {}; },
  }));
  await openGroups(page);
  const cards = page.locator('.ceiling-question');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 1, 'a question about an ordinary group stays under API keys');
  await cards.getByRole('button', { name: 'Double to $10.00' }).click();
  await cards.first().waitFor({ state: 'detached' });
  assert.deepEqual(argsOf(calls, 'answer_ceiling'), [{ id: 'q1', answer: 'double' }]);
  await context.close();
});

test('a group card names its fallback and key once they are read; the chain summary joins its state line', async () => {
  const store = threeAccounts();
  store.projects.push({ pool: 'web', name: 'Web', folders: ['/src/web'] });
  store.rules = [];
  const { page, calls, context } = await openInShell(browser, server, groupsSide(store, {
    chains: () => ({ chains: [{ scope: { kind: 'project', pool: 'research' }, executors: [{ agent: 'codex' }] },
      { scope: { kind: 'machine' }, executors: [{ agent: 'claude-code' }] }], readiness: {}, last_handover: null, limits_known: true }),
    ceilings: () => ({ ceilings: [{ scope: { kind: 'project', pool: 'research' }, usd: 5, active: true }], questions: [] }),
    openrouter_status: () => ({ saved: true, model: 'm/one' }),
    openrouter_keys: () => ({ projects: [], keys: [{ pool: 'research', model: 'm/own' }] }),
  }));
  await openGroups(page);
  const research = page.locator('[data-fold="group-research"]');
  const web = page.locator('[data-fold="group-web"]');
  await research.locator('.fold-state', { hasText: 'chain: Codex' }).waitFor();
  assert.match(await web.locator('.fold-state').innerText(), /chain: Claude Code$/);
  await research.locator('.fold-toggle').click();
  await web.locator('.fold-toggle').click();
  await research.getByRole('button', { name: 'Fallback: own chain' }).waitFor();
  await research.getByText('Own key · m/own').waitFor();
  await research.getByText('Daily ceiling: $5.00').waitFor();
  await web.getByRole('button', { name: "Fallback: this computer's chain" }).waitFor();
  await web.getByText("Uses the machine's key").waitFor();
  await web.getByText('Daily ceiling: not set').waitFor();
  assert.ok(['chains', 'ceilings', 'openrouter_status'].every((command) => argsOf(calls, command).length >= 1));
  await context.close();
});

test('a fed group shows on the feed map and its card; a bad priority is kept and not sent, a good one is', async () => {
  const store = threeAccounts();
  store.rules = [];
  let feed = { on: true, ready: 1, lookahead_minutes: 30, available: [{ pool: 'research', fed: true, priority: 3 }], fed: [{ pool: 'research', name: 'Research', priority: 3 }] };
  const { page, calls, context } = await openInShell(browser, server, groupsSide(store, {
    feed: ({ pool, priority }) => {
      if (pool && priority !== null) feed = { ...feed, available: [{ pool, fed: true, priority }], fed: [{ pool, name: 'Research', priority }] };
      return feed;
    },
  }));
  await openGroups(page);
  const map = page.getByRole('group', { name: 'Fed from Default' });
  await map.getByText('Priority 3').waitFor();
  assert.match(await map.locator('.feed-targets').innerText(), /Research/);
  // Three parts side by side: the source, 56px of arrows in the accent colour, the targets.
  assert.deepEqual(await map.evaluate((node) => getComputedStyle(node).gridTemplateColumns.split(' ').slice(1).map((width, index) => (index === 0 ? width : 'rest'))),
    ['56px', 'rest']);
  await assertLooks(page, [
    ['.feed-map', 'display', 'grid'],
    ['.feed-node.feed-source', 'border-top-color', 'rgb(255, 210, 26)'],
    ['.feed-node.feed-source', 'background-color', 'rgb(48, 39, 14)'],
    ['.feed-node', 'line-height', '22px'],
    ['.feed-node', 'text-overflow', 'ellipsis'],
    ['.feed-arrows', 'color', 'rgb(255, 210, 26)'],
    ['.feed-arrow', 'stroke-width', '1.5px'],
    ['.feed-arrow', 'opacity', '0.85'],
    ['.feed-target', 'height', '32px'],
    ['.feed-priority', 'color', 'rgb(182, 170, 188)'],
    ['.feed-priority', 'font-size', '12px'],
  ]);
  const card = page.locator('[data-fold="group-research"]');
  await card.getByText('Fed from Default · priority 3').waitFor();
  const field = card.getByLabel('Priority of Research');
  await field.fill('100');
  await field.press('Enter');
  await card.getByText('Give the priority as a whole number from 1 (highest) to 99.').waitFor();
  assert.equal(await card.getByLabel('Priority of Research').inputValue(), '100');
  assert.equal(argsOf(calls, 'feed').filter((args) => args.priority !== null).length, 0);
  await card.getByLabel('Priority of Research').fill(' 7 ');
  await card.getByLabel('Priority of Research').press('Enter');
  await page.locator('.notice', { hasText: 'Research has priority 7 now.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'feed').filter((args) => args.priority !== null),
    [{ pool: 'research', on: null, priority: 7, ready: null, lookaheadMinutes: null }]);
  await card.getByText('Fed from Default · priority 7').waitFor();
  await context.close();
});
