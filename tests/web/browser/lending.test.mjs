// Accounts that leave this computer, against canned native answers: moves to another machine one
// account at a time, the delegate lease, hand-overs with the key on the clipboard, the where-it-works
// mark and accounts given to agents.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, emitEvent, commandsOf, waitFor } from './harness.mjs';
import { NOW, nativeSide, threeAccounts } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

async function openMenuItem(page, label, item) {
  await page.getByRole('button', { name: 'More actions for ' + label }).click();
  await page.getByRole('menuitem', { name: item, exact: true }).click();
}

function withMachine() {
  const store = threeAccounts();
  store.machines = [{ name: 'studio', pool: 'machine_studio', created_at: 5 }];
  return store;
}

test('a move of three accounts whose second fails keeps the dialog open with three result lines and "Done"', async () => {
  const store = withMachine();
  store.routes = {};
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    targets: () => ({ targets: [] }),
    remote_status: () => ({ groups: [{ pool: 'default', accounts: 2 }, { pool: 'lab', name: 'Lab', accounts: 1 }] }),
    send_account: ({ id }) => { if (id === 'c2') throw new Error('Account not found'); return {}; },
  }));
  await page.locator('.account-row').first().waitFor();
  await openMenuItem(page, 'Work Claude', 'Move to another machine…');
  const dialog = page.getByRole('dialog', { name: 'Move Work Claude to another machine' });
  await dialog.getByText('Research Claude · Claude Code · Research').click();
  await dialog.getByText('Codex main · Codex CLI · Default group').click();
  await dialog.locator('option[value="lab"]').waitFor({ state: 'attached' });
  assert.deepEqual(argsOf(calls, 'remote_status'), [{ target: 'studio' }]);
  await dialog.locator('select').nth(1).selectOption('lab');
  await dialog.getByRole('button', { name: 'Move' }).click();
  await dialog.getByRole('button', { name: 'Done' }).waitFor();
  assert.deepEqual(await dialog.locator('.move-results li').allInnerTexts(), [
    'Work Claude: moved to studio.',
    'Research Claude: not moved. This account no longer exists. Refresh the account list.',
    'Codex main: moved to studio.',
  ]);
  assert.deepEqual(argsOf(calls, 'send_account').map((args) => [args.id, args.to, args.pool, args.delegate, args.leaseHours]),
    [['c1', 'studio', 'lab', null, null], ['c2', 'studio', 'lab', null, null], ['x1', 'studio', 'lab', null, null]]);
  assert.equal(await page.locator('.notice').count(), 0);
  await dialog.getByRole('button', { name: 'Done' }).click();
  // A closed dialog leaves the page on its close event, a task after it closes.
  await page.waitForFunction(() => !document.querySelector('dialog'));
  await context.close();
});

test('with no account that can move, the move dialog offers "Cancel" and "Done"', async () => {
  const store = withMachine();
  store.accounts = store.accounts.map((account) => ({ ...account, kind: 'api_key' }));
  const { page, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store, project_roots: () => ({}), machines: () => ({ machines: [] }) }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.locator('[data-focus="move-here-machine_studio"]').click();
  const dialog = page.getByRole('dialog', { name: 'Move accounts to studio' });
  await dialog.getByText('No account here can move now').waitFor();
  assert.deepEqual(await dialog.locator('.dialog-actions button').allInnerTexts(), ['Cancel', 'Done']);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => !document.querySelector('dialog'));
  await context.close();
});

test('the move dialog refuses a lease of 0 and a blank "Another machine…", and sends a delegation', async () => {
  const store = withMachine();
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    targets: () => { throw new Error('offline'); },
    remote_status: () => { throw new Error('offline'); },
    send_account: () => ({}),
  }));
  await page.locator('.account-row').first().waitFor();
  await openMenuItem(page, 'Codex main', 'Move to another machine…');
  const dialog = page.getByRole('dialog');
  await dialog.getByText(/Could not read the groups on studio/).waitFor();
  const ssh = dialog.getByLabel('Machine as ssh knows it');
  assert.equal(await ssh.getAttribute('aria-required'), 'false');
  await dialog.locator('select').first().selectOption('__another');
  assert.equal(await ssh.getAttribute('aria-required'), 'true', 'the ssh field is required while it is shown');
  await dialog.getByRole('button', { name: 'Move' }).click();
  await dialog.getByText('Choose a machine.').waitFor();

  await dialog.locator('select').first().selectOption('studio');
  assert.equal(await ssh.getAttribute('aria-required'), 'false');
  await dialog.getByText('Delegate to a teammate').click();
  await dialog.getByLabel('Lease, hours').fill('0');
  await dialog.getByRole('button', { name: 'Move' }).click();
  assert.equal(await dialog.getByLabel('Lease, hours').evaluate((input) => input.validity.rangeUnderflow), true);
  assert.ok(!commandsOf(calls).includes('send_account'));

  await dialog.getByLabel('Lease, hours').fill('12');
  await dialog.getByRole('button', { name: 'Move' }).click();
  await page.locator('.notice', { hasText: '1 account moved to studio.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'send_account'), [{ id: 'x1', to: 'studio', pool: 'default', delegate: true, leaseHours: 12 }]);
  await context.close();
});

test('"Hand over…" saves the record, then shows the key whose "Copy" uses the clipboard', async () => {
  let saved = '/home/u/Work Claude.lanternwick-handover';
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    hand_over_account: () => ({ saved, public_key: 'lwk-public-key-1' }),
  }));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
  await page.locator('.account-row').first().waitFor();
  await openMenuItem(page, 'Work Claude', 'Hand over…');
  let dialog = page.getByRole('dialog', { name: 'Hand over Work Claude' });
  await dialog.getByLabel('Who receives it').fill(' Anna ');
  await dialog.getByRole('button', { name: 'Save record…' }).click();
  await page.locator('.notice', { hasText: 'Record for Work Claude saved. This computer no longer uses it.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'hand_over_account'), [{ id: 'c1', to: 'Anna', name: 'Work Claude' }]);
  dialog = page.getByRole('dialog', { name: 'Send the record and this key' });
  await dialog.getByRole('button', { name: 'Copy' }).click();
  await page.waitForFunction(() => document.getElementById('announcements').textContent === 'Key copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'lwk-public-key-1');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.locator('dialog').waitFor({ state: 'detached' });

  // A cancelled save answers a null `saved`, an older side none: nothing was saved either way.
  for (const answer of [null, undefined]) {
    saved = answer;
    await openMenuItem(page, 'Work Claude', 'Hand over…');
    dialog = page.getByRole('dialog', { name: 'Hand over Work Claude' });
    await dialog.getByLabel('Who receives it').fill('Anna');
    await dialog.getByRole('button', { name: 'Save record…' }).click();
    await dialog.getByText('Nothing was saved. The account stays on this computer.').waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Send the record and this key' }).count(), 0);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('dialog').waitFor({ state: 'detached' });
  }
  assert.ok(!commandsOf(calls).includes('report_problem'));
  await context.close();
});

test('"Where it works" is optional: a blank location goes as an empty text, so a recorded one is forgotten', async () => {
  const marked = threeAccounts();
  marked.elsewhere = { x1: NOW - 600 };
  marked.locations = { x1: 'studio' };
  for (const [store, item, submit, notice] of [
    [threeAccounts(), 'Used on another machine', 'Mark as used elsewhere', 'Codex main is marked as used on another machine.'],
    [marked, 'Where it works…', 'Save', 'Saved for Codex main.'],
  ]) {
    const { page, calls, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store, mark_elsewhere: () => ({}) }));
    await page.locator('.account-row').first().waitFor();
    await openMenuItem(page, 'Codex main', item);
    const dialog = page.getByRole('dialog', { name: 'Where does Codex main work?' });
    await dialog.getByLabel('Where it works').fill('   ');
    await dialog.getByRole('button', { name: submit }).click();
    await page.locator('.notice', { hasText: notice }).waitFor();
    assert.deepEqual(argsOf(calls, 'mark_elsewhere'), [{ id: 'x1', on: true, location: '' }]);
    await context.close();
  }
});

test('a given account shows its badge and its "Given to agents" row; without given_accounts the facts stay local', async () => {
  const store = threeAccounts();
  store.assigned_to = { x1: 'Video agent on Studio' };
  store.locations = { x1: 'studio' };
  for (const answer of [() => { throw new Error('command given_accounts not found'); },
    () => ({ accounts: [{ account_id: 'x1', agent: 'Video agent', machine: 'render-box', last_launch: { pool: 'research', folder: '/src/cut', at: 100 } }] })]) {
    const { page, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store, given_accounts: answer }));
    const section = page.locator('section[aria-labelledby="given-heading"]');
    await section.locator('.account-row', { hasText: 'Codex main' }).waitFor();
    assert.equal(await section.locator('.badge', { hasText: 'Given to Video agent on Studio' }).count(), 1);
    assert.equal(await section.locator('.row-primary button').innerText(), 'Take back');
    await page.waitForFunction(() => document.querySelector('.given-facts'));
    const facts = await section.locator('.given-facts').innerText();
    assert.match(facts, /^Video agent on Studio · Personal account · Machine: /);
    if (facts.includes('render-box')) assert.match(facts, /Last launch: Research, cut/);
    else assert.match(facts, /Machine: studio · No launch recorded · No activity recorded/);
    assert.equal(await page.locator('.account-group:not([aria-labelledby]) .account-row', { hasText: 'Codex main' }).count(), 0);
    await context.close();
  }
});

test("a given account's last launch is this computer's when the native side's is older or missing", async () => {
  const store = threeAccounts();
  store.assigned_to = { x1: 'Video agent on Studio' };
  const here = { account_id: 'x1', provider: 'codex', pool: 'research', working_directory: '/src/here-work', launched_at: NOW - 300, state: 'ended' };
  const given = (at) => () => ({ accounts: [{ account_id: 'x1', agent: 'Video agent', last_launch: { pool: 'default', folder: '/src/there-work', at } }] });
  for (const [answer, launch] of [
    [() => { throw new Error('command given_accounts not found'); }, 'Last launch: Research, here-work'],
    [given(NOW - 3600), 'Last launch: Research, here-work'],
    [given(NOW - 60), 'Last launch: Default group, there-work'],
  ]) {
    const { page, context } = await openInShell(browser, server, nativeSide({
      snapshot: () => store, given_accounts: answer, sessions: () => ({ sessions: [here] }),
    }));
    const facts = page.locator('section[aria-labelledby="given-heading"] .given-facts');
    await facts.filter({ hasText: launch }).waitFor();
    assert.doesNotMatch(await facts.innerText(), /No activity recorded/);
    await context.close();
  }
});

test('an account on another machine shows the usage that machine reported, and does not unfold', async () => {
  const store = withMachine();
  store.accounts.push({ id: 'm1', provider: 'claude', pool: 'machine_studio', kind: 'oauth', label: 'Studio Claude', enabled: true, created_at: 20,
    usage: { used_percent: 10, observed_at: Math.floor(Date.now() / 1000) - 7200, windows: [] } });
  const listeners = new Map();
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    machines: ({ live }) => (live ? { machines: [] } : { machines: [{ pool: 'machine_studio', accounts: [
      { id: 'm1', there: { as_of: Math.floor(Date.now() / 1000), observed_at: Math.floor(Date.now() / 1000), used_percent: 85 } }] }] }),
  }, listeners));
  const row = page.locator('[data-fold="machine_studio"] .account-row', { hasText: 'Studio Claude' });
  await row.locator('.usage-remote', { hasText: 'On studio, read just now' }).waitFor();
  assert.equal(await row.locator('.usage-pct').innerText(), '85%');
  assert.match(await row.locator('meter').getAttribute('class'), /is-low/);
  assert.equal(await row.locator('button.row-usage').count(), 0, 'the cell is no button');
  assert.deepEqual(argsOf(calls, 'machines'), [{ live: false }]);
  // The 55-second spacing holds a redraw back, but "machines-changed" reads at once.
  await emitEvent(page, listeners, 'machines-changed');
  await page.waitForFunction(() => true);
  await waitFor(() => argsOf(calls, 'machines').length >= 2);
  assert.equal(argsOf(calls, 'machines').length, 2);
  await context.close();
});
