// The dialog framework in headless chromium, from a small test bundle of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, servePage, openInShell, held, commandsOf } from './harness.mjs';

let browser;
let server;
before(async () => {
  const dist = mkdtempSync(join(tmpdir(), 'dialog-page-'));
  execFileSync(process.env.LANTERNWICK_ESBUILD || 'esbuild', [fileURLToPath(new URL('./dialog-entry.js', import.meta.url)),
    '--bundle', '--format=esm', '--outfile=' + join(dist, 'assets', 'dialog.js'), '--log-level=warning']);
  writeFileSync(join(dist, 'index.html'), '<!doctype html><html><body><div id="app"></div><div id="announcements"></div>'
    + '<script type="module" src="/assets/dialog.js"></script></body></html>');
  browser = await launch();
  server = await servePage(dist);
});
after(async () => { await browser.close(); await server.close(); });

async function open(answer) {
  const shell = await openInShell(browser, server, answer);
  await shell.page.waitForFunction(() => typeof window.openLabelDialog === 'function');
  return shell;
}

test('a running change keeps the dialog open against Escape and Cancel; a failure stays in its error line', async () => {
  let update = held();
  const { page, context } = await open((command) => {
    if (command === 'update_account') return update.promise;
    if (command === 'snapshot') return { accounts: [] };
    if (command === 'attention') return { items: [] };
    return {};
  });
  await page.evaluate(() => window.openLabelDialog(true));
  await page.getByLabel('Label').fill('secret-token-123');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('dialog[open]').count(), 1, 'Escape does nothing while the change runs');
  assert.ok(await page.getByRole('button', { name: 'Cancel' }).isDisabled());
  update.reject(new Error('Enter a label of up to 80 characters.'));
  await page.locator('.dialog-error', { hasText: 'Enter a label of up to 80 characters.' }).waitFor();
  assert.ok(await page.getByLabel('Fixed').isDisabled(), 'a locked control stays disabled');
  assert.ok(!(await page.getByLabel('Label').isDisabled()));
  assert.equal(await page.getByLabel('Label').inputValue(), 'secret-token-123', 'the inputs stay as they were');
  update = held();
  await page.getByRole('button', { name: 'Save' }).click();
  update.resolve(null);
  await page.locator('dialog').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.body.innerHTML.includes('secret-token-123')), false, 'typed text is gone');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'opener', 'focus returns to the opener');
  await context.close();
});

test('the folder list keeps worktrees under their base, and removes them together', async () => {
  const picks = [['/src/app', '/src/other']];
  const { page, context } = await open((command) => {
    if (command === 'pick_folders') return picks.shift() || [];
    return {};
  });
  const roots = { '/src/app': { branch: 'main', derived: [{ folder: '/src/app-wt', kind: 'worktree', branch: 'fix' },
    { folder: '/src/app-agent', kind: 'data', branch: null }] } };
  await page.evaluate((r) => window.openFolderDialog(['/src/app-wt', '/src/app-agent'], r), roots);
  await page.getByRole('button', { name: 'Add folders…' }).click();
  await page.waitForFunction(() => window.folderValue().length === 4);
  assert.deepEqual(await page.locator('.folder-item > span:first-child').allInnerTexts(), ['app', 'app-wt', 'app-agent', 'other']);
  assert.deepEqual(await page.locator('.derived-folder .folder-note').allInnerTexts(), [' · worktree · fix', ' · agent data']);
  await page.getByRole('button', { name: 'Remove /src/app with its 2 worktrees and clones' }).click();
  assert.deepEqual(await page.evaluate(() => window.folderValue()), ['/src/other']);
  await context.close();
});
