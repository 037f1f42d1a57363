// What the eye meets, measured in the demo: the navigation stays in view at the bottom of a long
// view, a segmented control marks its chosen option, and a copy row puts its text under its label.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage } from './harness.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

async function openDemo() {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
  await page.goto(server.url + '?demo=1');
  await page.locator('.account-row').first().waitFor();
  return { page, context };
}

test('the navigation stays in view at the bottom of a long view', async () => {
  const { page, context } = await openDemo();
  await page.locator('[data-focus="nav-settings"]').click();
  const closed = page.locator('.fold-toggle[aria-expanded="false"]');
  while (await closed.count() > 0) await closed.first().click();
  // The opened folds draw what they read as their answers come; scroll once the view has grown.
  await page.waitForFunction(() => document.documentElement.scrollHeight > 1700);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => window.scrollY > 820);
  for (const key of ['nav-accounts', 'nav-about']) {
    const box = await page.locator(`[data-focus="${key}"]`).boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 820, `${key} is in view at ${box.y}`);
  }
  await context.close();
});

test('a segmented control marks the chosen option, and a copy row sets its text below its label', async () => {
  const { page, context } = await openDemo();
  await page.locator('[data-focus="nav-stats"]').click();
  const period = page.getByRole('group', { name: 'Period' });
  await period.locator('.segment').nth(1).click();
  await period.locator('.segment.is-on').nth(0).waitFor();
  // The chosen look may ease in, and the view may draw the control again as answers come: find
  // the segments afresh at every frame until the chosen one stands apart, then read the looks.
  await page.waitForFunction(() => {
    const look = (segment) => {
      const style = getComputedStyle(segment);
      return style.backgroundColor + ' ' + style.boxShadow + ' ' + style.fontWeight;
    };
    const group = document.querySelector('.segmented[aria-label="Period"]');
    const segments = group ? [...group.querySelectorAll('.segment')] : [];
    const on = segments.find((segment) => segment.classList.contains('is-on'));
    return on !== undefined && segments.every((segment) => segment === on || look(segment) !== look(on));
  }, null, { polling: 'raf' });
  // Read the looks in one step from the document as it is now: segments found earlier may have
  // been drawn again, and a detached one has no style.
  const looks = await page.evaluate(() => {
    const group = document.querySelector('.segmented[aria-label="Period"]');
    return [...group.querySelectorAll('.segment')].map((segment) => {
      const style = getComputedStyle(segment);
      return [segment.classList.contains('is-on'), style.backgroundColor + ' ' + style.boxShadow + ' ' + style.fontWeight];
    });
  });
  const chosen = looks.filter(([on]) => on).map(([, look]) => look);
  const others = looks.filter(([on]) => !on).map(([, look]) => look);
  assert.equal(chosen.length, 1);
  assert.ok(others.every((look) => look !== chosen[0]), 'the chosen segment looks apart from the others');

  await page.locator('[data-focus="nav-agents"]').click();
  await page.locator('.agent-row').first().getByRole('button', { name: 'Set up' }).click();
  const row = page.locator('dialog .setup-area .copy-row').first();
  await row.waitFor();
  const [label, text] = await page.evaluate(() => {
    const first = document.querySelector('dialog .setup-area .copy-row');
    return ['strong', 'code'].map((part) => {
      const box = first.querySelector(part).getBoundingClientRect();
      return { y: box.y, height: box.height };
    });
  });
  assert.ok(text.y >= label.y + label.height, 'the command starts below its label');
  await context.close();
});

// Elements of the views' classes put beside the drawn page, under its style sheet: each row is an
// element, a property and what it computes to in the dark and in the light theme.
const LOOKS = [
  ['<svg><rect class="chart-bar chart-s0"/></svg>', '.chart-s0', 'fill', 'rgb(255, 210, 26)', 'rgb(128, 98, 0)'],
  ['<svg><rect class="chart-bar chart-s3"/></svg>', '.chart-s3', 'fill', 'rgb(242, 6, 115)', 'rgb(242, 6, 115)'],
  ['<table class="stat-table"><tr><td class="num is-trouble is-alert">3</td></tr></table>', '.is-alert', 'color', 'rgb(246, 186, 117)', 'rgb(138, 75, 11)'],
  // A trouble cell below the alert share keeps the table's ink.
  ['<table class="stat-table"><tr><td class="num is-trouble">4</td></tr></table>', '.is-trouble', 'color', 'rgb(255, 249, 240)', 'rgb(33, 23, 37)'],
  ['<div class="login-banner"></div>', '.login-banner', 'border-top-color', 'rgb(166, 191, 255)', 'rgb(52, 93, 167)'],
  ['<dl class="definitions"><dt>a</dt><dd>b</dd></dl>', 'dd', 'color', 'rgb(182, 170, 188)', 'rgb(101, 87, 105)'],
  ['<p class="form-error">Not read</p>', '.form-error', 'color', 'rgb(255, 150, 159)', 'rgb(168, 47, 68)'],
  ['<div class="deb-commands"><pre>sudo apt install ./l.deb</pre></div>', 'pre', 'font-size', '12px', '12px'],
  ['<code class="address">a</code>', '.address', 'font-size', '12px', '12px'],
  ['<div class="notice toast success beside-tour"></div>', '.toast', 'top', '24px', '24px'],
  ['<section class="tour-card"></section>', '.tour-card', 'z-index', '40', '40'],
  ['<div class="stat-scroll is-all"></div>', '.stat-scroll', 'max-height', '492px', '492px'],
  ['<div class="stat-scroll"></div>', '.stat-scroll', 'max-height', 'none', 'none'],
  ['<h2 class="visually-hidden">Groups</h2>', 'h2', 'height', '1px', '1px'],
  ['<div class="folder-picker"><span class="folder-path">/a/long/path</span></div>', '.folder-path', 'text-overflow', 'ellipsis', 'ellipsis'],
];

test('the views\' components take their looks from the tokens of the theme', async () => {
  const { page, context } = await openDemo();
  const looks = await page.evaluate((rows) => {
    const read = () => rows.map(([markup, selector, property]) => {
      const holder = document.createElement('div');
      holder.innerHTML = markup;
      document.body.append(holder);
      const value = getComputedStyle(holder.querySelector(selector))[property.replace(/-(.)/g, (_, c) => c.toUpperCase())];
      holder.remove();
      return value;
    });
    document.documentElement.dataset.theme = 'dark';
    const dark = read();
    document.documentElement.dataset.theme = 'light';
    return [dark, read()];
  }, LOOKS);
  LOOKS.forEach(([markup, , property, dark, light], index) => {
    assert.deepEqual([looks[0][index], looks[1][index]], [dark, light], markup + ' ' + property);
  });
  await context.close();
});

test('the statistics tiles keep their six-column grid in the narrowest layout', async () => {
  const context = await browser.newContext({ viewport: { width: 590, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
  await page.goto(server.url + '?demo=1');
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-stats"]').click();
  await page.locator('.stat-tiles .stat-tile').nth(3).waitFor();
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll('.stat-tiles .stat-tile')].map((tile) => Math.round(tile.getBoundingClientRect().top)));
  assert.equal(new Set(rows.slice(0, 3)).size, 1, 'the first three tiles share a row: ' + rows.join(' '));
  assert.ok(rows[3] > rows[0], 'the fourth tile starts the next row');
  if (rows.length > 4) assert.equal(rows[4], rows[3], 'the fourth and fifth tiles share a row: ' + rows.join(' '));
  await context.close();
});

test('in the narrowest layout the statistics bar stays in place below the navigation, not over it', async () => {
  const context = await browser.newContext({ viewport: { width: 590, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
  await page.goto(server.url + '?demo=1');
  await page.locator('.account-row').first().waitFor();
  await page.locator('[data-focus="nav-stats"]').click();
  await page.locator('.stat-grid .fold').nth(3).waitFor();
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => window.scrollY > 820);
  const scrolled = await page.evaluate(() => {
    const box = (selector) => {
      const { top, bottom } = document.querySelector(selector).getBoundingClientRect();
      return { top, bottom };
    };
    const item = document.querySelector('[data-focus="nav-stats"]').getBoundingClientRect();
    const found = document.elementFromPoint(item.x + item.width / 2, item.y + item.height / 2);
    return { bar: box('.sidebar'), pinned: box('.stat-pinned'), navigationOnTop: Boolean(found && found.closest('.sidebar')) };
  });
  assert.equal(scrolled.bar.top, 0, 'the navigation stays at the top');
  assert.ok(scrolled.navigationOnTop, 'nothing covers the navigation');
  assert.ok(scrolled.pinned.top >= scrolled.bar.bottom, `the statistics bar at ${scrolled.pinned.top} stays below the navigation's ${scrolled.bar.bottom}`);
  await context.close();
});

test('a jump to a section of the statistics brings it out below the statistics bar', async () => {
  for (const width of [1180, 590]) {
    const context = await browser.newContext({ viewport: { width, height: 820 } });
    const page = await context.newPage();
    await page.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
    await page.goto(server.url + '?demo=1');
    await page.locator('.account-row').first().waitFor();
    await page.locator('[data-focus="nav-stats"]').click();
    await page.locator('.stat-grid .fold').nth(3).waitFor();
    // The chart, and a fold far enough down for the page to scroll it to the top.
    for (const link of [page.locator('[data-focus="index-stat-chart"]'), page.locator('.stat-index-link').nth(3)]) {
      const key = (await link.getAttribute('data-focus')).slice('index-'.length);
      await link.click();
      const [top, pinned] = await page.evaluate((k) => [
        (document.getElementById(k) || document.querySelector(`[data-fold="${k}"]`)).getBoundingClientRect().top,
        document.querySelector('.stat-pinned').getBoundingClientRect().bottom], key);
      assert.ok(top >= pinned, `at ${width}px ${key} starts at ${top}, under the statistics bar's end at ${pinned}`);
    }
    await context.close();
  }
});
