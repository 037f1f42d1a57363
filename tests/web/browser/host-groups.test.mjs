// The Classes view through the page host: groups, folder rules and "Repositories on disk" change the
// real store, with folders chosen through the shell's scripted dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openInShell, commandsOf } from './harness.mjs';
import { NOW, scriptDialogs, startHost, stopHost, storedSnapshot, throughHost, waitFor } from './page-host.mjs';

const WORK = '00000000-0000-4000-8000-000000000001';
const CODEX = '00000000-0000-4000-8000-000000000003';

// A Claude and a Codex account in the default group, and a group "Research" on two repositories.
function store(home) {
  const account = (id, label, provider) => ({ id, label, provider, kind: 'oauth', pool: 'default', enabled: true,
    created_at: NOW - 86400, identity: null, usage: null, external_identity: null, usage_health: null });
  return { schema_version: 2, snapshot: {
    policies: [], routes: {}, events: [],
    accounts: [account(WORK, 'Work Claude', 'claude'), account(CODEX, 'Codex main', 'codex')],
    projects: [{ pool: 'research', name: 'Research', folders: [join(home, 'research'), join(home, 'research-notes')], created_at: NOW - 86400 }],
  } };
}

let browser;
let host;
let home;

// A folder holding a repository.
function repository(path) {
  mkdirSync(join(path, '.git'), { recursive: true });
  return path;
}

before(async () => {
  host = await startHost(store);
  home = host.folders.home;
  repository(join(home, 'research'));
  repository(join(home, 'research-notes'));
  browser = await launch();
});

after(async () => {
  await browser.close();
  await stopHost(host);
});

const group = (name) => storedSnapshot(host).projects.find((project) => project.name === name);

async function openClasses() {
  const opened = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(host));
  await opened.page.locator('.account-row').first().waitFor();
  await opened.page.getByRole('button', { name: 'Classes' }).click();
  await opened.page.getByRole('heading', { name: 'Classes', level: 1 }).waitFor();
  return opened;
}

async function groupAction(page, name, item) {
  await page.getByRole('button', { name: 'Actions for ' + name }).click();
  await page.getByRole('menuitem', { name: item, exact: true }).click();
}

test('a group made with two picked folders and an account is stored; edited, switched off and deleted as the notices say', async () => {
  const alpha = repository(join(home, 'alpha'));
  const alphaWeb = repository(join(home, 'alpha-web'));
  const { page, context } = await openClasses();
  await scriptDialogs(host, { folders: [alpha, alphaWeb] });
  await page.getByRole('button', { name: '+ New group' }).click();
  let dialog = page.getByRole('dialog', { name: 'New group' });
  await dialog.getByLabel('Group name').fill('Client Alpha');
  await dialog.getByRole('button', { name: 'Add folders…' }).click();
  await dialog.getByText('alpha-web').waitFor();
  await dialog.getByLabel('Codex main · Codex CLI').check();
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await page.locator('.notice', { hasText: 'Group “Client Alpha” created. Launch its accounts from its folders.' }).waitFor();
  const made = group('Client Alpha');
  assert.deepEqual(made.folders, [alpha, alphaWeb]);
  assert.equal(storedSnapshot(host).accounts.find((account) => account.id === CODEX).pool, made.pool);
  const card = page.locator(`[data-fold="group-${made.pool}"]`);
  await card.getByText('1 account · 0 with room · 2 repositories').waitFor();

  await groupAction(page, 'Client Alpha', 'Edit');
  dialog = page.getByRole('dialog', { name: 'Edit Client Alpha' });
  await dialog.getByLabel('Group name').fill('Client Alpha West');
  await dialog.getByRole('button', { name: 'Save group' }).click();
  await page.locator('.notice', { hasText: 'Group “Client Alpha West” saved.' }).waitFor();
  assert.equal(group('Client Alpha West').pool, made.pool);

  await groupAction(page, 'Client Alpha West', 'Turn off…');
  await page.getByRole('dialog', { name: 'Turn off Client Alpha West?' }).getByRole('button', { name: 'Turn off' }).click();
  await page.locator('.notice', { hasText: 'Client Alpha West is off.' }).waitFor();
  assert.equal(group('Client Alpha West').off, true);

  await groupAction(page, 'Client Alpha West', 'Delete');
  await page.getByRole('dialog', { name: 'Delete group?' }).getByRole('button', { name: 'Delete group' }).click();
  await page.locator('.notice', { hasText: 'Group “Client Alpha West” deleted. Its accounts stay saved and are no longer reserved for it.' }).waitFor();
  assert.equal(group('Client Alpha West'), undefined);
  await context.close();
});

test('a folder rule on a picked folder is added, paused and removed in the store', async () => {
  const client = repository(join(home, 'client'));
  const { page, context } = await openClasses();
  const rules = () => storedSnapshot(host).rules || [];
  await page.getByRole('button', { name: /Folder rules/ }).click();
  await page.getByRole('button', { name: 'Add rule', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Add folder rule' });
  await scriptDialogs(host, { folders: [client] });
  await dialog.locator('[data-focus="rule-folder"]').click();
  await dialog.getByText(client).waitFor();
  await dialog.getByLabel('Account').selectOption(WORK);
  await dialog.getByRole('button', { name: 'Add rule' }).click();
  await page.locator('.notice', { hasText: 'Rule saved and active.' }).waitFor();
  assert.deepEqual(rules().map((rule) => [rule.path, rule.account_id, rule.target, rule.enabled]), [[client, WORK, 'managed', true]]);

  await page.getByRole('listitem', { name: 'client · Active' }).getByRole('button', { name: 'Pause' }).click();
  await page.locator('.notice', { hasText: 'Rule paused. Selection and automatic switching are unchanged.' }).waitFor();
  assert.equal(rules()[0].enabled, false);

  await page.getByRole('listitem', { name: 'client · Paused' }).getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('dialog', { name: 'Remove rule?' }).getByRole('button', { name: 'Remove rule' }).click();
  await page.locator('.notice', { hasText: 'Rule removed.' }).waitFor();
  assert.deepEqual(rules(), []);
  await context.close();
});

test('"Repositories on disk" looks under a picked folder, and a move sends the repository to another group', async () => {
  const repos = join(home, 'repos');
  repository(join(repos, 'loose'));
  await throughHost(host)('save_project', { pool: null, name: 'Beta', folders: [repository(join(home, 'beta'))], accountIds: [],
    baseFolders: null, organization: null, organizations: null });
  const { page, calls, context } = await openClasses();
  await page.locator('[data-focus="fold-disk-map"]').click();
  const section = page.locator('[data-fold="disk-map"]');
  await scriptDialogs(host, { folders: [repos, join(home, 'research')] });
  await section.getByRole('button', { name: 'Add folders…' }).click();
  await section.getByRole('button', { name: 'Stop looking under ' + repos }).waitFor();
  const mapped = calls.filter(([command]) => command === 'repository_map').map(([, args]) => args.under);
  assert.ok(mapped.at(-1).includes(repos), JSON.stringify(mapped));
  await section.getByRole('button', { name: 'Add loose to a group' }).waitFor();
  await section.getByRole('button', { name: 'All (2)' }).click();

  await section.getByRole('button', { name: 'Move research to another group' }).click();
  const dialog = page.getByRole('dialog', { name: 'Move to another group' });
  await dialog.getByLabel('Beta').check();
  await dialog.getByRole('button', { name: 'Move' }).click();
  await page.locator('.notice', { hasText: 'research moved to group “Beta”.' }).waitFor();
  assert.ok(group('Beta').folders.includes(join(home, 'research')));
  assert.deepEqual(group('Research').folders, [join(home, 'research-notes')]);
  assert.ok(commandsOf(calls).includes('move_root'));
  await waitFor(() => calls.filter(([command]) => command === 'repository_map').length >= mapped.length + 1);
  await context.close();
});
