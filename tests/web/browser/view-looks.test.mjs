// The views' components as the demo draws them, measured under the style sheet: for each view, the
// elements it draws with the value one property of each computes to. A class a view draws without
// its rule reads the browser's default here and fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, assertLooks } from './harness.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

// The dark theme's tokens as they compute.
const MUTED = 'rgb(182, 170, 188)';
const GOOD = 'rgb(121, 212, 154)';
const ACCENT = 'rgb(255, 210, 26)';
const INK = 'rgb(255, 249, 240)';
const WARN = 'rgb(246, 186, 117)';
const DATA_FONT = 'ui-monospace, "SF Mono", Menlo, Consolas, monospace';

// Opens every closed fold, those that opening another one draws included.
async function openFolds(page) {
  for (let pass = 0; pass < 4; pass++) {
    const keys = await page.evaluate(() => [...document.querySelectorAll('.fold-toggle[aria-expanded="false"]')].map((toggle) => toggle.dataset.focus));
    if (keys.length === 0) return;
    for (const key of keys) {
      await page.evaluate((key) => {
        const toggle = [...document.querySelectorAll('.fold-toggle')].find((button) => button.dataset.focus === key);
        if (toggle && toggle.getAttribute('aria-expanded') === 'false') toggle.click();
      }, key);
    }
  }
}

const openDialog = (opener) => async (page) => {
  await page.locator(`[data-focus="${opener}"]`).click();
  await page.locator('dialog[open]').waitFor();
};

// Each case: a demo situation, the view, the elements that show the view is drawn with what it
// read, what to do there once its folds are open, and the looks.
const CASES = [
  { view: 'accounts', query: '&fleet=1', drawn: '.fold.machine-section',
    prepare: async (page) => { await page.locator('button.row-usage').first().click(); await page.locator('.quota-window').first().waitFor(); },
    looks: [
      ['.account-row:not(.kimi-account) .provider-icon', 'font-size', '22px'],
      ['.provider-icon.kimi', 'font-size', '12px'],
      ['.provider-icon.kimi', 'font-weight', '700'],
      ['.kimi-account .kimi-usage', 'min-width', '0px'],
      ['.account-row .row-primary', 'justify-content', 'flex-end'],
      ['.quota-window', 'color', MUTED],
      ['.fold.machine-section', 'max-width', 'none'],
      ['.current-action', 'flex-shrink', '0'],
      ['.status-item', 'display', 'flex'],
      ['.terms-notice > span', 'flex-grow', '1'],
      ['.rules-strip > span', 'flex-grow', '1'],
      ['.attention-copy', 'display', 'grid'],
    ] },
  { view: 'accounts', query: '&org=setup&seat=away', drawn: '.org-setup-text', looks: [['.org-setup-text', 'color', MUTED]] },
  { view: 'projects', drawn: ['.rule-card', '.repository-list.event-list > .repository-row', '.login-option'], prepare: openDialog('new-project'), looks: [
    ['.group-cards', 'display', 'grid'],
    ['.group-cards > .fold', 'margin-top', '0px'],
    ['.group-cards .fold-state', 'text-align', 'right'],
    ['.group-accounts', 'list-style-type', 'none'],
    ['.group-account', 'padding-top', '4px'],
    ['.group-cards .group-hint', 'content', '"\u24D8" / ""', '::after'],
    ['.group-cards .group-hint', 'color', MUTED, '::after'],
    ['.group-cards .group-hint', 'font-size', '12px', '::after'],
    ['.notice.foldless-groups', 'flex-direction', 'column'],
    ['.repository-rows .repository-row', 'text-overflow', 'ellipsis'],
    ['.repository-rows .repository-row', 'font-family', DATA_FONT],
    ['.repository-row.derived-folder', 'padding-left', '24px'],
    ['.repository-row .folder-note', 'color', MUTED],
    ['.repository-list.event-list > .repository-row', 'display', 'grid'],
    ['.account-meta', 'font-size', '12px'],
    ['.login-option', 'align-self', 'flex-start'],
    ['.rule-card.is-selected', 'border-top-color', ACCENT],
    ['.rule-card.is-disabled > strong', 'opacity', '0.55'],
    ['dialog .folder-picker-list', 'display', 'grid'],
    ['dialog .folder-picker-status', 'margin-top', '0px'],
    ['.feed-controls input[type="number"]', 'width', '72px'],
  ] },
  { view: 'projects', query: '&fleet=1', part: 'machine cards', drawn: '.machines-panel .account-card', looks: [
    ['.machines-panel .account-card', 'display', 'grid'],
    ['.machines-panel .account-card > :last-child', 'grid-column-start', '2'],
    ['.machines-panel .account-card > :last-child', 'grid-row-start', '1'],
    ['.machines-panel .account-card > :last-child', 'white-space', 'nowrap'],
  ] },
  { view: 'agents', drawn: '.chain-row', looks: [
    ['.agent-row', 'display', 'flex'],
    ['.agent-row', 'justify-content', 'space-between'],
    ['.agent-info', 'flex-direction', 'column'],
    ['.agent-title', 'display', 'flex'],
    ['.agent-title', 'column-gap', '4px'],
    ['.agent-command', 'font-family', DATA_FONT],
    ['.agent-command', 'color', MUTED],
    ['.agent-controls', 'column-gap', '12px'],
    ['.agent-controls .segmented', 'min-width', '184px'],
    ['.agent-controls .segment', 'flex-grow', '1'],
    ['.agent-controls .badge.muted', 'min-width', '184px'],
    ['.default-slot', 'width', '132px'],
    ['.choice-chips', 'display', 'flex'],
    ['.choice-chips', 'margin-bottom', '12px'],
    ['.choice-chip', 'min-height', '30px'],
    ['.choice-chip.is-on', 'font-weight', '600'],
    ['.chain-row', 'display', 'grid'],
    ['.chain-row', 'border-bottom-width', '1px'],
    ['.chain-steps', 'flex-wrap', 'wrap'],
    ['.chain-steps > li', 'border-top-left-radius', '999px'],
    ['.chain-steps > li + li', 'content', '"→"', '::before'],
    ['.chain-pin', 'margin-left', '6px'],
    ['.chain-readiness', 'font-size', '12px'],
    ['.chain-ready.is-ready', 'color', GOOD, '::before'],
    ['.chain-ready:not(.is-ready)', 'content', '"○"', '::before'],
    ['.chain-ready > strong', 'width', '108px'],
    ['.chain-last', 'margin-top', '12px'],
    ['.tools-checklist', 'list-style-type', 'none'],
    ['.tools-checklist li:not(.is-done)', 'content', '"\u2013"', '::before'],
    ['.tools-checklist li:not(.is-done)', 'color', MUTED],
    ['.tools-checklist li.is-done', 'content', '"\u2713"', '::before'],
    ['.tools-checklist li.is-done', 'color', GOOD, '::before'],
    ['.tools-checklist li.is-done', 'color', INK],
  ] },
  { view: 'agents', part: 'chain editor', drawn: '[data-focus="chain-edit-machine"]', prepare: openDialog('chain-edit-machine'), looks: [
    ['dialog .chain-step', 'display', 'grid'],
    ['dialog .chain-step-number', 'width', '28px'],
    ['dialog .chain-step-number', 'grid-column-start', '1'],
    ['dialog .chain-step-fields', 'display', 'grid'],
    ['dialog .chain-step-moves', 'grid-column-start', '2'],
  ] },
  { view: 'agents', part: 'editor of a chain with a step pinned to a key', drawn: '[data-focus="chain-edit-workflow-wf_0123456789abcdef"]',
    prepare: openDialog('chain-edit-workflow-wf_0123456789abcdef'), looks: [
      ['dialog .chain-step-fixed', 'grid-column-start', '2'],
      ['dialog .chain-step-fixed + .chain-step-moves', 'grid-column-start', '2'],
    ] },
  { view: 'agents', query: '&chains=failed', drawn: '.stale-list', looks: [['.notice.stale-list', 'font-size', '12px']] },
  { view: 'tokens', drawn: '[data-focus="openrouter-add"]', prepare: openDialog('openrouter-add'),
    looks: [['dialog .model-picker', 'display', 'grid']] },
  { view: 'tokens', query: '&ceilings=set', part: "computer's key card", drawn: '.key-card progress', looks: [
    ['.key-card p:has(progress)', 'font-size', '12px'],
    ['.key-card p:has(progress)', 'color', MUTED],
    ['.key-card p:has(progress) > span', 'color', INK],
    ['.key-card > .key-head + p', 'border-top-width', '1px'],
    ['.key-card > .key-head + p', 'border-top-style', 'solid'],
  ] },
  // With this computer's key removed, its ceiling shows in a block of its own.
  { view: 'tokens', query: '&ceilings=set', drawn: '.key-row[data-anchor] progress',
    prepare: async (page) => {
      await page.locator('[data-focus="menu-key-machine"]').click();
      await page.getByRole('menuitem', { name: 'Remove key' }).click();
      await page.locator('dialog[open] button[type="submit"]').click();
      await page.locator('.ceiling-block').waitFor();
    },
    looks: [
      ['.key-row[data-anchor] > div', 'display', 'grid'],
      ['.key-row[data-anchor] > div', 'row-gap', '2px'],
      ['.key-row[data-anchor] p:has(progress)', 'font-size', '12px'],
      ['.key-row[data-anchor] p:has(progress)', 'color', MUTED],
      ['.key-row[data-anchor] p:has(progress) > span', 'color', INK],
      ['.ceiling-block > p:first-child', 'color', INK],
      ['.ceiling-block > p:first-child', 'font-weight', '600'],
    ] },
  { view: 'sessions', drawn: '.session-folder', looks: [
    ['.session-name', 'overflow-wrap', 'anywhere'],
    ['.session-folder', 'text-overflow', 'ellipsis'],
  ] },
  { view: 'activity', drawn: '.events-count', looks: [
    ['.session-tree .session-tree-list .event-row[style]', 'padding-left', '40px'],
    ['.section-state', 'font-variant-numeric', 'tabular-nums'],
    ['.watch-findings', 'list-style-type', 'none'],
    ['.sessions-fold .event-list', 'margin-left', '-12px'],
    ['.sessions-fold .event-title', 'justify-content', 'flex-start'],
    ['.day-fold .event-list', 'margin-left', '-12px'],
    ['.events-count', 'font-variant-numeric', 'tabular-nums'],
  ] },
  { view: 'settings', query: '&shell=inactive', drawn: '.policy-row.is-problem', looks: [
    ['.policy-row.is-problem', 'border-left-width', '3px'],
    ['.policy-row.is-problem', 'border-left-color', WARN],
  ] },
  { view: 'stats', drawn: '.stat-chart', looks: [['.stat-chart', 'display', 'grid']] },
  { view: 'about', drawn: '.definitions .block', looks: [['.definitions .block', 'display', 'block']] },
];

async function openView({ view, query = '', drawn, prepare }) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('lanternwick.tour', '1'));
  await page.goto(server.url + '?demo=1' + query);
  await page.locator('.account-row').first().waitFor();
  await page.locator(`[data-focus="nav-${view}"]`).dispatchEvent('click');
  await page.waitForFunction(() => document.querySelector('main').getAttribute('aria-busy') === 'false');
  await openFolds(page);
  for (const selector of [drawn].flat()) await page.locator(selector).first().waitFor();
  if (prepare) await prepare(page);
  return { page, context };
}

for (const entry of CASES) {
  test(`the ${entry.view} view${entry.query ? ' (' + entry.query.slice(1) + ')' : ''}${entry.part ? ', its ' + entry.part + ',' : ''} draws its components with their looks`, async () => {
    const { page, context } = await openView(entry);
    await assertLooks(page, entry.looks);
    await context.close();
  });
}

test('a copy button reads "Copied" in the good colour', async () => {
  const { page, context } = await openView({ view: 'agents', drawn: '[data-focus^="install-"]' });
  // Read at the moment the button takes the class: it gives it back after two seconds.
  const copied = await page.evaluate(() => new Promise((resolve) => {
    const button = document.querySelector('[data-focus^="install-"]');
    new MutationObserver(() => {
      if (button.classList.contains('is-copied')) resolve([button.textContent, getComputedStyle(button).color]);
    }).observe(button, { attributes: true, attributeFilter: ['class'] });
    document.documentElement.setAttribute('data-theme', 'dark');
    button.click();
  }));
  assert.deepEqual(copied, ['Copied', GOOD]);
  await context.close();
});
