// The organization set-up panels above the Accounts view against canned answers: the cards and the
// one that leads, "Hide" kept across a reload, the panel of a set-up that could not be read, none
// while the tour runs, the group action's preset, the seat dialog's two roads and the empty view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, commandsOf, englishLeft, assertLooks } from './harness.mjs';
import { nativeSide, threeAccounts } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);
const acme = { id: 'acme', name: 'Acme' };
const beta = { id: 'beta', name: 'Beta' };
const acmeGroup = { pool: 'acme-work', name: 'Acme work' };

// Three accounts plus one on Acme's domain and one working for Beta; Acme has a group, Beta none.
function orgStore() {
  const store = threeAccounts();
  store.accounts.push(
    { id: 'a1', provider: 'claude', pool: 'default', kind: 'oauth', label: 'dev@acme.test', enabled: true, created_at: 13 },
    { id: 'b1', provider: 'codex', pool: 'default', kind: 'oauth', label: 'Beta codex', enabled: true, created_at: 14 });
  store.organizations = [{ id: 'acme', name: 'Acme', created_at: 100, domains: ['acme.test'] }, { id: 'beta', name: 'Beta', created_at: 200 }];
  store.memberships = { b1: 'beta' };
  store.also_organizations = { c2: ['acme'] };
  store.projects.push({ ...acmeGroup, folders: ['/src/acme'], organizations: ['acme'] });
  return store;
}

const setupAnswer = () => ({ complete: false, degraded: [], steps: [
  { id: 'org_group', state: 'done', organization: acme, group: acmeGroup },
  { id: 'seat', state: 'todo', organization: acme },
  { id: 'hook', state: 'optional', organization: acme, terminals: 'off' },
  { id: 'org_group', state: 'todo', organization: beta },
  { id: 'seat', state: 'todo', organization: beta },
] });

function setupSide(overrides = {}) {
  return nativeSide({
    snapshot: orgStore, onboard: setupAnswer, kestrelmoor: () => ({ connected: false, released: [] }),
    analytics_status: () => ({ available: true, enabled: true, notice_pending: false }),
    project_roots: () => ({}), machines: () => ({ machines: [] }), pending_logins: () => ({ logins: [] }),
    ...overrides,
  });
}

const panel = (page, name) => page.getByRole('region', { name: 'Set up ' + name + ' on this computer' });
const headerAdd = (page) => page.locator('.page-header [data-focus="menu-add"]');

test('one panel per organization to set up; the first with a button leads, and Hide is kept after a reload', async () => {
  const { page, context } = await openInShell(browser, server, setupSide());
  await panel(page, 'Acme').waitFor();
  const acmePanel = panel(page, 'Acme');
  assert.deepEqual(await acmePanel.locator('.org-setup-state').allInnerTexts(), ['Done', 'Done', 'To do', 'Optional']);
  await acmePanel.getByText('Give Acme a seat in the group “Acme work”: an account already on this computer, or a sign-in with any address.').waitFor();
  assert.equal(await acmePanel.getByRole('button', { name: 'Add a seat' }).getAttribute('class'), 'button primary');
  assert.equal(await panel(page, 'Beta').getByRole('button', { name: '+ Group for Beta' }).getAttribute('class'), 'button');
  assert.equal(await headerAdd(page).getAttribute('class'), 'button quiet', 'a leading panel quiets the add button');

  await acmePanel.getByRole('button', { name: 'Hide' }).click();
  await acmePanel.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('lanternwick.orgSetupHidden')), '["acme"]');
  assert.equal(await panel(page, 'Beta').getByRole('button', { name: '+ Group for Beta' }).getAttribute('class'), 'button primary');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'page-title');

  await page.reload();
  await panel(page, 'Beta').waitFor();
  assert.equal(await panel(page, 'Acme').count(), 0, 'a hidden panel stays hidden');
  await panel(page, 'Beta').getByRole('button', { name: 'Hide' }).click();
  await panel(page, 'Beta').waitFor({ state: 'detached' });
  assert.equal(await headerAdd(page).getAttribute('class'), 'button primary', 'with no panel leading the add button is primary again');
  await context.close();
});

test('a set-up that could not be read names the newest organization not released; a later failure keeps the cards with a note', async () => {
  let fail = true;
  const { page, calls, context } = await openInShell(browser, server, setupSide({
    onboard: () => { if (fail) throw new Error('The native app did not respond.'); return setupAnswer(); },
    kestrelmoor: () => ({ connected: true, released: [{ organization: 'beta', at: 5 }] }),
    probe_usage: () => ({}),
  }));
  const acmePanel = panel(page, 'Acme');
  await acmePanel.getByText('The setup could not be read. Refresh to retry.').waitFor();
  await assertLooks(page, [['.org-setup-error', 'color', 'rgb(255, 150, 159)']]);
  assert.equal(await page.locator('.org-setup').count(), 1, 'Beta is released, so Acme is the one named');
  assert.equal(await acmePanel.locator('button').count(), 0);
  assert.deepEqual(argsOf(calls, 'kestrelmoor'), [{ action: 'status' }]);

  fail = false;
  await page.locator('.page-header [data-focus="refresh"]').click();
  await acmePanel.getByRole('button', { name: 'Add a seat' }).waitFor();
  assert.equal(await acmePanel.locator('.org-setup-error').count(), 0);
  assert.equal(await page.locator('.org-setup').count(), 1, 'a released organization gets no card');

  // Every change ends with a fresh read; its failure keeps the cards and says so.
  fail = true;
  const before = commandsOf(calls).filter((name) => name === 'onboard').length;
  await page.getByRole('button', { name: 'More actions for Work Claude' }).click();
  await page.getByRole('menuitem', { name: 'Check usage' }).click();
  await acmePanel.locator('.org-setup-error').waitFor();
  assert.ok(commandsOf(calls).filter((name) => name === 'onboard').length > before);
  await acmePanel.getByRole('button', { name: 'Add a seat' }).waitFor();
  await context.close();
});

test('no panel while the tour runs or the usage notice holds it back', async () => {
  let analytics = { available: true, enabled: true, notice_pending: true };
  const { page, context } = await openInShell(browser, server, setupSide({
    analytics_status: () => analytics, analytics_notice_shown: () => analytics,
    analytics_notice_seen: () => { analytics = { ...analytics, notice_pending: false }; return analytics; },
  }), { tour: true });
  await page.locator('.usage-question').waitFor();
  await page.locator('.account-row').first().waitFor();
  assert.equal(await page.locator('.org-setup').count(), 0);
  await page.getByRole('button', { name: 'OK' }).click();
  const card = page.getByRole('dialog', { name: 'Welcome to Lanternwick' });
  await card.waitFor();
  assert.equal(await page.locator('.org-setup').count(), 0, 'the tour runs');
  await card.getByRole('button', { name: 'Skip tour' }).click();
  await panel(page, 'Acme').waitFor();
  await context.close();
});

test('the group action opens a new group of that organization, and its preset reaches save_project', async () => {
  const { page, calls, context } = await openInShell(browser, server, setupSide({
    pick_folders: () => ['/src/beta'], save_project: () => ({ pool: 'beta' }),
  }));
  await panel(page, 'Beta').getByRole('button', { name: '+ Group for Beta' }).click();
  const dialog = page.getByRole('dialog', { name: 'New group' });
  assert.equal(await dialog.getByLabel('Group name').inputValue(), 'Beta');
  const organizations = dialog.locator('fieldset.group-organizations');
  assert.equal(await organizations.getByLabel('Beta').isChecked(), true);
  assert.equal(await organizations.getByLabel('Acme').isChecked(), false);
  assert.equal(await dialog.getByLabel('Beta codex · Codex CLI').isChecked(), true, 'the account that works for Beta');
  assert.equal(await dialog.getByLabel('Codex main · Codex CLI · Personal account.').isChecked(), false);
  // Checking a personal account says it serves the group anyway.
  await dialog.getByLabel('Codex main · Codex CLI · Personal account.').check();
  await dialog.getByText('Codex main · Codex CLI · Personal account; serves this group anyway.').waitFor();
  await dialog.getByLabel('Codex main · Codex CLI · Personal account; serves this group anyway.').uncheck();
  await organizations.getByLabel('Acme').check();
  await dialog.getByRole('button', { name: 'Add folders…' }).click();
  await dialog.locator('.folder-list [title="/src/beta"]').waitFor();
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await page.locator('.notice', { hasText: 'Group “Beta” created.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'save_project'), [{
    pool: null, name: 'Beta', folders: ['/src/beta'], accountIds: ['b1'], baseFolders: null, organization: null, organizations: ['beta', 'acme'],
  }]);
  await context.close();
});

test('the seat dialog adds an account to the group and places it in the organization, or starts a sign-in for the group', async () => {
  const { page, calls, context } = await openInShell(browser, server, setupSide({
    project_add_accounts: () => ({}), organization_assign: () => ({}), begin_login: () => ({ login_id: 'L1' }),
    login_status: () => ({ state: 'pending' }), cancel_login: () => ({}),
  }));
  const open = async () => {
    await panel(page, 'Acme').getByRole('button', { name: 'Add a seat' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a seat for Acme' });
    await dialog.waitFor();
    return dialog;
  };
  let dialog = await open();
  assert.deepEqual(await dialog.locator('.radio-field').allInnerTexts(), [
    'dev@acme.test · Claude Code · suggested by its address · moves here from the default group',
    'Beta codex · Codex CLI · moves here from the default group',
    'Codex main · Codex CLI · moves here from the default group',
    'Research Claude · Claude Code',
    'Sign in with any address',
  ]);
  await dialog.getByText('Work Claude is not offered: Claude Code or Codex is signed in to it, so it cannot join a group. Switch the CLI to another account first.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.value), 'a1');
  await dialog.getByRole('button', { name: 'Add seat' }).click();
  await page.locator('.notice', { hasText: 'dev@acme.test moved to “Acme work” and works for Acme there.' }).waitFor();
  assert.deepEqual(commandsOf(calls).filter((name) => name === 'project_add_accounts' || name === 'organization_assign'),
    ['project_add_accounts', 'organization_assign']);
  assert.deepEqual(argsOf(calls, 'project_add_accounts'), [{ pool: 'acme-work', accounts: ['a1'] }]);
  assert.deepEqual(argsOf(calls, 'organization_assign'), [{ account: 'a1', choice: null, organizations: null, also: ['acme'], team: null }]);

  // An account that already works for Acme only joins the group.
  dialog = await open();
  await dialog.getByLabel('Research Claude · Claude Code').check();
  await dialog.getByRole('button', { name: 'Add seat' }).click();
  await page.locator('.notice', { hasText: 'Research Claude now serves “Acme work” for Acme.' }).waitFor();
  assert.equal(argsOf(calls, 'project_add_accounts').length, 2);
  assert.equal(argsOf(calls, 'organization_assign').length, 1);

  dialog = await open();
  await dialog.getByLabel('Sign in with any address').check();
  await dialog.getByRole('button', { name: 'Add seat' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.login-banner').waitFor();
  assert.deepEqual(argsOf(calls, 'begin_login'), [{ provider: 'claude', label: '', pool: 'acme-work' }]);
  await context.close();
});

test('an empty Accounts view leads with the seat; with no account to offer it starts the sign-in at once', async () => {
  const { page, calls, context } = await openInShell(browser, server, setupSide({
    snapshot: () => ({ ...orgStore(), accounts: [] }), backups: () => ({ backups: [] }),
    begin_login: () => ({ login_id: 'L1' }), login_status: () => ({ state: 'pending' }),
  }));
  const empty = page.locator('.empty-state');
  await empty.getByText('Give Acme a seat in the group “Acme work”: an account already on this computer, or a sign-in with any address.').waitFor();
  assert.equal(await empty.getByRole('button', { name: 'Add a seat' }).getAttribute('class'), 'button quiet');
  assert.equal(await empty.locator('[data-focus="menu-add"]').getAttribute('class'), 'button quiet');
  await empty.getByRole('button', { name: 'Add a seat' }).click();
  await page.locator('.login-banner').waitFor();
  assert.equal(await page.locator('dialog.dialog').count(), 0);
  assert.deepEqual(argsOf(calls, 'begin_login'), [{ provider: 'claude', label: '', pool: 'acme-work' }]);
  await context.close();
});

test('in Russian the panels, the seat dialog and the group editor leave no English key on screen', async () => {
  const { page, context } = await openInShell(browser, server, setupSide({ onboard: () => ({ ...setupAnswer(), degraded: ['sessions'] }) }), { locale: 'ru' });
  await page.getByRole('region', { name: 'Настроить Acme на этом компьютере' }).waitFor();
  const seen = [...await englishLeft(page)];
  await page.locator('[data-focus="org-setup-acme-sign-in"]').click();
  await page.getByRole('dialog', { name: 'Добавить место для Acme' }).waitFor();
  seen.push(...await englishLeft(page));
  await page.keyboard.press('Escape');
  await page.locator('dialog.dialog').waitFor({ state: 'detached' });
  await page.locator('[data-focus="org-setup-beta-group"]').click();
  await page.locator('fieldset.group-organizations').waitFor();
  seen.push(...await englishLeft(page));
  assert.deepEqual(seen, []);
  await context.close();
});

test('when placing the seat in the organization fails, the dialog stays open with the error', async () => {
  const { page, calls, context } = await openInShell(browser, server, setupSide({
    project_add_accounts: () => ({}),
    organization_assign: () => { throw new Error('Lanternwick could not save the accounts. Retry.'); },
  }));
  await panel(page, 'Acme').getByRole('button', { name: 'Add a seat' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add a seat for Acme' });
  await dialog.getByRole('button', { name: 'Add seat' }).click();
  await dialog.locator('.dialog-error:not(:empty)').waitFor();
  assert.equal(argsOf(calls, 'project_add_accounts').length, 1);
  assert.equal(await page.locator('.notice', { hasText: 'moved to' }).count(), 0);
  await context.close();
});
