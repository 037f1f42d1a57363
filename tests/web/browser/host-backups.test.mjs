// Backups through the page host, on the application's default data folder with its key in a file:
// Settings makes one and restores it, an empty store restores it from the Accounts view, and a
// store found missing at start is restored and told once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openInShell } from './harness.mjs';
import { NOW, startHost, stopHost, storedSnapshot, throughHost } from './page-host.mjs';

const FOLD_TITLES = ['Automatic switching', 'Balancing between groups', 'Coding sessions', 'Session duty officer', 'Sessions after a restart',
  'Your own sign-in', 'Codex in group folders', 'Terminals in organization folders', 'Running in the background', 'Updates', 'Language and appearance', 'Backups', 'Usage counts'];

const account = (id, label, provider) => ({ id, label, provider, kind: 'oauth', pool: 'default', enabled: true,
  created_at: NOW - 86400, identity: null, usage: null, external_identity: null, usage_health: null });
const withAccounts = (accounts) => () => ({ schema_version: 2, snapshot: { policies: [], routes: {}, events: [], projects: [], accounts } });
const TWO = [account('00000000-0000-4000-8000-000000000001', 'Work Claude', 'claude'),
  account('00000000-0000-4000-8000-000000000003', 'Codex main', 'codex')];

let browser;
let host;
let home;

before(async () => {
  // A backup holds only accounts with a sign-in.
  host = await startHost(withAccounts(TWO), TWO.map((entry) => entry.id), { defaultFolder: true });
  home = host.folders.home;
  browser = await launch();
});

after(async () => {
  await browser.close();
  await stopHost(host);
});

// Stops the host and starts another on the same home, the store first replaced by `store` (or
// removed when it is null).
async function restartHost(store) {
  await stopHost(host);
  rmSync(join(host.folders.data, 'accounts.json'), { force: true });
  host = await startHost(store, [], { defaultFolder: true, home });
}

const open = () => openInShell(browser, { url: host.url + 'index.html' }, throughHost(host));

test('Settings draws its folds in order, backs up now and restores that backup with its summary', async () => {
  const { page, errors, context } = await open();
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-settings"]').click();
  await page.locator('[data-fold="usage-counts"]').waitFor();
  assert.deepEqual(await page.locator('.fold-title').allInnerTexts(), FOLD_TITLES);
  await page.locator('[data-fold="backups"] .fold-toggle').click();
  const body = page.locator('[data-fold="backups"] .fold-content');
  await body.getByText("The key stays in Lanternwick's data folder. These backups cannot be opened without that folder.").waitFor();

  // The service also backs up on its own after a change, so a backup may be there already.
  const written = () => { try { return readdirSync(host.folders.backups).filter((name) => name.startsWith('lanternwick-backup-')).length; } catch { return 0; } };
  const already = written();
  await body.getByRole('button', { name: 'Back up now' }).click();
  await page.locator('.notice', { hasText: 'Backup saved.' }).waitFor();
  assert.ok(written() > already);
  await body.locator('.policy-row').first().waitFor();

  await body.getByRole('button', { name: 'Restore…' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('It holds 2 accounts.', { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.locator('.notice', { hasText: '0 accounts restored · 2 already here.' }).waitFor();
  assert.equal(storedSnapshot(host).accounts.length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("an empty store's \"Restore from backup\" restores the backup and gives its summary", async () => {
  await restartHost(withAccounts([]));
  const { page, context } = await open();
  await page.getByRole('heading', { name: 'Start with one account' }).waitFor();
  await page.getByText(/A backup from .* with 2 accounts is on this computer/).waitFor();
  await page.getByRole('button', { name: 'Restore from backup' }).click();
  await page.locator('.notice', { hasText: '2 accounts restored · 0 already here.' }).waitFor();
  assert.deepEqual(storedSnapshot(host).accounts.map((entry) => entry.label).sort(), ['Codex main', 'Work Claude']);
  await page.locator('.account-row', { hasText: 'Codex main' }).waitFor();
  await context.close();
});

test('a store missing at start is restored from the backup, told once for that backup file', async () => {
  await restartHost(null);
  const { page, context } = await open();
  const told = page.locator('.notice', { hasText: 'and restored it: 2 accounts restored · 0 already here.' });
  await told.waitFor();
  await page.locator('.account-row', { hasText: 'Work Claude' }).waitFor();
  assert.equal(storedSnapshot(host).accounts.length, 2);
  await page.waitForFunction(() => Object.keys(localStorage).some((key) => key.startsWith('lanternwick.restored.')));
  await page.reload();
  await page.locator('.account-row', { hasText: 'Work Claude' }).waitFor();
  await page.locator('[data-focus="nav-settings"]').click();
  await page.locator('[data-fold="backups"] .fold-toggle').click();
  await page.locator('[data-fold="backups"] .backup-list .policy-row').first().waitFor();
  assert.equal(await told.count(), 0, 'the same restore is not told again');
  await context.close();
});
