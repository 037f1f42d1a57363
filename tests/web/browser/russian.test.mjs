// With the locale ru, a walk of Accounts, API keys, Sessions, Classes and the dialogs they open shows no
// text node that is still an English key of the Russian table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, englishLeft } from './harness.mjs';
import { nativeSide, threeAccounts, NOW } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

function side() {
  const store = threeAccounts();
  store.machines = [{ name: 'studio', pool: 'machine_studio', created_at: 5 }];
  store.organizations = [{ id: 'org1', name: 'Acme' }];
  store.rules = [{ path: '/src/client', provider: 'claude', account_id: 'c1', target: 'managed', enabled: false, created_at: NOW - 60, expires_at: null }];
  return nativeSide({
    snapshot: () => store,
    attention: () => ({ items: [{ reason: 'usage_failing', account_id: 'x1', action: { window: 'check_usage' } }] }),
    kimi_accounts: () => ({ installed: true, current: null, accounts: [
      { account: { id: 'k1', label: 'Kimi main', region: 'global' }, status: { signed_in: true, windows: [{ name: '5h', used_percent: 20, resets_at: NOW + 600 }], checked_at: NOW - 60 } }] }),
    session_rows: () => ({ here: { rows: [
      { id: 'pid:1', group: 'running', why: 'working', acts: ['attach', 'end'], agent: 'codex', folder: '/src/app', launch_id: 'L1' }], degraded: [] },
    machines: [{ machine: 'studio', status: 'unreachable', read_at: NOW }] }),
    sessions_restart_status: () => ({ wave: 'w', at: NOW - 60, done_at: null, counts: { pending: 1, back: 0, failed: 0 }, sessions: [{ session_id: 's', folder: '/src/app', state: 'pending' }] }),
    sessions_restart_plan: () => ({ restart: [{ session_id: 's', folder: '/src/app', how: 'in_place' }], skipped: [], digest: 'd' }),
    openrouter_status: () => ({ saved: true, model: null, credit: { label: 'sk-or-v1-abc1', usage_daily: 1 } }),
    openrouter_keys: () => ({ projects: [{ pool: 'research', name: 'Research' }], keys: [] }),
    openrouter_models: () => ({ available: false }),
    ceilings: () => ({ ceilings: [{ scope: { kind: 'machine' }, usd: 10, active: true }], questions: [{ id: 'q', scope: { kind: 'machine' }, usd: 10, double_usd: 20, reached_at: NOW }] }),
    brindlepost_keys: () => ({ state: 'ok', keys: [{ slot: 'OR_KEY', kind: 'openrouter', can_add: true, added: [] }] }),
    targets: () => ({ targets: [] }),
    remote_status: () => ({ groups: [] }),
    project_roots: () => ({ research: [{ folder: '/src/research', branch: 'main', derived: [] }] }),
  });
}

// Opens each entry of the menu behind `button`, checks the page, and closes what opened.
async function walkMenu(page, button, seen) {
  await page.locator(button).click();
  const count = await page.locator('.menu-item').count();
  await page.keyboard.press('Escape');
  for (let index = 0; index < count; index += 1) {
    await page.locator(button).click();
    await page.locator('.menu-item').nth(index).click();
    await page.waitForTimeout(150);
    seen.push(...await englishLeft(page));
    while (await page.locator('dialog').count() > 0) {
      await page.keyboard.press('Escape');
      await page.waitForTimeout(50);
    }
  }
}

test('the Russian page leaves no English key on screen', async () => {
  const { page, context } = await openInShell(browser, server, side(), { locale: 'ru' });
  await page.locator('.account-row').nth(2).waitFor();
  await page.locator('.kimi-account').waitFor();
  const seen = [...await englishLeft(page)];
  for (const button of ['[data-focus="menu-add"]', '[data-focus="menu-c1"]', '[data-focus="menu-x1"]', '[data-focus="menu-kimi-k1"]']) {
    await walkMenu(page, button, seen);
  }
  await page.locator('[data-focus="nav-tokens"]').click();
  await page.locator('[data-fold="keys-brindlepost"] .key-row').waitFor();
  seen.push(...await englishLeft(page));
  await walkMenu(page, '[data-focus="menu-key-machine"]', seen);
  await page.locator('[data-focus="nav-sessions"]').click();
  await page.locator('.session-row').first().waitFor();
  seen.push(...await englishLeft(page));
  for (const key of ['sessions-new', 'session-pid:1-end']) {
    await page.locator(`[data-focus="${key}"]`).click();
    await page.locator('dialog').waitFor();
    seen.push(...await englishLeft(page));
    await page.keyboard.press('Escape');
  }
  await page.locator('[data-focus="nav-projects"]').click();
  await page.locator('[data-focus="fold-group-research"]').waitFor();
  await page.locator('[data-focus="fold-folder-rules"]').click();
  await page.locator('.rule-card').waitFor();
  assert.equal(await page.locator('[data-fold="folder-rules"] .fold-state').textContent(), '0 действуют', 'the count takes its own Russian form');
  seen.push(...await englishLeft(page));
  await walkMenu(page, '[data-focus="menu-group-research"]', seen);
  for (const key of ['new-project', 'add-rule', 'rule-0-edit']) {
    await page.locator(`[data-focus="${key}"]`).click();
    await page.locator('dialog').waitFor();
    seen.push(...await englishLeft(page));
    await page.keyboard.press('Escape');
  }
  assert.deepEqual([...new Set(seen)], []);
  await context.close();
});

test('Activity, Statistics, About and the tour in Russian leave no English key on screen', async () => {
  const day = (offset) => new Date(Date.UTC(2026, 2, 1 + offset)).toISOString().slice(0, 10);
  const counts = { requests: 100, ok: 97, limited: 2, failed: 1, input_tokens: 10, output_tokens: 5, cache_read_tokens: 30, cache_write_tokens: 1, cost_micros: 5000 };
  const { page, context } = await openInShell(browser, server, nativeSide({
    analytics_status: () => ({ available: true, enabled: true, notice_pending: true, installation_id: null }),
    analytics_notice_shown: () => ({ available: true, enabled: true, notice_pending: true, installation_id: null }),
    analytics_notice_seen: () => ({ available: true, enabled: true, notice_pending: false }),
    sessions: () => ({ sessions: [{ id: 's', state: 'running', agent: 'codex', account_id: 'x1', mode: 'isolated', working_directory: '/src/a', started_at: NOW - 60 }] }),
    session_tree: () => ({ counts: { live: 1, working: 1, quiet: 0, managed: 1, by_pool: { unmanaged: 1 } },
      findings: [{ kind: 'gone', folder: '/src/old' }], context: { hook: 'on', organizations: [{ context: 'org:o', live: 1, managed: 0, other: 1 }] },
      live: [{ pid: 3, agent: 'codex', folder: '/src/a', quiet: false, surface: 'cli' }],
      launches: [{ launch_id: 'L', launched_at: NOW - 600, folder: '/src/a', state: 'ended', surface: 'window' }] }),
    events: () => ({ events: [
      { at: NOW - 30, action: 'rotation', detail: 'switched_on_limit', account_id: 'c1' },
      { at: NOW - 86400, action: 'login', detail: 'timeout', account_id: 'gone' },
      { at: NOW - 86400 * 3, action: 'odd.thing', detail: '5xx', account_id: null }], next_before: null }),
    statistics: () => ({ from: day(0), to: day(6), since: day(0), total: counts,
      switching: { days: 7, rotations: 2, rotations_failed: 0, automatic_switch_failed_share: 0, limit_stops: 0, limit_stops_resumed: 0, limit_stop_resumed_share: null },
      organizations: [{ organization: 'personal', name: null, ...counts }], groups: [{ pool: 'default', name: null, ...counts }],
      projects: [{ project: 'p', name: null, groups: [], ...counts }], accounts: [{ account_id: 'gone', label: null, provider: 'claude', ...counts }],
      agents: [{ agent: 'mystery', ...counts }], routes: [{ project_name: null, pool: 'default', label: null, agent: 'codex', ...counts }],
      by_day: [{ day: day(1), groups: [{ pool: 'default', requests: 100, tokens: 46 }], ...counts }] }),
    openrouter_keys: () => ({ keys: [{ pool: null }, { pool: 'research', project: null }] }),
    agents_overview: () => ({ permissions: 'other', default: null, agents: [
      { id: 'codex', name: 'Codex', command: 'codex', installed: true, switchable: true, enabled: true },
      { id: 'hermes', name: 'Hermes', command: 'hermes', installed: true, switchable: true, enabled: false, disabled: true },
      { id: 'aider', name: 'Aider', command: 'aider', installed: true, switchable: false },
      { id: 'goose', name: 'Goose', installed: false, install: 'brew install goose', maker: 'Block' }] }),
    agent_setup: () => ({ agent_prompt: 'prompt', translocated: true, connected: { claude_code: false, codex: true }, proved: { client: 'codex' },
      cli_path: '', can_link: true, linked_cli: false, commands: { claude_code: 'c', codex: 'x', claude_plugin: 'p' } }),
    hermes_model: () => { throw new Error('offline'); },
    chains: () => ({ chains: [{ scope: { kind: 'machine' }, executors: [{ agent: 'codex', account_id: 'x1' }, { agent: 'hermes' }] }],
      readiness: { machine: [{ agent: 'codex', state: 'ready', account_label: 'Codex main' }, { agent: 'hermes', state: 'skipped', reason: 'agent_disabled' }] },
      last_handover: { at: NOW - 100, workflow: 'wf-123456789012', outcome: 'offered', skipped: [{ agent: 'hermes', reason: 'agent_disabled' }] },
      limits_known: false }),
    ceilings: () => ({ ceilings: [], questions: [] }),
    openrouter_status: ({ pool }) => { if (pool) throw new Error('offline'); return { model: null, credit: null, credit_error: 'Not read' }; },
  }), { locale: 'ru', tour: true });
  const seen = [];
  await page.locator('.usage-question').waitFor();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="usage-ok"]').click();
  await page.locator('.tour-card').waitFor();
  for (let step = 0; step < 5; step += 1) {
    await page.locator(`.tour-dots span:nth-child(${step + 1}).is-on`).waitFor();
    seen.push(...await englishLeft(page));
    await page.locator('[data-focus="tour-next"]').click();
  }
  await page.locator('.tour-card').waitFor({ state: 'detached' });
  await page.locator('[data-focus="nav-activity"]').click();
  await page.locator('.events-panel .event-row').first().waitFor();
  await page.locator('.session-tree .event-row').waitFor();
  await page.locator('[data-focus="fold-launches-day"]').click();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="activity-kind"]').selectOption('errors');
  await page.locator('.events-count').waitFor();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="nav-stats"]').click();
  await page.locator('.stat-tiles').waitFor();
  await page.locator('[data-fold="stat-keys"] tbody tr').nth(1).waitFor();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="chart-requests"]').click();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="nav-about"]').click();
  await page.locator('[aria-labelledby="product-heading"]').waitFor();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="nav-agents"]').click();
  await page.locator('.agent-row').first().waitFor();
  await page.locator('#connect-panel [data-copy-row="copy-onboard"]').waitFor();
  await page.locator('[data-focus="agents-available"]').click();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="chain-edit-machine"]').click();
  await page.locator('dialog').waitFor();
  seen.push(...await englishLeft(page));
  await page.keyboard.press('Escape');
  await page.locator('[data-focus="chain-clear-machine"]').click();
  await page.locator('dialog').waitFor();
  seen.push(...await englishLeft(page));
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Настроить' }).first().click();
  await page.locator('dialog .setup-area').waitFor();
  await page.locator('dialog .setup-area .form-note, dialog .setup-area .usage-error, dialog .setup-area .copy-row').first().waitFor();
  seen.push(...await englishLeft(page));
  await page.keyboard.press('Escape');
  assert.deepEqual([...new Set(seen)], []);
  await context.close();
});

test('Settings in Russian, every fold open and the restore dialog, leaves no English key on screen', async () => {
  const snapshot = threeAccounts();
  snapshot.accounts[1].pool = 'default';
  snapshot.policies = [{ provider: 'claude', pool: 'default', target: 'managed', enabled: true, threshold_percent: 90 }];
  const { page, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => snapshot,
    monitor_status: () => ({ running: true, sign_in_required: [], limited: [], decisions: [{ provider: 'claude', pool: 'default', target: 'managed', reason: 'cooldown' }] }),
    login_item: () => ({ available: true, enabled: true }),
    update_status: () => ({ available: true, enabled: true, state: 'idle', current: '1.4.0' }),
    analytics_status: () => ({ available: true, enabled: true, notice_pending: false, installation_id: 'inst-1' }),
    backups: () => ({ enabled: true, directory: '/b', backups: [{ file: 'b1', created_at: NOW - 60, accounts: 2, openable: true }], last_error: null }),
    balance: () => ({ on: true, all_new: true, available: [{ pool: 'default', chosen: true }, { pool: 'research', name: 'Research', chosen: true, backup: true }],
      backup: [{ pool: 'research', lent: 0, accounts: 1 }], lent: [], recent: [] }),
    capacity: () => ({ cap: 6, used: 2, quiet: 1, board_share: 2, board_used: 1, board_share_set: true }),
    duty: () => ({ supported: true, watched: 2, settings: { on: true, stuck_minutes: 20, idle_minutes: 60 }, due: [],
      recent: [{ at: NOW - 300, action: 'restart', folder: '/src/app', reason: 'stuck', outcome: 'restarted' }] }),
    boot_resume: () => ({ supported: true, settings: { on: true }, recent: [{ at: NOW - 900, folder: '/src/app', outcome: 'continued' }] }),
    own_sign_in: () => ({ on: true }),
    codex_route: () => ({ on: true, applied: true, projects: [], conflict: null }),
    shell_hook_status: () => ({ hook: 'on', files: [{ shell: 'zsh', path: '/h/.zshrc', state: 'written' }], home: '/h', organizations: [], can_change: true, map: 'ok', unmapped: [] }),
    shell_hook_notice: () => null,
  }), { locale: 'ru' });
  await page.locator('.account-row').first().waitFor();
  const seen = await englishLeft(page);
  await page.locator('[data-focus="nav-settings"]').click();
  for (const key of ['switching', 'balancing', 'session-limit', 'session-duty', 'boot-resume', 'own-sign-in', 'codex-route', 'terminals',
    'background', 'updates', 'language', 'backups', 'usage-counts']) {
    await page.locator(`[data-focus="fold-${key}"]`).click();
  }
  await page.locator('[data-fold="balancing"] .fold-content input').first().waitFor();
  await page.locator('[data-fold="terminals"] [data-focus="shell-hook-toggle"]').waitFor();
  await page.locator('[data-fold="backups"] .backup-list').waitFor();
  seen.push(...await englishLeft(page));
  await page.locator('[data-focus="restore-b1"]').click();
  await page.locator('dialog').waitFor();
  seen.push(...await englishLeft(page));
  await page.keyboard.press('Escape');
  await page.locator('[data-focus="capacity-set"]').click();
  await page.locator('dialog').waitFor();
  seen.push(...await englishLeft(page));
  await page.keyboard.press('Escape');
  assert.deepEqual([...new Set(seen)], []);
  await context.close();
});
