// "Repositories on disk" in the Classes view against canned answers: the folders it looks under,
// the rows with their actions, and the dialog that sends `move_root`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell } from './harness.mjs';
import { nativeSide, threeAccounts } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

function side(overrides = {}) {
  const store = threeAccounts();
  store.projects.push({ pool: 'alpha', name: 'Alpha', folders: ['/src/alpha'] });
  return nativeSide({
    snapshot: () => store,
    project_roots: () => ({}),
    pick_folders: () => ['/work/repos'],
    repository_map: ({ under }) => ({
      under: under.length ? under : ['/home/me/DATA'],
      truncated: under.length > 0,
      repositories: [
        { folder: '/src/research', pool: 'research', project: 'Research', place: 'folder', branch: 'main' },
        { folder: '/src/research/vendor/lib', pool: 'research', project: 'Research', place: 'inside', module_of: '/src/research' },
        { folder: '/work/repos/loose', pool: null, project: null },
      ],
    }),
    move_root: () => ({}),
    ...overrides,
  });
}

test('a chosen folder is looked under and stored; rows offer only their actions; the move dialog sends move_root', async () => {
  const { page, calls, context } = await openInShell(browser, server, side());
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.locator('[data-focus="fold-disk-map"]').click();
  const section = page.locator('[data-fold="disk-map"]');
  await section.getByText('/home/me/DATA').waitFor();
  assert.deepEqual(argsOf(calls, 'repository_map'), [{ under: [] }]);
  assert.equal(await section.getByRole('button', { name: /^Stop looking under/ }).count(), 0, 'folders the native side chose carry no remove button');
  assert.equal(await section.locator('[data-focus="fold-disk-map"] .fold-state').innerText(), '1 not in a group');

  await section.getByRole('button', { name: 'Add folders…' }).click();
  await section.getByRole('button', { name: 'Stop looking under /work/repos' }).waitFor();
  assert.deepEqual(argsOf(calls, 'repository_map').at(-1), { under: ['/work/repos'] });
  assert.equal(await page.evaluate(() => localStorage.getItem('lanternwick.map-folders')), '["/work/repos"]');
  await section.getByText('Only the first repositories found are listed. Choose a narrower folder to see the rest.').waitFor();

  await section.getByRole('button', { name: 'All (3)' }).click();
  const rows = section.getByRole('list', { name: 'Repositories' }).locator('> li');
  assert.equal(await rows.count(), 3);
  assert.equal(await rows.nth(1).locator('button').count(), 0, 'a submodule inside a group folder offers nothing');
  assert.match(await rows.nth(1).innerText(), /Inside a folder of “Research” · module/);

  await section.getByRole('button', { name: 'Move research to another group' }).click();
  const dialog = page.getByRole('dialog', { name: 'Move to another group' });
  const submit = dialog.getByRole('button', { name: 'Move' });
  assert.equal(await dialog.getByLabel('Group “Research” (now)').isChecked(), true);
  assert.equal(await submit.isDisabled(), true, 'the present group cannot be the target');
  await dialog.getByLabel('Group “Alpha”').check();
  await submit.click();
  await page.locator('.notice', { hasText: 'research moved to group “Alpha”.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'move_root'), [{ folder: '/src/research', pool: 'alpha', also: false, from: 'research' }]);
  while (argsOf(calls, 'repository_map').length < 3) await page.waitForTimeout(50);
  assert.equal(argsOf(calls, 'repository_map').length, 3, 'the map is read again after a move');
  await section.getByRole('button', { name: 'Add loose to a group' }).waitFor();
  await context.close();
});

test('seventeen stored folders load as sixteen, and "Also add…" leaves out the groups that hold the repository', async () => {
  const { page, calls, context } = await openInShell(browser, server, side());
  await page.evaluate(() => localStorage.setItem('lanternwick.map-folders', JSON.stringify(Array.from({ length: 17 }, (_, i) => '/f' + i))));
  await page.reload();
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.locator('[data-focus="fold-disk-map"]').click();
  await page.locator('[data-fold="disk-map"]').getByRole('button', { name: 'All (3)' }).click();
  assert.equal(argsOf(calls, 'repository_map').at(-1).under.length, 16);
  await page.getByRole('button', { name: 'Also add research to another group' }).click();
  const dialog = page.getByRole('dialog', { name: 'Also add to a group' });
  assert.deepEqual((await dialog.locator('label').allInnerTexts()).map((text) => text.trim()), ['Group “Alpha”']);
  await dialog.getByLabel('Group “Alpha”').check();
  await dialog.getByRole('button', { name: 'Add' }).click();
  await page.locator('.notice', { hasText: 'research added to group “Alpha”.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'move_root').at(-1), { folder: '/src/research', pool: 'alpha', also: true, from: null });
  await context.close();
});

test('a folder removed while a walk runs is looked under once more when that walk ends', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const base = side();
  const { page, calls, context } = await openInShell(browser, server, (command, args) => (
    command === 'repository_map' && argsOf(calls, 'repository_map').length === 1 ? held.then(() => base(command, args)) : base(command, args)));
  await page.evaluate(() => localStorage.setItem('lanternwick.map-folders', '["/work/repos"]'));
  await page.reload();
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.locator('[data-focus="fold-disk-map"]').click();
  const section = page.locator('[data-fold="disk-map"]');
  await section.getByText('Looking for repositories…').waitFor();
  await section.getByRole('button', { name: 'Stop looking under /work/repos' }).click();
  release();
  await page.waitForFunction(() => !document.querySelector('[data-focus="disk-map-refresh"]').disabled);
  assert.deepEqual(argsOf(calls, 'repository_map'), [{ under: ['/work/repos'] }, { under: [] }]);
  await section.getByText('/home/me/DATA').waitFor();
  await context.close();
});
