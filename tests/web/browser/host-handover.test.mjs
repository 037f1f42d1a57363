// "Hand over…" through the page host: the record is written where the scripted save dialog says,
// the account leaves this computer in "accounts.json", and the key dialog copies the signing key
// the record is checked with. A cancelled save changes nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openInShell, commandsOf } from './harness.mjs';
import { NOW, scriptDialogs, startHost, stopHost, storedSnapshot, throughHost } from './page-host.mjs';

const GIVEN = '00000000-0000-4000-8000-000000000011';
const KEPT = '00000000-0000-4000-8000-000000000012';

function twoClaudeAccounts() {
  const account = (id, label, email) => ({ id, label, provider: 'claude', kind: 'oauth', pool: 'default', enabled: true,
    created_at: NOW - 86400, identity: null, usage: null, usage_health: null,
    external_identity: { email, account_id: 'u-' + label.split(' ')[0].toLowerCase(), organization_id: 'o-1' } });
  return { schema_version: 2, snapshot: {
    policies: [],
    accounts: [account(GIVEN, 'Studio Claude', 'studio@example.com'), account(KEPT, 'Home Claude', 'home@example.com')],
    routes: {}, events: [], projects: [],
  } };
}

let browser;
let host;
before(async () => {
  host = await startHost(twoClaudeAccounts, [GIVEN, KEPT]);
  browser = await launch();
});
after(async () => {
  await browser.close();
  await stopHost(host);
});

async function openMenuItem(page, label, item) {
  await page.getByRole('button', { name: 'More actions for ' + label }).click();
  await page.getByRole('menuitem', { name: item, exact: true }).click();
}

const accountOf = (id) => storedSnapshot(host).accounts.find((account) => account.id === id);

test('"Hand over…" writes the record where the save dialog says and copies the key it is checked with', async () => {
  const { page, calls, context } = await openInShell(browser, { url: host.url + 'index.html' }, throughHost(host));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url.replace(/\/$/, '') });
  await page.locator('.account-row', { hasText: 'Studio Claude' }).waitFor();

  const target = join(host.folders.home, 'Studio Claude.lanternwick-handover');
  await scriptDialogs(host, { file: target });
  await openMenuItem(page, 'Studio Claude', 'Hand over…');
  let dialog = page.getByRole('dialog', { name: 'Hand over Studio Claude' });
  await dialog.getByLabel('Who receives it').fill('Anna');
  await dialog.getByRole('button', { name: 'Save record…' }).click();
  await page.locator('.notice', { hasText: 'Record for Studio Claude saved. This computer no longer uses it.' }).waitFor();

  assert.equal(statSync(target).mode & 0o777, 0o600);
  const record = JSON.parse(readFileSync(target, 'utf8'));
  assert.equal(record.format, 'lanternwick-handover/1');
  assert.equal(record.to, 'Anna');
  assert.equal(record.email, 'studio@example.com');
  assert.equal(accountOf(GIVEN).enabled, false);
  assert.ok(storedSnapshot(host).elsewhere?.[GIVEN], JSON.stringify(storedSnapshot(host)));

  dialog = page.getByRole('dialog', { name: 'Send the record and this key' });
  await dialog.getByRole('button', { name: 'Copy' }).click();
  await page.waitForFunction(() => document.getElementById('announcements').textContent === 'Key copied.');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, record.signature.key);
  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.locator('dialog').waitFor({ state: 'detached' });

  // The person cancels the save dialog: nothing is written and the account stays in use here.
  const before = JSON.stringify(accountOf(KEPT));
  await scriptDialogs(host, { file: null });
  await openMenuItem(page, 'Home Claude', 'Hand over…');
  dialog = page.getByRole('dialog', { name: 'Hand over Home Claude' });
  await dialog.getByLabel('Who receives it').fill('Anna');
  await dialog.getByRole('button', { name: 'Save record…' }).click();
  await dialog.getByText('Nothing was saved. The account stays on this computer.').waitFor();
  assert.equal(JSON.stringify(accountOf(KEPT)), before);
  assert.ok(!commandsOf(calls).includes('report_problem'));
  await context.close();
});
