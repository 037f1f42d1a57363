// The pay-per-token group in Classes: "Turn on" without a ceiling asks for one first, its card's
// Spending part reads the ceiling and today's spend, and group cards warn when their accounts fit
// none of their organizations or none is signed in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell } from './harness.mjs';
import { nativeSide, threeAccounts, monitor } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);
const TOKENS = { kind: 'project', pool: 'tokens' };

// A store with the pay-per-token group switched off, holding one Claude key; the canned ceilings
// and switch write to it, so the page's re-reads show what a change did.
function tokensSide(spentToday = 0, on = false) {
  const store = { ...threeAccounts(), rules: [] };
  store.accounts.push({ id: 'k1', provider: 'claude', pool: 'tokens', kind: 'api_key', label: 'Key A', enabled: true, created_at: 13 });
  store.projects.push({ pool: 'tokens', name: 'Pay-per-token keys', tokens: true, off: !on, folders: ['/src/paid'] });
  const spend = { ceilings: [], questions: [] };
  const side = nativeSide({
    snapshot: () => structuredClone(store),
    project_roots: () => ({}),
    machines: () => ({ machines: [] }),
    chains: () => ({ chains: [], readiness: {}, last_handover: null, limits_known: true }),
    ceilings: () => structuredClone(spend),
    set_ceiling: ({ scope, usd }) => {
      spend.ceilings = [{ scope, usd, active: true, tokens: true, spent_today_usd: spentToday, reached: spentToday >= usd }];
      return {};
    },
    project_switch: ({ pool, on }) => { store.projects.find((project) => project.pool === pool).off = !on; return {}; },
  });
  return { side, spend };
}

async function openTokensCard(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Classes' }).click();
  await page.locator('[data-fold="group-tokens"] .fold-toggle').click();
  return page.locator('[data-fold="group-tokens"]');
}

test('"Turn on" without a ceiling opens the ceiling dialog, whose save sets the ceiling and turns the group on', async () => {
  const { side } = tokensSide(0);
  const { page, calls, context } = await openInShell(browser, server, side);
  const card = await openTokensCard(page);
  await card.getByText('No daily ceiling. Set one before you turn this group on.').waitFor();
  await card.getByRole('button', { name: 'Set a daily ceiling…' }).waitFor();
  await card.getByText("Counted at Anthropic's list price from the tokens each answer reports. A price marked ≈ is an estimate.").waitFor();

  await page.getByRole('button', { name: 'Actions for Pay-per-token keys' }).click();
  assert.deepEqual(await page.getByRole('menuitem').allInnerTexts(), ['Edit', 'Add folder…', 'Daily ceiling…', 'Turn on']);
  await page.getByRole('menuitem', { name: 'Turn on' }).click();
  const dialog = page.getByRole('dialog', { name: 'Daily ceiling for Pay-per-token keys' });
  assert.equal(await dialog.getByLabel('Turn the group on now').isChecked(), true);
  assert.deepEqual(argsOf(calls, 'project_switch'), [], 'nothing is switched on before a ceiling is saved');
  await dialog.getByLabel('Dollars per UTC day').fill('5');
  await dialog.getByRole('button', { name: 'Save ceiling' }).click();
  await page.locator('.notice', { hasText: 'Daily ceiling for Pay-per-token keys: $5.00. The group is on.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_ceiling'), [{ scope: TOKENS, usd: 5 }]);
  assert.deepEqual(argsOf(calls, 'project_switch'), [{ pool: 'tokens', on: true }]);
  await card.getByText('$0.00 of $5.00 spent today').waitFor();
  await card.getByRole('button', { name: 'Change the ceiling…' }).waitFor();
  assert.equal(await page.getByText('Switched off', { exact: true }).count(), 0);

  // With a ceiling set, turning the group on again needs no dialog.
  await page.getByRole('button', { name: 'Actions for Pay-per-token keys' }).click();
  await page.getByRole('menuitem', { name: 'Turn off…' }).click();
  await page.getByRole('dialog', { name: 'Turn off Pay-per-token keys?' }).getByRole('button', { name: 'Turn off' }).click();
  await page.locator('.notice', { hasText: 'Pay-per-token keys is off.' }).waitFor();
  await page.getByRole('button', { name: 'Actions for Pay-per-token keys' }).click();
  await page.getByRole('menuitem', { name: 'Turn on' }).click();
  await page.locator('.notice', { hasText: 'Pay-per-token keys is on.' }).waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.deepEqual(argsOf(calls, 'project_switch').map(({ on }) => on), [true, false, true]);
  await context.close();
});

test('the Spending part shows a reached ceiling, and a group on without a ceiling, as refusing', async () => {
  const cases = [
    [5.2, false, [{ scope: TOKENS, usd: 5, active: true, tokens: true, spent_today_usd: 5.2, reached: true }],
      'Ceiling reached: $5.20 of $5.00 today. The group serves no request until the next UTC day, unless you raise the ceiling.', 'Change the ceiling…'],
    [0, true, [], 'On, but refusing every request: it has no daily ceiling. Set one to serve again.', 'Set a daily ceiling…'],
  ];
  for (const [spent, on, ceilings, line, button] of cases) {
    const { side, spend } = tokensSide(spent, on);
    spend.ceilings = ceilings;
    const { page, context } = await openInShell(browser, server, side);
    const card = await openTokensCard(page);
    await card.locator('.usage-error', { hasText: line }).waitFor();
    await card.getByRole('button', { name: button }).click();
    const amount = page.getByRole('dialog', { name: 'Daily ceiling for Pay-per-token keys' }).getByLabel('Dollars per UTC day');
    assert.equal(await amount.inputValue(), ceilings.length ? '5.00' : '', line);
    await context.close();
  }
});

test('a group card warns when its accounts fit none of its organizations, or when none of them is signed in', async () => {
  // Research serves the organization Acme with one account, c2.
  const cases = [
    [{}, [], 'None of these accounts works for the organization this group serves. They serve this group anyway.'],
    [{ c2: 'acme' }, ['c2'], "None of Research's accounts is signed in. Sessions in its folders are refused until one is."],
    [{ c2: 'acme' }, [], null],
  ];
  for (const [memberships, signInRequired, warning] of cases) {
    const store = { ...threeAccounts(), rules: [], organizations: [{ id: 'acme', name: 'Acme' }], memberships };
    store.projects[0].organizations = ['acme'];
    const { page, context } = await openInShell(browser, server, nativeSide({
      snapshot: () => store, project_roots: () => ({}), machines: () => ({ machines: [] }),
      monitor_status: () => ({ ...monitor(), sign_in_required: signInRequired }),
    }));
    await page.locator('.account-row').first().waitFor();
    await page.getByRole('button', { name: 'Classes' }).click();
    const card = page.locator('[data-fold="group-research"]');
    await card.getByText('1 account', { exact: false }).first().waitFor();
    const shown = card.locator('.group-warning');
    if (warning) assert.equal(await shown.innerText(), warning);
    else assert.equal(await shown.count(), 0);
    await context.close();
  }
});
