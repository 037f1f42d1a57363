// With the locale ru, a walk of Accounts, API keys, Sessions and the dialogs they open shows no
// text node that is still an English key of the Russian table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell } from './harness.mjs';
import { nativeSide, threeAccounts, NOW } from './fixtures.mjs';
import { russianTexts } from '../../../web/src/texts/russian.js';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

// English keys whose Russian text differs from them (plural keys in every English form).
const english = [...russianTexts].filter(([key, russian]) => key !== russian && !russian.split('|').includes(key)).map(([key]) => key);

async function englishLeft(page) {
  return page.evaluate((keys) => {
    const set = new Set(keys);
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (set.has(text) && node.parentElement && node.parentElement.closest('#app, dialog, #announcements')) found.push(text);
    }
    return found;
  }, english);
}

function side() {
  const store = threeAccounts();
  store.machines = [{ name: 'studio', pool: 'machine_studio', created_at: 5 }];
  store.organizations = [{ id: 'org1', name: 'Acme' }];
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
  assert.deepEqual([...new Set(seen)], []);
  await context.close();
});
