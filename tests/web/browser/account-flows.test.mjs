// The Accounts view's flows against canned native answers: the Terminal sign-in and its banner, the
// API-key dialog, the row menu's dialogs and the empty state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, commandsOf, waitFor, assertLooks } from './harness.mjs';
import { nativeSide, threeAccounts } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

async function openMenuItem(page, label, item) {
  await page.getByRole('button', { name: 'More actions for ' + label }).click();
  await page.getByRole('menuitem', { name: item }).click();
}

test('a sign-in is polled every 1.5 s until complete, then finished, announced and the list read again', async () => {
  let status = 'pending';
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    begin_login: () => ({ login_id: 'L1' }),
    login_status: () => ({ state: status }),
    finish_login: () => ({ id: 'n1', label: 'New Claude', pool: 'default' }),
    pending_logins: () => ({ logins: [] }),
  }), { clock: true });
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Sign in to another Claude account' }).click();
  await page.locator('.login-banner', { hasText: 'Signing in to Claude Code' }).waitFor();
  assert.deepEqual(argsOf(calls, 'begin_login'), [{ provider: 'claude', label: '', pool: 'default' }]);

  await page.clock.runFor(1500);
  await waitFor(() => argsOf(calls, 'login_status').length === 1);  // first poll
  assert.deepEqual(argsOf(calls, 'login_status')[0], { loginId: 'L1' });
  assert.ok(!commandsOf(calls).includes('finish_login'));

  // A second start while one waits starts nothing.
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Sign in to another Codex account' }).click();
  await page.locator('.notice.error', { hasText: 'A sign-in is already in progress. Finish it in Terminal or cancel it first.' }).waitFor();
  assert.equal(argsOf(calls, 'begin_login').length, 1);

  status = 'complete';
  const snapshotsBefore = argsOf(calls, 'snapshot').length;
  await page.clock.runFor(1500);
  await page.locator('.notice', { hasText: 'New Claude added to Claude Code in the default group.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'finish_login'), [{ loginId: 'L1' }]);
  assert.ok(argsOf(calls, 'snapshot').length > snapshotsBefore);
  assert.equal(await page.locator('.login-banner').count(), 0);
  const polls = argsOf(calls, 'login_status').length;
  await page.clock.runFor(6000);
  assert.equal(argsOf(calls, 'login_status').length, polls, 'no poll once the sign-in is released');
  await context.close();
});

test('an ended sign-in offers "Try again" and "Dismiss"; a reload adopts the waiting sign-in', async () => {
  let logins = [];
  let nextId = 1;
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    begin_login: () => { const id = 'L' + nextId++; logins = [{ login_id: id, provider: 'codex', label: 'Side', pool: 'default', state: 'pending' }]; return { login_id: id }; },
    login_status: () => ({ state: 'ended' }),
    cancel_login: () => { logins = []; return null; },
    pending_logins: () => ({ logins }),
  }), { clock: true });
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Sign in to another Codex account' }).click();
  await page.locator('.login-banner', { hasText: 'Signing in to Codex CLI' }).waitFor();

  await page.reload();
  await page.locator('.login-banner', { hasText: 'Signing in to Codex CLI' }).waitFor();
  assert.ok(commandsOf(calls).includes('pending_logins'));

  await page.clock.runFor(1500);
  await page.locator('.login-banner.is-error', { hasText: 'Sign-in ended without an account' }).waitFor();
  assert.deepEqual(await page.locator('.login-banner button').allInnerTexts(), ['Try again', 'Dismiss']);
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.locator('.login-banner', { hasText: 'Signing in to Codex CLI' }).waitFor();
  assert.deepEqual(argsOf(calls, 'cancel_login'), [{ loginId: 'L1' }]);
  assert.deepEqual(argsOf(calls, 'begin_login').at(-1), { provider: 'codex', label: 'Side', pool: 'default' });
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await page.locator('.notice', { hasText: 'Sign-in cancelled. No account was added.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'cancel_login').at(-1), { loginId: 'L2' });
  await context.close();
});

test('a finish that fails rests the poll until "Retry"; a forgotten sign-in ends quietly', async () => {
  let finish = () => { throw new Error('Sign-in is not finished yet.'); };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    begin_login: () => ({ login_id: 'L1' }),
    login_status: () => ({ state: 'complete' }),
    finish_login: () => finish(),
    pending_logins: () => ({ logins: [] }),
  }), { clock: true });
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Sign in to another Claude account' }).click();
  await page.clock.runFor(1500);
  await page.locator('.login-banner .usage-error').waitFor();
  const polls = argsOf(calls, 'login_status').length;
  await page.clock.runFor(4500);
  assert.equal(argsOf(calls, 'login_status').length, polls, 'the poll rests while the error shows');
  finish = () => { throw new Error('Sign-in not found. Start again.'); };
  await page.getByRole('button', { name: 'Retry' }).first().click();
  await page.locator('.login-banner', { hasText: 'Sign-in ended without an account' }).waitFor();
  await context.close();
});

test('the API-key dialog empties the credential before sending and names the pay-per-token group', async () => {
  const store = threeAccounts();
  store.projects.push({ pool: 'tokens', name: 'Pay-per-token keys', tokens: true, off: true, folders: [] });
  let seenField = null;
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    add_account: async () => {
      seenField = await page.evaluate(() => document.querySelector('dialog input[type="password"]')?.value ?? null);
      return { id: 'k1' };
    },
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Add an API key or token…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add an API key or token' });
  await dialog.waitFor();
  assert.ok(await dialog.getByText('A Claude API key always goes to the pay-per-token group').isVisible());
  await dialog.getByLabel('Account label').fill('   ');
  await dialog.locator('.credential-slot input').fill('sk-ant-secret-1');
  await dialog.getByRole('button', { name: 'Add account' }).click();
  assert.equal(await dialog.getByLabel('Account label').evaluate((input) => input.validationMessage), 'Enter an account label.');
  assert.ok(!commandsOf(calls).includes('add_account'));

  // Codex takes the setup token away; a type change clears what was typed.
  await dialog.getByLabel('Credential type').selectOption('setup_token');
  await dialog.locator('.credential-slot input').fill('typed');
  await dialog.getByLabel('Provider').selectOption('codex');
  assert.equal(await dialog.getByLabel('Credential type').inputValue(), 'api_key');
  assert.equal(await dialog.locator('.credential-slot input').inputValue(), '');
  await dialog.getByLabel('Provider').selectOption('claude');

  await dialog.getByLabel('Account label').fill(' Studio key ');
  await dialog.locator('.credential-slot input').fill('sk-ant-secret-1');
  await dialog.getByRole('button', { name: 'Add account' }).click();
  await page.locator('.notice', { hasText: 'Added to Pay-per-token keys. Turn it on there with a daily ceiling.' }).waitFor();
  assert.equal(seenField, '', 'the field is empty while the command runs');
  assert.deepEqual(argsOf(calls, 'add_account'), [{ provider: 'claude', label: 'Studio key', pool: 'default', kind: 'api_key', secret: 'sk-ant-secret-1' }]);
  // A closed dialog leaves the page on its close event, a task after it closes.
  await page.waitForFunction(() => !document.querySelector('dialog'));
  assert.ok(!(await page.content()).includes('sk-ant-secret-1'));
  assert.ok(!commandsOf(calls).includes('report_problem'));
  await context.close();
});

test('a new group id is checked by the field pattern and sent as typed', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({ add_account: () => ({}) }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Add an API key or token…' }).click();
  const dialog = page.getByRole('dialog');
  assert.deepEqual(await dialog.locator('.group-field select option').allTextContents(), ['Default group', 'Research', 'New id…']);
  await dialog.locator('.group-field select').selectOption('__new');
  await dialog.getByLabel('Provider').selectOption('codex');
  await dialog.getByLabel('Account label').fill('Client');
  await dialog.locator('.credential-slot input').fill('sk-1');
  await dialog.getByLabel('Group id').fill('Client-A');
  await dialog.getByRole('button', { name: 'Add account' }).click();
  assert.ok(!commandsOf(calls).includes('add_account'));
  await dialog.getByLabel('Group id').fill('client-a');
  await dialog.getByRole('button', { name: 'Add account' }).click();
  await page.locator('.notice', { hasText: 'Account added. Select it when you are ready.' }).waitFor();
  assert.equal(argsOf(calls, 'add_account')[0].pool, 'client-a');
  await context.close();
});

test('the row dialogs: edit trims and disables, move sends the chosen group, remove of a selected account disables first', async () => {
  const store = threeAccounts();
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    update_account: () => ({}), move_account: () => ({}),
    remove_account: () => { throw new Error('Account metadata could not be saved'); },
  }));
  await page.locator('.account-row').first().waitFor();
  await openMenuItem(page, 'Codex main', 'Rename or disable…');
  let dialog = page.getByRole('dialog', { name: 'Edit account' });
  await dialog.getByLabel('Account label').fill('  Codex side  ');
  await dialog.getByLabel('Enabled for selection and launch').uncheck();
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('.notice', { hasText: 'Account disabled. Any selection for this account has been cleared.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'update_account'), [{ id: 'x1', label: 'Codex side', enabled: false }]);

  await openMenuItem(page, 'Codex main', 'Move to another group…');
  dialog = page.getByRole('dialog', { name: 'Move to another group' });
  const move = dialog.getByRole('button', { name: 'Move' });
  assert.ok(await move.isDisabled(), 'the current group is no move');
  const hint = dialog.locator('.group-hint', { hasText: 'Group “Research”' });
  await hint.hover();
  assert.equal(await hint.locator('.group-tip').innerText(), '1 repository\nresearch', 'a group names its repositories');
  // The tip drops in from 2px higher: measure it once its entrance has played.
  await hint.evaluate((node) => Promise.all(node.querySelector('.group-tip').getAnimations().map((animation) => animation.finished)));
  assert.deepEqual(await hint.evaluate((node) => {
    const tip = node.querySelector('.group-tip');
    const box = tip.getBoundingClientRect();
    return [Math.round(box.top - node.querySelector('.group-hint-name').getBoundingClientRect().bottom), tip.contains(document.elementFromPoint(box.left + 8, box.bottom - 4))];
  }), [6, true], 'the tip sits 6px below the name and the scrolling list of groups does not cut it');
  assert.equal(await dialog.getByLabel('Group “Research”').getAttribute('aria-describedby'), await hint.locator('.group-tip').getAttribute('id'));
  await dialog.getByLabel('Group “Research”').check();
  await move.click();
  await page.locator('.notice', { hasText: 'Codex main moved to group “Research”.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'move_account'), [{ id: 'x1', pool: 'research' }]);

  await openMenuItem(page, 'Research Claude', 'Remove…');
  dialog = page.getByRole('dialog', { name: 'Remove account?' });
  await dialog.getByRole('button', { name: 'Disable and remove' }).click();
  await dialog.getByText('Research Claude is disabled now but was not removed: Account metadata could not be saved. Check storage access and retry.').waitFor();
  assert.deepEqual(argsOf(calls, 'update_account').at(-1), { id: 'c2', label: 'Research Claude', enabled: false });
  assert.deepEqual(argsOf(calls, 'remove_account'), [{ id: 'c2' }]);
  assert.ok(!commandsOf(calls).includes('report_problem'));
  await context.close();
});

test('"Launch…" starts in the last folder chosen, and a selected account with the box unchecked launches managed', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({ launch_account: () => ({ agent_tools: true }) }));
  await page.evaluate(() => localStorage.setItem('lanternwick.last-folder', '/src/research'));
  await page.reload();
  await page.locator('.account-row').first().waitFor();
  await openMenuItem(page, 'Research Claude', 'Launch…');
  const dialog = page.getByRole('dialog', { name: 'Launch Research Claude' });
  assert.equal(await dialog.locator('.folder-path').innerText(), '/src/research');
  assert.equal(await dialog.getByLabel('Isolated session').isChecked(), false);
  await dialog.getByRole('button', { name: 'Launch', exact: true }).click();
  await page.locator('.notice', { hasText: 'Terminal launch requested in your folder through the local proxy.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'launch_account'), [{ id: 'c2', mode: 'managed', workingDirectory: '/src/research' }]);
  await context.close();
});

test('"Launch…" on a Claude API key outside the pay-per-token group has "Launch" disabled', async () => {
  const store = threeAccounts();
  store.accounts.push({ id: 'k1', provider: 'claude', pool: 'default', kind: 'api_key', label: 'Studio key', enabled: true, created_at: 13 });
  const { page, calls, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store, runtime_status: () => ({ platform: 'linux', proxy_address: '127.0.0.1:1' }) }));
  await page.locator('.account-row', { hasText: 'Studio key' }).waitFor();
  await openMenuItem(page, 'Studio key', 'Launch…');
  const dialog = page.getByRole('dialog', { name: 'Launch Studio key' });
  assert.ok(await dialog.getByRole('button', { name: 'Launch', exact: true }).isDisabled());
  assert.ok(await dialog.getByText('This Claude API key is outside the pay-per-token group').isVisible());
  assert.ok(!commandsOf(calls).includes('launch_account'));
  await context.close();
});

test('the empty state leads with the newest openable backup and restores it with its summary', async () => {
  let accounts = [];
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => ({ ...threeAccounts(), accounts }),
    backups: () => ({ backups: [
      { file: 'old.json', openable: true, accounts: 2, created_at: 1000 },
      { file: 'broken.json', openable: false, accounts: 5, created_at: 3000 },
      { file: 'new.json', openable: true, accounts: 3, created_at: 2000 },
    ] }),
    restore_backup: () => { accounts = threeAccounts().accounts; return { added: 3, projects: 1, rules: 0, skipped: 0, failed: 0 }; },
  }));
  await page.getByRole('heading', { name: 'Start with one account' }).waitFor();
  await page.getByText(/A backup from .* with 3 accounts is on this computer/).waitFor();
  assert.equal(await page.locator('.page-header [data-focus="menu-add"]').count(), 0, 'the header has no add menu on an empty store');
  assert.equal(await page.locator('.account-filters').count(), 0);
  await page.getByRole('button', { name: 'Restore from backup' }).click();
  await page.locator('.notice', { hasText: '3 accounts restored, with 1 group · 0 already here.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'restore_backup'), [{ file: 'new.json' }]);
  await page.locator('.account-row').first().waitFor();
  await context.close();
});

test("the Kimi Code section's sign-in, sign-in again, launch and remove send their commands", async () => {
  const NOW_S = Math.floor(Date.now() / 1000);
  let entries = [
    { account: { id: 'k1', label: 'Kimi main', region: 'global', tier: 'Andante' },
      status: { signed_in: true, error: null, windows: [{ name: '5h', used_percent: 100, resets_at: NOW_S + 5400 }], checked_at: NOW_S - 60 } },
    { account: { id: 'k2', label: 'Kimi side', region: 'mainland-cn' }, status: { signed_in: false, error: null, windows: [] } },
  ];
  let loginState = 'pending';
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    kimi_accounts: () => ({ installed: true, current: null, accounts: entries }),
    kimi_login_begin: () => ({ login_id: 'KL1' }),
    kimi_login_status: () => ({ state: loginState }),
    kimi_login_finish: () => ({ account: { id: 'k3' } }),
    kimi_sign_in_again: () => null,
    kimi_launch: () => null,
    pick_folder: () => '/src/kimi-work',
    kimi_remove: ({ id }) => { entries = entries.filter((entry) => entry.account.id !== id); return null; },
  }), { clock: true });
  const section = page.locator('section[aria-labelledby="kimi-heading"]');
  await section.locator('.kimi-account').nth(1).waitFor();
  // A row that is not signed in dims its usage as any disabled account row does.
  await assertLooks(page, [['.kimi-account.is-disabled .kimi-usage', 'opacity', '0.55']]);
  const main = section.locator('.kimi-account', { hasText: 'Kimi main' });
  assert.equal(await main.getAttribute('data-state'), 'blocked');
  assert.equal(await main.locator('.badge').innerText(), 'Limit reached · resets in 1h 30m');
  assert.match(await main.locator('meter').getAttribute('class'), /is-blocked/);

  await section.getByRole('button', { name: 'Add Kimi Code account' }).click();
  let dialog = page.getByRole('dialog', { name: 'Add a Kimi Code account' });
  await dialog.getByLabel('Label').fill('Kimi third');
  await dialog.getByRole('button', { name: 'Open sign-in' }).click();
  await dialog.getByText('Waiting for the sign-in in Terminal…').waitFor();
  assert.deepEqual(argsOf(calls, 'kimi_login_begin'), [{ label: 'Kimi third', region: 'mainland-cn' }]);
  loginState = 'complete';
  await page.clock.runFor(1500);
  await page.locator('.notice', { hasText: 'Kimi Code account saved.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'kimi_login_finish'), [{ id: 'KL1' }]);

  await section.locator('.kimi-account', { hasText: 'Kimi side' }).getByRole('button', { name: 'Sign in again' }).click();
  await page.locator('.notice', { hasText: 'Sign in to Kimi side in Terminal. The row updates when you finish.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'kimi_sign_in_again'), [{ id: 'k2' }]);

  await main.getByRole('button', { name: 'Launch…' }).click();
  dialog = page.getByRole('dialog', { name: 'Launch Kimi main' });
  await dialog.getByRole('button', { name: 'Launch', exact: true }).click();
  await dialog.getByText('Choose a folder.').waitFor();
  await dialog.getByRole('button', { name: 'Choose folder…' }).click();
  await dialog.getByText('/src/kimi-work').waitFor();
  await dialog.getByRole('button', { name: 'Launch', exact: true }).click();
  await page.locator('.notice', { hasText: 'Terminal launch requested for Kimi main.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'kimi_launch'), [{ id: 'k1', workingDirectory: '/src/kimi-work' }]);
  // The next launch starts at the folder chosen last.
  await main.getByRole('button', { name: 'Launch…' }).click();
  dialog = page.getByRole('dialog', { name: 'Launch Kimi main' });
  await dialog.locator('.folder-path', { hasText: '/src/kimi-work' }).waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => !document.querySelector('dialog'));

  await page.getByRole('button', { name: 'More actions for Kimi main' }).click();
  await page.getByRole('menuitem', { name: 'Remove…' }).click();
  dialog = page.getByRole('dialog', { name: 'Remove Kimi main?' });
  await dialog.getByRole('button', { name: 'Remove account' }).click();
  await page.locator('.notice', { hasText: 'Kimi Code account removed.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'kimi_remove'), [{ id: 'k1' }]);
  assert.equal(await section.locator('.kimi-account', { hasText: 'Kimi main' }).count(), 0);
  await context.close();
});

test('"Organization…" places the account, locks the box of its main organization and warns about groups outside', async () => {
  const store = threeAccounts();
  store.organizations = [{ id: 'acme', name: 'Acme' }, { id: 'lab', name: 'Lab' }];
  store.projects[0].organizations = ['lab'];
  store.also_organizations = { c2: ['lab'] };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store,
    organization_assign: () => ({ outside: [], team: 'not_claimed', teammates: 0 }),
  }));
  await page.locator('.account-row').first().waitFor();
  await openMenuItem(page, 'Research Claude', 'Organization…');
  const dialog = page.getByRole('dialog', { name: 'Organization of Research Claude' });
  await dialog.getByLabel('Belongs to').selectOption('lab');
  assert.ok(await dialog.getByLabel('Lab', { exact: true }).isDisabled());
  assert.equal(await dialog.getByLabel('Lab', { exact: true }).isChecked(), false);
  await dialog.getByLabel('Belongs to').selectOption('acme');
  await dialog.getByText('These groups keep using this account, though their organizations would not be among its own: Research.').waitFor();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.notice', { hasText: 'Saved for Research Claude.' }).waitFor();
  // It had a further organization before, so the whole list is sent.
  assert.deepEqual(argsOf(calls, 'organization_assign'), [{ account: 'c2', choice: null, organizations: ['acme'], also: null, team: false }]);
  await context.close();
});

test('the import sums up what Claude Swap gave, and a hand-over already held here cannot be received', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    import_claude_swap: () => ({ imported: [{}, {}, {}], skipped: 1, failed: 0, claude_swap_running: false }),
    open_handover: () => ({ record: 'signed' }),
    receive_handover: ({ apply }) => (apply ? { login: { login_id: 'H1' } }
      : { label: 'Anna Claude', provider: 'claude', to: 'Bo', pool: 'research', group: { name: 'Their research' },
        organizations: [{ name: 'Acme', here: false }], held: true }),
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Import from Claude Swap' }).click();
  await page.locator('.notice.success', { hasText: '3 Claude Swap accounts imported or updated in the default group · 1 skipped.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'import_claude_swap'), [{ pool: 'default' }]);

  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Receive a hand-over…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Receive Anna Claude' });
  await dialog.getByText('It joins group “Research”.').waitFor();
  await dialog.getByText('Organization “Acme” is not on this computer; the account stays personal until you assign it.').waitFor();
  await dialog.getByText('This computer already holds this sign-in. There is nothing to receive.').waitFor();
  assert.ok(await dialog.getByRole('button', { name: 'Sign in' }).isDisabled());
  assert.deepEqual(argsOf(calls, 'receive_handover'), [{ record: { record: 'signed' }, signer: null, apply: false }]);
  await context.close();
});

test('a held sign-in is drawn right after the page notice, above the usage notice', async () => {
  const analytics = { available: true, enabled: true, notice_pending: true };
  const { page, context } = await openInShell(browser, server, nativeSide({
    pending_logins: () => ({ logins: [{ login_id: 'L9', provider: 'claude', label: '', pool: 'default', state: 'pending' }] }),
    login_status: () => ({ state: 'pending' }),
    analytics_status: () => analytics, analytics_notice_shown: () => analytics,
  }));
  await page.locator('.login-banner').waitFor();
  await page.locator('.usage-question').waitFor();
  const order = await page.evaluate(() => [...document.querySelector('.login-banner').parentElement.children]
    .map((child) => child.className).filter((name) => /login-banner|usage-question/.test(name)));
  assert.deepEqual(order, ['login-banner', 'usage-question']);
  await context.close();
});

test('a finished sign-in whose organization has a group offers to move it there', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    pending_logins: () => ({ logins: [{ login_id: 'L9', provider: 'claude', label: '', pool: 'default', state: 'pending' }] }),
    login_status: () => ({ state: 'complete' }),
    finish_login: () => ({ id: 'n1', label: 'New seat', pool: 'default', organization_group: { name: 'Research', pool: 'research' } }),
    move_account: () => ({}),
  }), { clock: true });
  await page.locator('.login-banner').waitFor();
  await page.clock.runFor(1500);
  const notice = page.locator('.notice', { hasText: 'New seat added to Claude Code in the default group.' });
  await notice.waitFor();
  await notice.getByRole('button', { name: 'Move it to “Research”' }).click();
  await page.locator('.notice', { hasText: 'New seat moved to group “Research”.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'move_account'), [{ id: 'n1', pool: 'research' }]);
  await context.close();
});
