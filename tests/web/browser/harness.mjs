// The page under a real headless chromium: a loopback server for the built page with the window's
// header policy, and the shell's channel given to the page as an exposed binding, so the page runs
// unchanged. A test answers each command itself (`answer`) or hands it to a page host.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { russianTexts } from '../../../web/src/texts/russian.js';

const require = createRequire(join(process.env.LANTERNWICK_NODE_MODULES || '.', 'x.js'));
const { chromium } = require('playwright-core');

export const DIST = process.env.LANTERNWICK_WEB_DIST;
export const CHROMIUM = process.env.LANTERNWICK_CHROMIUM || '/usr/bin/chromium';

// The window's content security policy, as the shell sends it with every packaged file
// (app/assets/page_serving.cc; the packaged scripts' hashes are left out, 'self' covers them).
export const CONTENT_POLICY = [
  "default-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:", "script-src 'self'",
  "connect-src 'none'", "object-src 'none'", "frame-src 'none'",
].join('; ');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

export async function servePage(dist = DIST) {
  const requests = [];
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(dist))) { response.writeHead(404).end(); return; }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'content-security-policy': CONTENT_POLICY });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, requests, close: () => new Promise((r) => server.close(r)) };
}

// No wait for the page has a time limit of its own (the browser's default is 30 s): on two loaded
// cores chromium's processes can fall far behind, and a wait ends with its event. A page that
// never gets there ends under the test run's own limit.
export async function launch() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'], timeout: 0 });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(0);
    return context;
  };
  return browser;
}

// Waits until `condition()` (a value or a promise of one) holds.
export async function waitFor(condition) {
  while (!(await condition())) await new Promise((resolve) => setTimeout(resolve, 20));
}

// Opens the page inside a fake shell. `answer(command, args)` gives the answer (or a promise of
// it); a thrown error's message is the failure text. Every call is recorded in `calls`. The first-run
// tour counts as done unless `tour` is set, and the providers' terms banner as dismissed unless
// `terms` is set; `query` is added to the page's address.
export async function openInShell(browser, server, answer, { locale = null, clock = false, viewport, tour = false, terms = false, query = '' } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1180, height: 820 } });
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.exposeBinding('__lanternwickPost', async (_source, message) => {
    calls.push([message.command, message.args]);
    try {
      return { ok: true, value: await answer(message.command, message.args) };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
  });
  await page.addInitScript(({ stored, tourDone, termsDone }) => {
    if (stored) localStorage.setItem('lanternwick.locale', stored);
    if (tourDone) localStorage.setItem('lanternwick.tour', '1');
    if (termsDone) localStorage.setItem('lanternwick.terms-notice', '1');
    window.webkit = { messageHandlers: { lanternwick: { postMessage: async (message) => {
      const reply = await window.__lanternwickPost(message);
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    } } } };
  }, { stored: locale, tourDone: !tour, termsDone: !terms });
  if (clock) {
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.goto(server.url + query);
  return { page, calls, errors, context };
}

// Sends a window event the page listens to, as the shell does.
// `listeners` maps each listener id the fake shell gave out to its event.
export async function emitEvent(page, listeners, event) {
  const ids = [...listeners].filter(([, name]) => name === event).map(([id]) => id);
  if (ids.length === 0) throw new Error('the page does not listen to ' + event);
  for (const id of ids) await page.evaluate((message) => window.lanternwickEvent(message), { event, id, payload: null });
}

export const commandsOf = (calls) => calls.map(([command]) => command);

// Checks what drawn elements compute to under the style sheet's dark tokens. Each row is a
// selector (the first element of the page that matches is read), a property, the value it must
// compute to and, for a pseudo-element, its name. Every row that differs is named in one failure;
// a missing element reads as null.
export async function assertLooks(page, rows, where = '') {
  const values = await page.evaluate((rows) => {
    const root = document.documentElement;
    const theme = root.getAttribute('data-theme');
    root.setAttribute('data-theme', 'dark');
    const read = rows.map(([selector, property, , pseudo]) => {
      const element = document.querySelector(selector);
      return element ? getComputedStyle(element, pseudo || null).getPropertyValue(property) : null;
    });
    if (theme === null) root.removeAttribute('data-theme'); else root.setAttribute('data-theme', theme);
    return read;
  }, rows);
  const wrong = rows.map(([selector, property, expected, pseudo], index) => [`${selector}${pseudo || ''} ${property}`, values[index], expected])
    .filter(([, value, expected]) => value !== expected);
  assert.deepEqual(wrong, [], where);
}

// A promise the test settles later: a held answer.
export function held() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// English keys whose Russian text differs from them (plural keys in every English form).
const english = [...russianTexts].filter(([key, russian]) => key !== russian && !russian.split('|').includes(key)).map(([key]) => key);

// The text nodes of the window and its dialogs that are still such a key.
export async function englishLeft(page) {
  return page.evaluate((keys) => {
    const set = new Set(keys);
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (set.has(text) && node.parentElement && node.parentElement.closest('#app, dialog, #announcements')) found.push(text);
    }
    return found;
  }, english);
}
