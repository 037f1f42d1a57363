// The Settings page against canned answers: its folds, backups with their restore and the notice of
// a restore found at start, a Debian copy's update command, the language choice, and automatic
// switching reached from the Accounts view's bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, assertLooks, waitFor } from './harness.mjs';
import { nativeSide, threeAccounts, NOW } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

async function until(check) {
  await waitFor(check);
  assert.ok(check());
}

const FOLD_TITLES = ['Automatic switching', 'Balancing between groups', 'Coding sessions', 'Session duty officer', 'Sessions after a restart',
  'Your own sign-in', 'Codex in group folders', 'Terminals in organization folders', 'Running in the background', 'Updates', 'Language and appearance', 'Backups', 'Usage counts'];

function backupsStore() {
  const store = {
    backups: [{ file: 'backup-2.json.enc', created_at: NOW - 3600, accounts: 3, openable: true },
      { file: 'backup-1.json.enc', created_at: NOW - 86400, accounts: 1, openable: false }],
  };
  return {
    store,
    answers: {
      backups: () => ({ directory: '/home/u/.local/share/lanternwick/backups', enabled: true, backups: store.backups, last_error: null,
        ...(store.restoredAtStart ? { restored_at_start: store.restoredAtStart } : {}) }),
      backup_now: () => {
        store.backups = [{ file: 'backup-3.json.enc', created_at: NOW, accounts: 3, openable: true }, ...store.backups];
        return {};
      },
      restore_backup: () => ({ added: 2, skipped: 1, failed: 0, projects: 1, rules: 0, settings: true, returned_to_default: 0 }),
    },
  };
}

async function openSettings(page) {
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-settings"]').click();
  await page.locator('[data-fold="usage-counts"]').waitFor();
}

const openFold = (page, key) => page.locator(`[data-fold="${key}"] .fold-toggle`).click();

test('the folds come in order; a backup is made and another restored, and a file-held key is named as such', async () => {
  const backups = backupsStore();
  const { page, calls, errors, context } = await openInShell(browser, server, nativeSide({
    ...backups.answers,
    runtime_status: () => ({ platform: 'linux', vault: 'file', proxy_address: '127.0.0.1:47431' }),
    login_item: () => ({ available: true, enabled: false }),
    update_status: () => ({ available: false, enabled: false, state: 'idle', current: '1.4.0' }),
    analytics_status: () => ({ available: true, enabled: true, notice_pending: false }),
  }));
  await openSettings(page);
  assert.deepEqual(await page.locator('.fold-title').allInnerTexts(), FOLD_TITLES);
  assert.equal(await page.locator('[data-fold="background"] .fold-state').innerText(), 'Off');
  assert.equal(await page.locator('[data-fold="usage-counts"] .fold-state').innerText(), 'On');
  await openFold(page, 'backups');
  const body = page.locator('[data-fold="backups"] .fold-content');
  await body.getByText("The key stays in Lanternwick's data folder. These backups cannot be opened without that folder.").waitFor();
  assert.equal(await body.getByText('Secret Service').count(), 0);
  assert.equal(await body.locator('.policy-row').count(), 2);
  assert.match(await body.locator('.policy-row').nth(1).innerText(), /1 account · made on another computer/);
  assert.equal(await body.getByRole('button', { name: 'Restore…' }).count(), 1, 'a backup made elsewhere offers nothing');

  await body.getByRole('button', { name: 'Back up now' }).click();
  await page.locator('.notice', { hasText: 'Backup saved.' }).waitFor();
  assert.equal(await body.locator('.policy-row').count(), 3);
  assert.equal(argsOf(calls, 'backup_now').length, 1);

  await body.getByRole('button', { name: 'Restore…' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('It holds 3 accounts.', { exact: false }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.locator('.notice', { hasText: '2 accounts restored, with 1 group, settings · 1 already here.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'restore_backup'), [{ file: 'backup-3.json.enc' }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the keyring note stays for a keyring-held key on Linux', async () => {
  const backups = backupsStore();
  const { page, context } = await openInShell(browser, server, nativeSide({
    ...backups.answers, runtime_status: () => ({ platform: 'linux', vault: 'secret_service', proxy_address: '127.0.0.1:47431' }),
  }));
  await openSettings(page);
  await openFold(page, 'backups');
  await page.getByText('The key stays in this computer’s Secret Service keyring.', { exact: false }).waitFor();
  await context.close();
});

test('a restore found at start is told once per backup file, and the accounts are read again', async () => {
  const backups = backupsStore();
  backups.store.restoredAtStart = { file: 'backup-2.json.enc', created_at: NOW - 3600,
    restored: { added: 3, skipped: 0, failed: 0, projects: 0, rules: 0, settings: false, returned_to_default: 0 } };
  const { page, calls, context } = await openInShell(browser, server, nativeSide(backups.answers));
  const told = page.locator('.notice', { hasText: 'and restored it: 3 accounts restored · 0 already here.' });
  await told.waitFor();
  await page.waitForFunction(() => localStorage.getItem('lanternwick.restored.backup-2.json.enc') === '1');
  await until(() => argsOf(calls, 'snapshot').length >= 2);

  await page.reload();
  await openSettings(page);
  await openFold(page, 'backups');
  const rows = page.locator('.backup-list .policy-row');
  await rows.first().waitFor();
  backups.store.backups = [{ file: 'backup-3.json.enc', created_at: NOW, accounts: 3, openable: true }, ...backups.store.backups];
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.backup-list .policy-row').length === 3);
  assert.equal(await told.count(), 0, 'the same restore is not told again');

  backups.store.restoredAtStart = { ...backups.store.restoredAtStart, file: 'backup-9.json.enc' };
  await page.getByRole('button', { name: 'Refresh' }).click();
  await told.waitFor();
  await context.close();
});

test('a Debian copy with a newer package shows its command, selected whole on a click, with Copy, and checking asks the native side', async () => {
  let checks = 0;
  const deb = { available: false, enabled: false, state: 'idle', current: '1.4.0',
    deb: { action: 'available', latest: '1.5.0', current: '1.4.0', command: 'curl -fsSLO https://example.invalid/l.deb && sudo apt install ./l.deb', prerequisites: ['curl', 'gpgv'] } };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    update_status: () => deb,
    check_for_updates: () => { checks += 1; return deb; },
  }));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await openSettings(page);
  await openFold(page, 'updates');
  const block = page.locator('.deb-commands');
  assert.equal(await block.locator('pre').innerText(), deb.deb.command);
  // One click selects the whole command, in its 8px box.
  await assertLooks(page, [['.deb-commands pre', 'user-select', 'all'], ['.deb-commands pre', 'padding-left', '8px']]);
  await page.getByText('The command needs curl and gpgv', { exact: false }).waitFor();
  await block.getByRole('button', { name: 'Copy' }).click();
  await block.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), deb.deb.command);
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await page.locator('.notice', { hasText: 'Version 1.5.0 is out; this copy is version 1.4.0.' }).waitFor();
  assert.equal(checks, 1);
  assert.ok(argsOf(calls, 'update_status').length >= 2);
  await context.close();
});

test('choosing Русский reloads the page in Russian and tells the native side', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide());
  await openSettings(page);
  await openFold(page, 'language');
  await page.getByRole('radio', { name: 'Русский' }).click();
  await page.locator('[data-focus="nav-settings"]', { hasText: 'Настройки' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
  assert.deepEqual(argsOf(calls, 'set_language').map((args) => args.locale), ['en', 'ru']);
  await context.close();
});

test('a language choice the storage refuses keeps the page as it is and says so', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide());
  await openSettings(page);
  await page.evaluate(() => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function refuse(key, value) {
      if (key === 'lanternwick.locale') throw new DOMException('refused', 'QuotaExceededError');
      return setItem.call(this, key, value);
    };
    window.__samePage = true;
  });
  await openFold(page, 'language');
  await page.getByRole('radio', { name: 'Русский' }).click();
  await page.locator('.notice', { hasText: 'The language could not be saved on this machine.' }).waitFor();
  assert.equal(await page.evaluate(() => window.__samePage === true && document.documentElement.lang), 'en');
  assert.equal(await page.getByRole('radio', { name: 'Same as system' }).isChecked(), true);
  assert.deepEqual(argsOf(calls, 'set_language').map((args) => args.locale), ['en']);
  await context.close();
});

test('the bar opens the switching fold; turning switching on for Claude Code stores the defaults, and Stop turns it off', async () => {
  const snapshot = threeAccounts();
  snapshot.accounts[1].pool = 'default';
  snapshot.policies = [];
  const { page, calls, errors, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => snapshot,
    set_policy: ({ policy }) => {
      snapshot.policies = [policy];
      return {};
    },
  }));
  await page.locator('.rotation-bar').getByText('Automatic switching is off.').waitFor();
  await page.getByRole('button', { name: 'Open Settings' }).click();
  await page.locator('.rotation-panel').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'fold-switching');

  await page.getByRole('button', { name: 'Turn on for Claude Code' }).click();
  await page.locator('.notice', { hasText: 'Automatic switching is on for Claude Code in the default group. It moves at 90% used to an account with at least 10 points more headroom.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_policy'), [{ policy: { provider: 'claude', pool: 'default', target: 'claude_cli', enabled: true,
    threshold_percent: 90, hysteresis_percent: 10, cooldown_seconds: 1800, max_age_seconds: 300, last_switched_at: null } }]);
  assert.equal(await page.locator('[data-fold="switching"] .fold-state').innerText(), 'On for 1 group');
  assert.equal(await page.getByRole('button', { name: 'Turn on for Claude Code' }).count(), 0);
  assert.match(await page.locator('.rotation-row').innerText(), /Claude Code · Default group · Claude Code account · at 90% used/);

  await page.getByRole('button', { name: 'Stop automatic switching for Claude Code in the default group · Claude Code account' }).click();
  await page.locator('.notice', { hasText: 'Automatic switching stopped for Claude Code in the default group.' }).waitFor();
  assert.equal(argsOf(calls, 'set_policy')[1].policy.enabled, false);
  assert.equal(await page.locator('.rotation-row').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('while the snapshot cannot be read, an unfolded section that needs none reads its own answer', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => { throw new Error('The account store could not be read.'); },
    capacity: () => ({ cap: null, used: 1 }),
    own_sign_in: () => ({ on: true }),
  }));
  await page.locator('[data-focus="nav-settings"]').click();
  await page.locator('[data-fold="usage-counts"]').waitFor();
  await openFold(page, 'session-limit');
  await page.locator('[data-fold="session-limit"] .fold-content').getByText('Working now: 1, 0 quiet or waiting not counted.').waitFor();
  await openFold(page, 'own-sign-in');
  await page.locator('[data-fold="own-sign-in"] .fold-content').getByLabel('Use my own Claude Code and Codex sign-in').waitFor();
  assert.equal(argsOf(calls, 'capacity').length, 1);
  assert.equal(argsOf(calls, 'own_sign_in').length, 1);
  await context.close();
});

test('the session limit dialog checks its figures and sends only what changed; Remove limit clears it', async () => {
  let capacity = { cap: null, used: 3, quiet: 1, stalled: 1, board_share: 2, board_used: 0, board_share_set: false };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    capacity: (args) => {
      if (args.clear) capacity = { ...capacity, cap: null };
      else if (args.cap !== null) capacity = { ...capacity, cap: args.cap, board_share: args.board ?? 1, board_share_set: args.board !== null };
      return capacity;
    },
  }));
  await openSettings(page);
  await openFold(page, 'session-limit');
  const body = page.locator('[data-fold="session-limit"] .fold-content');
  await body.getByText('Working now: 3, 2 quiet or waiting not counted.').waitFor();
  assert.equal(await body.getByText('Board runs:', { exact: false }).count(), 0, 'no share line without a limit');

  await body.getByRole('button', { name: 'Set limit…' }).click();
  const dialog = page.getByRole('dialog');
  const focused = () => page.evaluate(() => document.activeElement.closest('label, .field')?.textContent || '');
  await dialog.getByLabel('Sessions').fill('0');
  await dialog.getByRole('button', { name: 'Save limit' }).click();
  await dialog.getByText('Give the session limit as a whole number from 1 to 500.').waitFor();
  assert.match(await focused(), /^Sessions/, 'a refused limit takes the focus to its field');
  await dialog.getByLabel('Sessions').fill('5');
  assert.equal(await dialog.getByLabel('Board runs').getAttribute('placeholder'), '2');
  await dialog.getByLabel('Board runs').fill('8');
  await dialog.getByRole('button', { name: 'Save limit' }).click();
  await dialog.getByText("Give the board's share as a whole number from 0 to the session limit.").waitFor();
  assert.match(await focused(), /^Board runs/, 'a refused share takes the focus to its field');
  await dialog.getByLabel('Board runs').fill('');
  await dialog.getByLabel('Sessions').fill('4');
  await dialog.getByRole('button', { name: 'Save limit' }).click();
  await page.locator('.notice', { hasText: 'Limit saved: 4 working sessions.' }).waitFor();
  const writes = argsOf(calls, 'capacity').filter((args) => args.cap !== null || args.clear);
  assert.deepEqual(writes, [{ cap: 4, clear: false, board: null, boardDefault: false }]);
  assert.equal(await page.locator('[data-fold="session-limit"] .fold-state').innerText(), '3 of 4 working');

  await body.getByRole('button', { name: 'Remove limit' }).click();
  await page.locator('.notice', { hasText: 'Limit removed.' }).waitFor();
  assert.equal(argsOf(calls, 'capacity').filter((args) => args.clear).length, 1);
  assert.equal(await page.locator('[data-fold="session-limit"] .fold-state').innerText(), 'No limit');
  await context.close();
});

test('a Codex route conflict keeps it from turning on; a route that is on still turns off', async () => {
  let route = { on: false, applied: false, projects: ['Research'], conflict: 'Codex already has a provider named lanternwick.' };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    codex_route: ({ enabled }) => {
      if (enabled !== null) route = { ...route, on: enabled, applied: enabled };
      return route;
    },
  }));
  await openSettings(page);
  await openFold(page, 'codex-route');
  const body = page.locator('[data-fold="codex-route"] .fold-content');
  await body.getByText('Groups with a Codex account: Research.').waitFor();
  assert.ok(await body.getByRole('button', { name: 'Turn on' }).isDisabled());

  route = { ...route, on: true, applied: true };
  await page.getByRole('button', { name: 'Refresh' }).click();
  await body.getByText('On: Codex goes through Lanternwick.').waitFor();
  await body.getByRole('button', { name: 'Turn off' }).click();
  await page.locator('.notice', { hasText: 'Codex uses your own sign-in again.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'codex_route').filter((args) => args.enabled !== null), [{ enabled: false }]);
  await context.close();
});

test('the terminal hook notice shows once with Open Settings, which opens the terminals fold', async () => {
  let pending = { organization: 'Acme', group: 'Acme work' };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    shell_hook_notice: () => pending,
    acknowledge_shell_hook_notice: () => { pending = null; return null; },
    shell_hook_status: () => ({ hook: 'default_on', files: [{ shell: 'bash', path: '/home/u/.bashrc', state: 'written' }],
      home: '/home/u', organizations: ['Acme'], can_change: true, map: 'ok', unmapped: [], codex_organizations: [] }),
  }));
  const notice = page.locator('.notice', { hasText: "Terminals now work in Acme's context in its folders. New terminals opened in Acme work's folders" });
  await notice.waitFor();
  await until(() => argsOf(calls, 'acknowledge_shell_hook_notice').length === 1 && argsOf(calls, 'shell_hook_status').length === 1);
  await notice.getByRole('button', { name: 'Open Settings' }).click();
  await page.locator('[data-fold="terminals"] .fold-content').getByText("On: new terminals in Acme's folders work in its context.").waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.focus === 'shell-hook-toggle');
  assert.equal(await page.locator('[data-fold="terminals"] .fold-state').innerText(), 'On');
  await context.close();
});

test('balancing sends the group that joins, then offers it backup; the default group never', async () => {
  let balance = { on: false, all_new: false, available: [{ pool: 'default', chosen: false }, { pool: 'research', name: 'Research', chosen: false }] };
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    balance: (args) => {
      const add = new Set(args.add);
      balance = { ...balance, on: balance.on || add.size > 0, available: balance.available.map((group) => ({ ...group, chosen: group.chosen || add.has(group.pool) })) };
      return balance;
    },
  }));
  await openSettings(page);
  assert.equal(await page.locator('[data-fold="balancing"] .fold-state').innerText(), 'Off');
  await openFold(page, 'balancing');
  const body = page.locator('[data-fold="balancing"] .fold-content');
  assert.equal(await body.getByLabel('Backup: lends only').count(), 0);
  await body.getByLabel('Research').check();
  await page.locator('.notice', { hasText: 'Research takes part in balancing.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'balance').filter((args) => args.add.length > 0), [{ add: ['research'], remove: [], allNew: null, backupAdd: [], backupRemove: [] }]);
  assert.equal(await body.getByLabel('Backup: lends only').count(), 1);
  await body.getByLabel('Default group').check();
  await page.locator('.notice', { hasText: 'Default group takes part in balancing.' }).waitFor();
  assert.equal(await body.getByLabel('Backup: lends only').count(), 1, 'the default group offers no backup');
  assert.equal(await page.locator('[data-fold="balancing"] .fold-state').innerText(), 'On');
  await context.close();
});

test('the switching editor refuses a headroom at the threshold, and saving an edited policy keeps its last switch', async () => {
  const snapshot = threeAccounts();
  snapshot.accounts[1].pool = 'default';
  snapshot.policies = [{ provider: 'claude', pool: 'default', target: 'managed', enabled: false, threshold_percent: 80,
    hysteresis_percent: 5, cooldown_seconds: 600, max_age_seconds: 120, last_switched_at: NOW - 50 }];
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => snapshot,
    set_policy: ({ policy }) => { snapshot.policies = [policy]; return {}; },
  }));
  await openSettings(page);
  await openFold(page, 'switching');
  await page.locator('[data-focus="menu-policies"]').click();
  assert.deepEqual(await page.locator('.menu-item').allInnerTexts(),
    ['Edit Claude Code in the default group · Managed route…', 'New automatic switching…']);
  await page.locator('.menu-item').first().click();
  const dialog = page.getByRole('dialog');
  assert.equal(await dialog.getByLabel('Switch at usage (%)').inputValue(), '80');
  await dialog.getByLabel('Headroom below threshold (points)').fill('80');
  await dialog.getByRole('button', { name: 'Save' }).click();
  assert.equal(await dialog.getByLabel('Headroom below threshold (points)').evaluate((input) => input.validationMessage),
    'Headroom must be less than the usage threshold.');
  assert.equal(argsOf(calls, 'set_policy').length, 0);
  await dialog.getByLabel('Headroom below threshold (points)').fill('9.5');
  await dialog.getByText('Turn on automatic switching').click();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.notice', { hasText: 'Automatic switching saved and turned on.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_policy'), [{ policy: { provider: 'claude', pool: 'default', target: 'managed', enabled: true,
    threshold_percent: 80, hysteresis_percent: 9.5, cooldown_seconds: 600, max_age_seconds: 120, last_switched_at: NOW - 50 } }]);

  await page.locator('[data-focus="menu-policies"]').click();
  await page.getByRole('menuitem', { name: 'New automatic switching…' }).click();
  const fresh = page.getByRole('dialog', { name: 'Automatic switching' });
  // A new policy opens on the defaults, even where one is stored for the first provider and group.
  assert.equal(await fresh.getByLabel('Switch at usage (%)').inputValue(), '90');
  assert.equal(await fresh.getByLabel('Turn on automatic switching').isChecked(), false);
  await fresh.getByLabel('Provider').selectOption('codex');
  assert.equal(await fresh.getByLabel('Switch at usage (%)').inputValue(), '90');
  assert.equal(await fresh.getByLabel('Turn on automatic switching').isChecked(), false, 'a new policy starts off');
  await fresh.getByRole('button', { name: 'Save' }).click();
  await page.locator('.notice', { hasText: 'Automatic switching saved; it is off.' }).waitFor();
  assert.equal(argsOf(calls, 'set_policy').at(-1).policy.enabled, false);
  await context.close();
});
