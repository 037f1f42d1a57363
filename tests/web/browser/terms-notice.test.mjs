// The providers' terms banner in the Accounts view's notices: shown until dismissed, dismissed for
// good once stored, and only in that view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage } from './harness.mjs';
import { nativeSide } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const TERMS = "Use Lanternwick in line with the terms of Anthropic and OpenAI. Breaking a provider's terms can get your account blocked. You are responsible for how you use your accounts.";

// The page inside a fake shell whose storage survives a reload of the same context.
async function openPage(context) {
  const page = await context.newPage();
  const answer = nativeSide();
  await page.exposeBinding('__lanternwickPost', async (_source, message) => {
    try { return { ok: true, value: await answer(message.command, message.args) }; } catch (error) { return { ok: false, error: error.message }; }
  });
  await page.addInitScript(() => {
    localStorage.setItem('lanternwick.tour', '1');
    window.webkit = { messageHandlers: { lanternwick: { postMessage: async (message) => {
      const reply = await window.__lanternwickPost(message);
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    } } } };
  });
  await page.goto(server.url);
  await page.locator('.account-row').first().waitFor();
  return page;
}

test('the terms banner stands among the notices until Dismiss, which stores it for the next start', async () => {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  const page = await openPage(context);
  const notices = page.getByRole('region', { name: 'Notices' });
  const banner = notices.getByRole('note', { name: 'Provider terms' });
  assert.equal(await banner.locator('span').innerText(), TERMS);
  await page.locator('[data-focus="nav-projects"]').click();
  await page.getByRole('heading', { name: 'Classes', level: 1 }).waitFor();
  assert.equal(await page.locator('.terms-notice').count(), 0, 'only the Accounts view carries it');
  await page.locator('[data-focus="nav-accounts"]').click();

  await banner.getByRole('button', { name: 'Dismiss' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'page-title');
  assert.equal(await page.evaluate(() => localStorage.getItem('lanternwick.terms-notice')), '1');
  await page.close();

  const again = await openPage(context);
  assert.equal(await again.locator('.terms-notice').count(), 0);
  await context.close();
});
