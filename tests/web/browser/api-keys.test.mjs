// The API keys view against canned native answers: the keyring note by vault, saving a group key,
// the ceiling dialog's limits, ceiling questions, and the keys of Project Brindlepost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, commandsOf } from './harness.mjs';
import { nativeSide, runtime } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

function keysSide(overrides = {}) {
  return nativeSide({
    openrouter_status: ({ pool } = {}) => (pool ? { saved: true, model: null, credit: { label: 'sk-or-v1-abc9', usage_daily: 0.5 } }
      : { saved: true, model: 'z-ai/glm-5.3', credit: { label: 'sk-or-v1-xyz1', usage_daily: 1.25, limit: 20, limit_remaining: 12, limit_reset: 'monthly' } }),
    openrouter_keys: () => ({ projects: [{ pool: 'research', name: 'Research' }], keys: [] }),
    openrouter_models: () => ({ available: true, recommended: [], models: [{ id: 'z-ai/glm-5.3', name: 'GLM 5.3' }] }),
    ceilings: () => ({ ceilings: [{ scope: { kind: 'machine' }, usd: 10, active: true }], questions: [] }),
    brindlepost_keys: () => ({ state: 'ok', keys: [] }),
    ...overrides,
  });
}

async function openKeys(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'API keys' }).click();
  await page.getByText('Key …xyz1').first().waitFor();
}

test('the key note and the remove dialog follow where the vault keeps keys', async () => {
  for (const [vault, kept, deleted] of [
    ['native', 'The key stays in the Secret Service keyring; an agent receives it only when it starts.', 'Lanternwick deletes it from the Secret Service keyring.'],
    ['file', "The key stays in Lanternwick's data folder on this computer; an agent receives it only when it starts.", 'Lanternwick deletes it from its data folder.'],
  ]) {
    const { page, context } = await openInShell(browser, server, keysSide({ runtime_status: () => ({ ...runtime(), vault }) }));
    await openKeys(page);
    await page.getByText(kept).waitFor();
    await page.getByRole('button', { name: "This computer's key", exact: true }).click();
    await page.getByRole('menuitem', { name: 'Remove key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove the OpenRouter key?' });
    assert.match(await dialog.innerText(), new RegExp(deleted.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await context.close();
  }
});

test("saving a group's key empties the field first and keeps the key out of the page", async () => {
  const secret = 'sk-or-v1-group-secret-42';
  let seen = null;
  const { page, calls, context } = await openInShell(browser, server, keysSide({
    openrouter_save: async () => {
      seen = await page.evaluate(() => document.querySelector('dialog input[type="password"]')?.value ?? null);
      return {};
    },
  }));
  await openKeys(page);
  await page.getByRole('button', { name: 'Give a group its own key…' }).click();
  await page.getByRole('dialog', { name: 'Give a group its own key' }).getByRole('button', { name: 'Continue' }).click();
  const dialog = page.getByRole('dialog', { name: 'A key for “Research”' });
  await dialog.locator('input[type="password"]').fill(secret);
  await dialog.getByRole('button', { name: /GLM 5\.3/ }).click();
  await dialog.getByRole('button', { name: 'Save key' }).click();
  await page.locator('.notice', { hasText: 'Key saved for “Research”. Agents started in its folders run on it.' }).waitFor();
  assert.equal(seen, '');
  assert.deepEqual(argsOf(calls, 'openrouter_save'), [{ key: secret, model: 'z-ai/glm-5.3', pool: 'research' }]);
  assert.ok(!(await page.content()).includes(secret));
  assert.equal(await page.evaluate((key) => JSON.stringify({ ...localStorage }).includes(key), secret), false);
  assert.ok(!commandsOf(calls).includes('report_problem'));
  await context.close();
});

test("a default model saved under API keys reads the agents' overview again", async () => {
  const { page, calls, context } = await openInShell(browser, server, keysSide({
    openrouter_model: () => ({}), agents_overview: () => ({ permissions: 'ask', default: null, agents: [] }),
  }));
  await openKeys(page);
  await page.getByRole('button', { name: "This computer's key", exact: true }).click();
  await page.getByRole('menuitem', { name: 'Change model' }).click();
  const dialog = page.getByRole('dialog', { name: 'Default model' });
  await dialog.getByLabel('Model', { exact: true }).fill('moonshotai/kimi-k3');
  await dialog.getByRole('button', { name: 'Save model' }).click();
  await page.locator('.notice', { hasText: 'Agents launch on moonshotai/kimi-k3.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'openrouter_model'), [{ model: 'moonshotai/kimi-k3', pool: null }]);
  const names = commandsOf(calls);
  assert.ok(names.lastIndexOf('agents_overview') > names.lastIndexOf('openrouter_model'), 'the overview is read after the change');
  await context.close();
});

test('group key states read for an older key list give way to a read of the new one', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let lists = 0;
  let groupReads = 0;
  const group = { saved: true, model: null, credit: { label: 'sk-or-v1-abc9', usage_daily: 0.5 } };
  const { page, calls, context } = await openInShell(browser, server, keysSide({
    openrouter_keys: () => {
      lists += 1;
      return { projects: [{ pool: 'research', name: 'Research' }, { pool: 'beta', name: 'Beta' }],
        keys: (lists === 1 ? ['research'] : ['research', 'beta']).map((pool) => ({ pool, model: null })) };
    },
    openrouter_status: ({ pool } = {}) => {
      if (!pool) return { saved: true, model: 'z-ai/glm-5.3', credit: { label: 'sk-or-v1-xyz1', usage_daily: 1.25 } };
      groupReads += 1;
      return groupReads === 1 ? held.then(() => group) : group;
    },
  }));
  await openKeys(page);
  await page.locator('[data-focus="fold-keys-groups"]', { hasText: '2 with their own key' }).waitFor();
  release();
  const research = page.locator('.key-row', { hasText: 'Research' });
  await research.getByText('$0.50 spent today · no daily ceiling').waitFor();
  assert.ok(argsOf(calls, 'openrouter_status').some((args) => args.pool === 'beta'), 'the new key list has its group keys read');
  await page.locator('.key-row', { hasText: 'Beta' }).getByText('$0.50 spent today · no daily ceiling').waitFor();
  await context.close();
});

test("this computer's key in the key list counts neither as a group key nor twice in the day's spending", async () => {
  const { page, calls, context } = await openInShell(browser, server, keysSide({
    openrouter_keys: () => ({ projects: [{ pool: 'research', name: 'Research' }],
      keys: [{ pool: null, model: 'z-ai/glm-5.3' }, { pool: 'research', model: null }] }),
  }));
  await openKeys(page);
  const spent = page.getByText('spent today on every key', { exact: false });
  await spent.waitFor();
  assert.match(await spent.innerText(), /· \$1\.75 spent today on every key/);
  assert.equal(await page.locator('[data-fold="keys-groups"] .fold-state').first().innerText(), '1 with its own key');
  assert.deepEqual(argsOf(calls, 'openrouter_status').filter((args) => 'pool' in args).map((args) => args.pool).filter((pool) => pool !== 'research'), []);
  await context.close();
});

test('a ceiling question of a group the snapshot no longer holds names the bare group id', async () => {
  const { page, context } = await openInShell(browser, server, keysSide({
    openrouter_keys: () => ({ projects: [{ pool: 'research', name: 'Research' }, { pool: 'gone', name: 'Gone' }], keys: [] }),
    ceilings: () => ({ ceilings: [], questions: [{ id: 'q1', scope: { kind: 'project', pool: 'gone' }, usd: 5, double_usd: 10, reached_at: 100 }] }),
  }));
  await openKeys(page);
  await page.getByText("daily ceiling of $5.00 is reached.").waitFor();
  assert.equal(await page.getByText("gone's daily ceiling of $5.00 is reached.", { exact: true }).count(), 1);
  await context.close();
});

test('the ceiling dialog refuses amounts outside $0.01 to $1,000 or past the cent, and sends 12.34', async () => {
  const { page, calls, context } = await openInShell(browser, server, keysSide({ set_ceiling: () => ({}) }));
  await openKeys(page);
  await page.getByRole('button', { name: "This computer's key", exact: true }).click();
  await page.getByRole('menuitem', { name: 'Set ceiling…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Daily ceiling for this computer' });
  const field = dialog.getByLabel('Dollars per UTC day');
  assert.equal(await field.inputValue(), '10.00');
  for (const refused of ['0.004', '1000.01', '12.345']) {
    await field.fill(refused);
    await dialog.getByRole('button', { name: 'Save ceiling' }).click();
    assert.equal(await field.evaluate((input) => input.validity.valid), false, refused);
  }
  assert.ok(!commandsOf(calls).includes('set_ceiling'));
  await field.fill('12.34');
  await dialog.getByRole('button', { name: 'Save ceiling' }).click();
  await page.locator('.notice', { hasText: 'Daily ceiling for this computer: $12.34.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'set_ceiling'), [{ scope: { kind: 'machine' }, usd: 12.34 }]);
  await context.close();
});

test('"Double" answers the ceiling question and names the doubled amount; a question past $1,000 cannot double', async () => {
  let questions = [
    { id: 'q1', scope: { kind: 'project', pool: 'research' }, usd: 40, double_usd: 80, reached_at: 100 },
    { id: 'q2', scope: { kind: 'machine' }, usd: 600, double_usd: null, reached_at: 100 },
  ];
  const { page, calls, context } = await openInShell(browser, server, keysSide({
    ceilings: () => ({ ceilings: [], questions }),
    answer_ceiling: ({ id }) => { questions = questions.filter((question) => question.id !== id); return {}; },
  }));
  await openKeys(page);
  await page.getByText("Research's daily ceiling of $40.00 is reached.").waitFor();
  assert.ok(await page.getByRole('button', { name: 'Double to —' }).isDisabled());
  await page.getByText('Doubling would pass $1,000, the most a ceiling may be.').waitFor();
  await page.getByRole('button', { name: 'Double to $80.00' }).click();
  await page.locator('.notice', { hasText: 'The daily ceiling of Research is now $80.00.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'answer_ceiling'), [{ id: 'q1', answer: 'double' }]);
  assert.equal(await page.getByText("Research's daily ceiling of $40.00 is reached.").count(), 0);
  await context.close();
});

test('the Brindlepost fold lists slots and its save sends brindlepost_key_add', async () => {
  const { page, calls, context } = await openInShell(browser, server, keysSide({
    brindlepost_keys: () => ({ state: 'ok', keys: [
      { slot: 'ANTHROPIC_MAIN', kind: 'anthropic', project: 'Studio', expires: null, can_add: true, added: [] },
      { slot: 'OPENAI_OLD', kind: 'openai', expires: '2026-01-01', expired: true, can_add: false, why_not: 'Lanternwick does not run agents on OpenAI keys yet.', added: [] },
      { slot: 'OR_TEAM', kind: 'openrouter', can_add: true, added: [{ kind: 'openrouter', pool: null }, { kind: 'openrouter', pool: 'research' }] },
    ] }),
    brindlepost_key_add: () => ({}),
  }));
  await openKeys(page);
  const fold = page.locator('[data-fold="keys-brindlepost"]');
  await fold.getByText('ANTHROPIC_MAIN · Anthropic').waitFor();
  assert.match(await fold.innerText(), /OPENAI_OLD · OpenAI · expired 2026-01-01/);
  assert.match(await fold.innerText(), /OR_TEAM · OpenRouter · saved as this computer's OpenRouter key, OpenRouter key in group “Research”/);
  assert.equal(await fold.getByRole('button', { name: 'Add again' }).count(), 1);
  await fold.getByRole('button', { name: 'Add', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Add ANTHROPIC_MAIN' });
  await dialog.locator('select').selectOption('both');
  await dialog.getByLabel('Model').fill('claude-sonnet-5-5');
  await dialog.locator('select').selectOption('account');
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await page.locator('.notice', { hasText: 'ANTHROPIC_MAIN is in the pay-per-token group.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'brindlepost_key_add'), [{ slot: 'ANTHROPIC_MAIN', to: 'account', name: null, pool: null, model: null, replace: false }]);
  await context.close();
});
