// The browser demo in headless chromium: outside the shell with demo=1 the page loads its demo module,
// draws every view from the synthetic store under the demo banner and keeps changes until a reload;
// without demo=1, and inside the shell, the demo module is never fetched.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, servePage, openInShell, commandsOf, DIST } from './harness.mjs';
import { nativeSide } from './fixtures.mjs';
import { russianTexts } from '../../../web/src/texts/russian.js';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const BANNER = 'SYNTHETIC DEMO · No real accounts, vault, proxy, or terminal. Changes reset when you reload.';
const VIEWS = [['accounts', 'Accounts'], ['tokens', 'API keys'], ['projects', 'Classes'], ['agents', 'Agents'], ['sessions', 'Sessions'],
  ['activity', 'Activity'], ['stats', 'Statistics'], ['settings', 'Settings'], ['about', 'About Lanternwick']];
// What each view draws from the synthetic store once its reads answered.
const DRAWN = {
  accounts: '.account-row', tokens: '.key-row', projects: '.group-cards .fold', agents: '.agent-row', sessions: '.session-row',
  activity: '.events-panel .event-row', stats: '.stat-tile', settings: '.fold-title', about: '.about-panel',
};

async function openDemo(query = '?demo=1', locale = null) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.addInitScript((stored) => {
    localStorage.setItem('lanternwick.tour', '1');
    if (stored) localStorage.setItem('lanternwick.locale', stored);
  }, locale);
  await page.goto(server.url + query);
  return { page, errors, context };
}

const demoRequests = (from) => server.requests.slice(from).filter((path) => /\/assets\/demo-/.test(path));

test('with demo=1 every view draws from the synthetic store under the demo banner', async () => {
  const from = server.requests.length;
  const { page, errors, context } = await openDemo();
  await page.locator('.account-row', { hasText: 'studio@synthetic.example' }).waitFor();
  assert.equal(demoRequests(from).length, 1, 'the demo module is fetched once');
  assert.match(await page.locator('.sidebar-foot').innerText(), /Synthetic session[\s\S]*· Browser demo/);
  assert.match(await page.locator('.proxy-status').innerText(), /Demo · no live requests/);
  for (const [key, title] of VIEWS) {
    await page.locator(`[data-focus="nav-${key}"]`).click();
    await page.locator('h1', { hasText: title }).waitFor();
    await page.locator(DRAWN[key]).first().waitFor();
    assert.equal(await page.locator('main > .demo-banner').innerText(), BANNER, key);
    assert.equal(await page.locator('.error-state').count(), 0, key);
  }
  assert.match(await page.locator('main').innerText(), /Synthetic browser demo; it runs without the native app\./);
  const links = await page.locator('a.address').evaluateAll((found) => found.map((link) => link.getAttribute('href')));
  assert.ok(links.some((href) => href.startsWith('mailto:')), 'the contact address is a mail link');
  assert.deepEqual(links.filter((href) => !/^(https?|mailto):/.test(href)), [], 'no address links into the page itself');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a page whose head lacks the preloads gets one preload link per module the demo imports', async () => {
  const dist = mkdtempSync(join(tmpdir(), 'demo-preloads-'));
  cpSync(DIST, dist, { recursive: true });
  const page = readFileSync(join(dist, 'index.html'), 'utf8');
  writeFileSync(join(dist, 'index.html'), page.split('\n').filter((line) => !line.includes('modulepreload')).join('\n'));
  const bare = await servePage(dist);
  const context = await browser.newContext();
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (error) => errors.push(error.message));
    await tab.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
    await tab.goto(bare.url + '?demo=1');
    await tab.locator('.account-row', { hasText: 'studio@synthetic.example' }).waitFor();
    const links = await tab.locator('head link[rel="modulepreload"]')
      .evaluateAll((found) => found.map((link) => [link.getAttribute('href'), link.getAttribute('crossorigin')]));
    const chunks = readdirSync(join(dist, 'assets')).filter((name) => /^shared-.*\.js$/.test(name)).map((name) => '/assets/' + name).sort();
    assert.deepEqual(links.map(([href]) => href).sort(), chunks, 'each shared chunk once');
    assert.ok(links.every(([, crossorigin]) => crossorigin === ''));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await bare.close();
    rmSync(dist, { recursive: true, force: true });
  }
});

test('a change alters the synthetic store until the page is reloaded', async () => {
  const { page, errors, context } = await openDemo();
  const north = page.locator('.account-row', { hasText: 'north@synthetic.example' });
  const studio = page.locator('.account-row', { hasText: 'studio@synthetic.example' });
  await studio.locator('.row-state', { hasText: '✓ In use' }).waitFor();
  await north.getByRole('button', { name: 'Switch' }).click();
  await page.locator('.notice', { hasText: 'Synthetic switch: Claude Code now uses North team. No local credentials were read or written.' }).waitFor();
  await north.locator('.row-state', { hasText: '✓ In use' }).waitFor();
  await page.locator('[data-focus="nav-activity"]').click();
  await page.locator('.events-panel .event-row', { hasText: 'North team' }).waitFor();
  await page.reload();
  await studio.locator('.row-state', { hasText: '✓ In use' }).waitFor();
  assert.equal(await north.getByRole('button', { name: 'Switch' }).count(), 1, 'the reload built the store afresh');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the demo asks for synthetic credentials, since nothing reaches a credential store', async () => {
  const { page, errors, context } = await openDemo();
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Add an API key or token…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add an API key or token' });
  await dialog.getByText('Use synthetic input only. Nothing is stored after reload.').waitFor();
  assert.equal(await dialog.getByText('Sent only to native credential storage').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('without demo=1 the demo module is never fetched, nor inside the shell with it', async () => {
  let from = server.requests.length;
  const plain = await openDemo('');
  await plain.page.getByRole('heading', { name: 'Open the native app' }).waitFor();
  assert.equal(await plain.page.locator('.demo-banner').count(), 0);
  assert.deepEqual(demoRequests(from), []);
  await plain.context.close();

  from = server.requests.length;
  const { page, calls, context } = await openInShell(browser, server, nativeSide(), { query: '?demo=1' });
  await page.locator('.account-row').first().waitFor();
  assert.ok(commandsOf(calls).includes('snapshot'), 'the shell answers the reads');
  assert.equal(await page.locator('.demo-banner').count(), 0);
  assert.doesNotMatch(await page.locator('.sidebar-foot').innerText(), /Browser demo|Synthetic session/);
  assert.deepEqual(demoRequests(from), []);
  await context.close();
});

test('the empty demo starts with the usage notice, then the tour, and stores no choice in the browser', async () => {
  const { page, errors, context } = await openDemo('?demo=1&empty=1');
  await page.getByRole('button', { name: 'OK' }).click();
  await page.locator('.tour-card', { hasText: 'Welcome to Lanternwick' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.tour-card').waitFor({ state: 'detached' });
  await page.locator('[data-focus="nav-settings"]').click();
  await page.locator('[data-focus="fold-language"]').click();
  const system = await page.evaluate(() => document.documentElement.dataset.theme);
  const other = system === 'light' ? 'dark' : 'light';
  await page.locator(`[data-focus="appearance-${other}"]`).check();
  await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, other);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('lanternwick.appearance'), localStorage.getItem('lanternwick.tour')]),
    [null, '1'], 'the choices stay in memory; the browser keeps only what the test stored');
  await page.reload();
  await page.getByRole('button', { name: 'OK' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), system);
  assert.deepEqual(errors, []);
  await context.close();
});

// English keys whose Russian text differs from them (plural keys in every English form).
// The fixture's account label "Personal" is data that happens to be a key too.
const english = [...russianTexts].filter(([key, russian]) => key !== russian && !russian.split('|').includes(key)).map(([key]) => key)
  .filter((key) => key !== 'Personal');

test('in Russian every view of the demo shows no text left in English', async () => {
  const { page, errors, context } = await openDemo('?demo=1', 'ru');
  await page.locator('.account-row', { hasText: 'studio@synthetic.example' }).waitFor();
  assert.match(await page.locator('.sidebar-foot').innerText(), /Синтетический сеанс[\s\S]*Демо в браузере/);
  const seen = new Set();
  for (const [key] of VIEWS) {
    await page.locator(`[data-focus="nav-${key}"]`).click();
    await page.locator(DRAWN[key]).first().waitFor();
    const left = await page.evaluate((keys) => {
      const set = new Set(keys);
      const found = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent.trim();
        if (set.has(text) && node.parentElement && node.parentElement.closest('#app')) found.push(text);
      }
      return found;
    }, english);
    for (const text of left) seen.add(key + ': ' + text);
  }
  assert.deepEqual([...seen], []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('in the demo a sign-in completes by itself and a new group takes the folders chosen', async () => {
  const { page, errors, context } = await openDemo();
  await page.locator('.account-row', { hasText: 'studio@synthetic.example' }).waitFor();
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('menuitem', { name: 'Sign in to another Codex account' }).click();
  await page.locator('.login-banner', { hasText: 'Signing in to Codex CLI' }).waitFor();
  await page.locator('.notice', { hasText: 'added to Codex CLI' }).waitFor();
  await page.locator('.account-row', { hasText: 'signin-' }).waitFor();

  await page.locator('[data-focus="nav-projects"]').click();
  await page.getByRole('button', { name: '+ New group' }).click();
  const dialog = page.getByRole('dialog', { name: 'New group' });
  await dialog.getByLabel('Group name').fill('Default');
  await dialog.getByRole('button', { name: 'Add folders…' }).click();
  await dialog.getByText('web-app').waitFor();
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await page.locator('.notice', { hasText: 'Group “Default” created.' }).waitFor();
  await page.locator('[data-fold="group-default-2"]').waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("an agent's set-up in the demo shows its route as export lines, as the tool prints them", async () => {
  const { page, errors, context } = await openDemo();
  await page.locator('[data-focus="nav-agents"]').click();
  await page.locator('[data-focus="agent-opencode"]').click();
  const dialog = page.getByRole('dialog');
  const env = dialog.locator('[data-copy-row="env-opencode"] code');
  await env.waitFor();
  assert.equal(await env.innerText(), 'export ANTHROPIC_BASE_URL="http://127.0.0.1:47000/claude/work"\n'
    + 'export ANTHROPIC_API_KEY="$(lanternwick agents key)"');
  assert.equal(await dialog.locator('[data-copy-row="base-opencode"]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
