// The About page names the credential store in use: the file vault once it is chosen, else the
// platform's own vault.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell } from './harness.mjs';
import { nativeSide, runtime } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

test('About names the file vault when it is the store in use, and the native vault otherwise', async () => {
  for (const [vault, store] of [['file', 'the file vault'], ['native', 'the native vault'], [null, 'the native vault']]) {
    const { page, context } = await openInShell(browser, server, nativeSide({ runtime_status: () => ({ ...runtime(), vault }) }));
    await page.locator('.account-row').first().waitFor();
    await page.locator('[data-focus="nav-about"]').click();
    const workbench = page.locator('.about-panel').first();
    await workbench.getByText(`Lanternwick stores credentials in ${store} and manages private homes`, { exact: false }).waitFor();
    assert.equal(await workbench.getByText(/the (file|native) vault/).count(), 1, String(vault));
    await context.close();
  }
});
