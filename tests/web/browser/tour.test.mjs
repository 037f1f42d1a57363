// The first-run notices and About against canned answers: the usage notice holds the tour back,
// "OK" starts it, its steps mark their targets and its end is stored; About starts it again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, commandsOf } from './harness.mjs';
import { nativeSide, threeAccounts } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const pending = { available: true, enabled: true, notice_pending: true, installation_id: 'inst-42' };

test('the usage notice holds the tour back; OK starts it, its steps mark their targets, and its end is stored', async () => {
  let analytics = pending;
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    analytics_status: () => analytics,
    analytics_notice_shown: () => analytics,
    analytics_notice_seen: () => { analytics = { ...pending, notice_pending: false }; return analytics; },
    project_roots: () => ({}),
    machines: () => ({ machines: [] }),
  }), { tour: true });
  const notice = page.locator('.usage-question');
  await notice.getByRole('heading', { name: 'Anonymous usage and error counts are on' }).waitFor();
  assert.match(await notice.innerText(), /installation number is inst-42\..* at analytics\.kestrelmoor\.ai\./s);
  assert.equal(await page.locator('.tour-card').count(), 0);
  assert.ok(commandsOf(calls).includes('analytics_notice_shown'));
  await notice.getByRole('button', { name: 'OK' }).click();

  const card = page.getByRole('dialog', { name: 'Welcome to Lanternwick' });
  await card.waitFor();
  assert.equal(await notice.count(), 0);
  assert.equal(await card.locator('.eyebrow').innerText(), 'Step 1 of 5');
  assert.equal(await card.getAttribute('data-side'), 'corner');
  await card.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('dialog', { name: 'Add your accounts' }).waitFor();
  assert.equal(await page.locator('.tour-target').getAttribute('data-focus'), 'menu-add');
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('dialog', { name: 'Give a group its own accounts' }).waitFor();
  await page.getByRole('heading', { name: 'Classes', level: 1 }).waitFor();
  assert.equal(await page.locator('.tour-target').getAttribute('data-focus'), 'new-project');
  await page.getByRole('button', { name: 'Next' }).click();
  const last = page.getByRole('dialog', { name: 'Agents, and it keeps running' });
  await last.waitFor();
  assert.match(await last.innerText(), /open or quit it from its icon in the notification area\./);
  assert.equal(await page.evaluate(() => localStorage.getItem('lanternwick.tour')), null);
  await last.getByRole('button', { name: 'Start using Lanternwick' }).click();
  await last.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('lanternwick.tour')), '1');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'page-title');
  await page.reload();
  await page.locator('.account-row').first().waitFor();
  assert.equal(await page.locator('.tour-card').count(), 0, 'a finished tour stays finished');
  await context.close();
});

test('the fourth step marks the empty state button when there is no group; Escape ends the tour', async () => {
  const store = { ...threeAccounts(), projects: [] };
  const { page, context } = await openInShell(browser, server, nativeSide({
    snapshot: () => store, project_roots: () => ({}), machines: () => ({ machines: [] }),
  }), { tour: true });
  const card = page.locator('.tour-card');
  await card.waitFor();
  for (let i = 0; i < 3; i += 1) await card.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('dialog', { name: 'Give a group its own accounts' }).waitFor();
  assert.equal(await page.locator('.tour-target').getAttribute('data-focus'), 'empty-new-project');
  await page.keyboard.press('Escape');
  await card.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('lanternwick.tour')), '1');
  await context.close();
});

test('About reads the Linux build, keeps addresses as text inside the application, and shows the tour again', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide());
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'About' }).click();
  await page.getByRole('heading', { name: 'About Lanternwick', level: 1 }).waitFor();
  const build = page.locator('.definitions dt', { hasText: /^Build$/ }).locator('xpath=following-sibling::dd[1]');
  assert.equal(await build.innerText(), 'Linux build. Native platform is reported by the running app.');
  assert.match(await page.locator('[aria-labelledby="terms-heading"]').innerText(), /terms of Anthropic and OpenAI/);
  const version = page.locator('[aria-labelledby="product-heading"]');
  assert.match(await version.innerText(), /Orvane Lanternwick 0\.7\.173/);
  assert.equal(await version.locator('a').count(), 0);
  assert.ok(await version.locator('code.address').count() >= 2);
  await version.getByText('Addresses are selectable text. Copy one into your browser to open it.').waitFor();
  await page.getByRole('button', { name: 'Show the tour again' }).click();
  const card = page.getByRole('dialog', { name: 'Welcome to Lanternwick' });
  await card.waitFor();
  await page.getByRole('heading', { name: 'Accounts', level: 1 }).waitFor();
  await card.getByRole('button', { name: 'Skip tour' }).click();
  await card.waitFor({ state: 'detached' });
  await context.close();
});

test('with the runtime unread the Build row names no platform', async () => {
  const { page, context } = await openInShell(browser, server, nativeSide({ runtime_status: () => { throw new Error('offline'); } }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'About' }).click();
  await page.getByText('Platform unavailable build. Native platform is reported by the running app.').waitFor();
  await context.close();
});
