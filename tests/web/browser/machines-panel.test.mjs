// The Classes view's "Other machines" panel against canned answers: the attention action that opens
// it, the live read over ssh, and what each machine card says of its accounts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell } from './harness.mjs';
import { nativeSide, threeAccounts, NOW } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

function store() {
  const snapshot = threeAccounts();
  snapshot.machines = [{ name: 'studio', pool: 'machine_studio', created_at: 5 }, { name: 'attic', pool: 'machine_attic', created_at: 4 }];
  snapshot.accounts.push({ id: 'c9', provider: 'claude', pool: 'machine_studio', kind: 'oauth', label: 'Studio Claude', enabled: true, created_at: 20 });
  return snapshot;
}

test('"open_machines" opens Classes at the panel, where "Read their state" reads the machines live', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: store,
    attention: () => ({ count: 1, items: [{ reason: 'machine_health', action: { window: 'open_machines' } }] }),
    project_roots: () => ({}),
    machines: ({ live }) => (live
      ? { machines: [
        { pool: 'machine_studio', name: 'studio', live: { reachable: true }, accounts: [{ id: 'c9', there: { pool: 'default', used_percent: 40.4 } }] },
        { pool: 'machine_attic', name: 'attic', live: { reachable: false }, accounts: [] }] }
      : { machines: [{ pool: 'machine_studio', name: 'studio', read: { as_of: NOW - 30, failures: 0, health: { failing: ['crashes'] } } }] }),
  }));
  await page.getByRole('button', { name: 'Open Other machines' }).click();
  await page.getByRole('heading', { name: 'Classes', level: 1 }).waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.focus === 'machines-heading');
  const studio = page.getByRole('article', { name: 'studio, 1 account' });
  await studio.getByText('Needs a look there: it crashed in the last day. Read just now.').waitFor();
  assert.match(await studio.locator('.form-error').innerText(), /crashed/);
  await page.getByRole('article', { name: 'attic, 0 accounts' }).getByText('No account lives there now.').waitFor();
  assert.deepEqual(argsOf(calls, 'machines').map((args) => args.live), [false]);

  await page.getByRole('button', { name: 'Read their state' }).click();
  await page.getByRole('button', { name: 'Read again' }).waitFor();
  assert.deepEqual(argsOf(calls, 'machines').map((args) => args.live), [false, true]);
  await studio.getByText('Read just now over ssh.').waitFor();
  assert.match(await studio.getByRole('list', { name: 'Accounts on studio' }).innerText(), /Studio Claude · Claude Code · There: Default group, 40% used\./);
  await page.getByRole('article', { name: 'attic, 0 accounts' }).getByText('Did not answer over ssh. Its accounts are listed as this computer recorded them.').waitFor();
  await studio.getByRole('button', { name: 'Bring here…' }).click();
  await page.getByRole('dialog', { name: 'Bring Studio Claude back to this computer' }).waitFor();
  await context.close();
});

test('without machines the panel says how to move one and offers no live read', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide({ project_roots: () => ({}) }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.getByText('No account lives on another machine. To move one, open its menu on Accounts and choose Move to another machine….').waitFor();
  assert.equal(await page.locator('[data-focus="machines-read"]').count(), 0);
  await context.close();
});
