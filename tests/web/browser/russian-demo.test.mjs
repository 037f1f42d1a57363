// Every view of the browser demo in Russian, each fold unfolded, and the agent's set-up dialog: every
// text on screen is Russian, or a name of the store, a path, a command or a product name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage } from './harness.mjs';
import { createDemoAdapter } from '../../../web/src/demo.js';
import { latinCheck } from '../../../web/tools/shown-texts.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

// The names the demo's store holds (labels, groups, folders, models, slots), as the page reads them.
const NAME_KEYS = new Set(['label', 'name', 'nickname', 'tier', 'folder', 'folders', 'pool', 'project', 'project_name', 'model', 'branch',
  'slot', 'machine', 'workflow', 'under', 'directory', 'agent_prompt', 'account_label']);
async function storeNames() {
  const bridge = createDemoAdapter({ query: '?demo=1', delay: 0 });
  const reads = ['snapshot', 'kimiAccounts', 'sessionRows', 'openrouterKeys', 'brindlepostKeys', 'agentsOverview', 'agentSetup', 'chains',
    'statistics', 'sessionTree', 'projectRoots', 'repositoryMap', 'backups', 'ceilings'];
  const names = new Set();
  const walk = (value, key) => {
    if (typeof value === 'string') { if (NAME_KEYS.has(key)) { names.add(value); names.add(value.split('/').filter(Boolean).pop() || value); } return; }
    if (Array.isArray(value)) { for (const item of value) walk(item, key); return; }
    if (value && typeof value === 'object') for (const [inner, item] of Object.entries(value)) walk(item, inner);
  };
  for (const read of reads) walk(await bridge[read](), '');
  return [...names];
}

// The shown text nodes of the window and its dialogs; commands and addresses in code stand apart.
const shownTexts = (page) => page.evaluate(() => {
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const parent = node.parentElement;
    if (text && parent.closest('#app, dialog') && !parent.closest('code, pre, .address')) found.push(text);
  }
  return found;
});

async function unfoldAll(page) {
  const closed = page.locator('.fold-toggle[aria-expanded="false"]');
  while (await closed.count() > 0) {
    await closed.first().click();
    await page.locator('main[aria-busy="false"]').waitFor();
  }
}

async function openRussianDemo() {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    localStorage.setItem('lanternwick.tour', '1');
    localStorage.setItem('lanternwick.locale', 'ru');
  });
  await page.goto(server.url + '?demo=1');
  await page.locator('.account-row').first().waitFor();
  return { page, errors, context };
}

// What each view draws from the synthetic store once its reads answered.
const DRAWN = {
  accounts: '.account-row', tokens: '[data-fold="keys-brindlepost"] .key-row', projects: '.group-cards .fold', agents: '.agent-row',
  sessions: '.session-row', activity: '.events-panel .event-row', stats: '.stat-tile', settings: '.fold-title', about: '.about-panel',
};

for (const views of [['accounts', 'tokens', 'projects'], ['agents', 'sessions', 'activity'], ['stats', 'settings', 'about']]) {
  test(`in Russian the demo's ${views.join(', ')} show only Russian, names, paths and commands`, async () => {
    const check = latinCheck(await storeNames());
    const { page, errors, context } = await openRussianDemo();
    const left = new Set();
    const look = async (where) => { for (const text of await shownTexts(page)) if (check(text)) left.add(where + ': ' + text); };
    for (const view of views) {
      await page.locator(`[data-focus="nav-${view}"]`).click();
      await page.locator(DRAWN[view]).first().waitFor();
      await unfoldAll(page);
      await look(view);
      if (view === 'agents') {
        await page.locator('.agent-row').first().getByRole('button', { name: 'Настроить' }).click();
        await page.locator('dialog .setup-area .copy-row').first().waitFor();
        await look('set-up');
        await page.keyboard.press('Escape');
      }
    }
    assert.deepEqual([...left], []);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
