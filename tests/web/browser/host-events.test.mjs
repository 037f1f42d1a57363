// Window events through the page host, whose shell side answers `listen` and `unlisten` as the GTK
// shell does: the page's own event module registers a listener, gets the event, and its stop
// function ends the listener with what the page sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, servePage, openInShell } from './harness.mjs';
import { startHost, stopHost, throughHost } from './page-host.mjs';

let browser;
let server;
let host;
before(async () => {
  const dist = mkdtempSync(join(tmpdir(), 'event-page-'));
  execFileSync(process.env.LANTERNWICK_ESBUILD || 'esbuild', [fileURLToPath(new URL('./event-entry.js', import.meta.url)),
    '--bundle', '--format=esm', '--outfile=' + join(dist, 'assets', 'events.js'), '--log-level=warning']);
  writeFileSync(join(dist, 'index.html'), '<!doctype html><html><body><script type="module" src="/assets/events.js"></script></body></html>');
  host = await startHost(null);
  browser = await launch();
  server = await servePage(dist);
});
after(async () => {
  await browser.close();
  await server.close();
  await stopHost(host);
});

// The host's listeners of `event`.
async function listenersOf(event) {
  const response = await fetch(host.url + 'listeners', { method: 'POST', body: JSON.stringify({ event }) });
  return (await response.json()).ids;
}

// Delivers `event` to each listener the host holds for it, as the shell does.
async function deliver(page, event, payload) {
  for (const id of await listenersOf(event)) await page.evaluate((message) => window.lanternwickEvent(message), { event, id, payload });
}

test('a listener gets its event until its stop function ends it at the shell', async () => {
  const { page, calls, context } = await openInShell(browser, server, throughHost(host));
  await page.waitForFunction(() => window.eventPageReady === true);
  await page.evaluate(() => window.listenTo('spend-changed'));
  const [id] = await listenersOf('spend-changed');
  assert.equal(typeof id, 'number');
  await deliver(page, 'spend-changed', 1);
  assert.deepEqual(await page.evaluate(() => window.received), [['spend-changed', 1]]);

  await page.evaluate(() => window.stopListening('spend-changed'));
  assert.deepEqual(calls.filter(([command]) => command === 'unlisten'), [['unlisten', { id }]]);
  assert.deepEqual(await listenersOf('spend-changed'), [], 'the shell no longer holds the listener');
  // An event the shell still sent under the old id reaches nobody either.
  await page.evaluate((message) => window.lanternwickEvent(message), { event: 'spend-changed', id, payload: 2 });
  assert.deepEqual(await page.evaluate(() => window.received), [['spend-changed', 1]]);
  await context.close();
});
