// The browser demo's prepared situations in headless chromium: each draws every view without a page
// error. The situations are split over two test files (demo.test.mjs has the demo itself).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage } from './harness.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const VIEWS = [['accounts', 'Accounts'], ['tokens', 'API keys'], ['projects', 'Classes'], ['agents', 'Agents'], ['sessions', 'Sessions'],
  ['activity', 'Activity'], ['stats', 'Statistics'], ['settings', 'Settings'], ['about', 'About Lanternwick']];

async function openDemo(query) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
  await page.goto(server.url + query);
  return { page, errors, context };
}

// One test: each of `situations` (demo query parts) draws every view without a page error.
export function testSituations(name, situations) {
  test(name, async () => {
    for (const situation of situations) {
      const { page, errors, context } = await openDemo('?demo=1&' + situation);
      await page.locator('.demo-banner').waitFor();
      if (situation === 'empty=1') await page.getByRole('button', { name: 'OK' }).click();
      for (const [key, title] of VIEWS) {
        try {
          if (situation === 'empty=1') await page.keyboard.press('Escape');
          // The button's own click: a late read that redraws the page between a mouse press and
          // its release would take the click from it on a loaded machine.
          await page.locator(`[data-focus="nav-${key}"]`).dispatchEvent('click');
          await page.locator('h1', { hasText: title }).waitFor();
          await page.waitForFunction(() => document.querySelector('main').getAttribute('aria-busy') === 'false');
        } catch (failure) {
          const shown = await page.locator('h1').allInnerTexts().catch(() => []);
          failure.message = `${situation}, ${key} (headings: ${shown.join(' | ')}): ${failure.message}`;
          throw failure;
        }
      }
      assert.deepEqual(errors, [], situation);
      await context.close();
    }
  });
}
