// Drawing the Accounts view in headless chromium with 50 and with 500 accounts: each draw builds
// the whole tree and swaps it in. Prints the time per draw of each and the 500/50 ratio.
// Run through bench/web/run (it installs the browser driver and builds nothing itself).
import { launch, servePage, openInShell } from '../../tests/web/browser/harness.mjs';
import { nativeSide, NOW } from '../../tests/web/browser/fixtures.mjs';

const DRAWS = Number(process.env.LANTERNWICK_BENCH_DRAWS || 40);

function store(count) {
  const accounts = [];
  for (let i = 0; i < count; i += 1) {
    const provider = i % 3 === 0 ? 'codex' : 'claude';
    const pool = ['default', 'research', 'ops'][i % 3];
    const used = (i * 7) % 101;
    accounts.push({
      id: `a${i}`, provider, pool, kind: 'oauth', label: `Account ${i}`, enabled: i % 17 !== 0, created_at: i,
      external_identity: { email: `person${i}@example.com`, account_id: `u${i}`, organization_id: 'o1' },
      usage: { used_percent: used, observed_at: NOW - 60 * (i % 20), source: 'claude_oauth',
        windows: [{ name: 'five_hour', used_percent: used, resets_at: NOW + 600 * (i % 30) + 60 },
          { name: 'seven_day', used_percent: (used * 3) % 100, resets_at: NOW + 86400 }] },
    });
  }
  return { accounts, routes: { 'claude:default': 'a1', 'codex:default': 'a0' }, events: [],
    projects: [{ pool: 'research', name: 'Research' }, { pool: 'ops', name: 'Ops' }] };
}

async function timePerDraw(browser, server, count) {
  const { page, context } = await openInShell(browser, server, nativeSide({ snapshot: () => store(count) }));
  await page.locator('.account-row').nth(count - 1).waitFor();
  const ms = await page.evaluate(async (draws) => {
    const toggle = () => document.querySelector('[data-focus="countdown-toggle"]').click();
    for (let i = 0; i < 4; i += 1) toggle();
    const start = performance.now();
    for (let i = 0; i < draws; i += 1) toggle();
    return (performance.now() - start) / draws;
  }, DRAWS);
  await context.close();
  return ms;
}

const browser = await launch();
const server = await servePage();
const small = await timePerDraw(browser, server, 50);
const large = await timePerDraw(browser, server, 500);
await browser.close();
await server.close();
console.log(`Accounts view, 50 accounts:  ${small.toFixed(2)} ms per draw`);
console.log(`Accounts view, 500 accounts: ${large.toFixed(2)} ms per draw`);
console.log(`500/50 ratio: ${(large / small).toFixed(2)} (aim: under 12)`);
