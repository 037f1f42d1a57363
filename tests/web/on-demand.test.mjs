// Importing an on-demand module after preloading what it imports: the links the head gets, the
// ones it already has, and a preload that fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importWithPreloads } from '../../web/src/on-demand.js';

class FakeElement extends EventTarget {
  constructor(localName, attributes = {}, supportsPreload = true) {
    super();
    this.localName = localName;
    this.attributes = new Map(Object.entries(attributes));
    this.relList = { supports: (token) => supportsPreload && token === 'modulepreload' };
  }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  setAttribute(name, value) { this.attributes.set(name, value); }
}

// A head that holds the page's main script and preload; each link added waits until `settle`
// answers it, with an error for an address in `failing`.
function fakeDocument({ supportsPreload = true } = {}) {
  const added = [];
  const doc = {
    added,
    head: {
      children: [
        new FakeElement('script', { type: 'module', crossorigin: '', src: '/assets/index-M.js' }),
        new FakeElement('link', { rel: 'modulepreload', crossorigin: '', href: '/assets/shared-A.js' }),
        new FakeElement('link', { rel: 'stylesheet', crossorigin: '', href: '/assets/index-S.css' }),
      ],
      appendChild(element) { this.children.push(element); added.push(element); },
    },
    createElement: (name) => new FakeElement(name, {}, supportsPreload),
    settle(failing = []) {
      for (const link of added.splice(0)) {
        link.dispatchEvent(new Event(failing.includes(link.getAttribute('href')) ? 'error' : 'load'));
      }
    },
  };
  return doc;
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('each address the head lacks gets one preload link before the import; present ones are skipped', async () => {
  const doc = fakeDocument();
  const win = new EventTarget();
  let imported = 0;
  const load = async () => { imported += 1; return { ready: true }; };
  const first = importWithPreloads(['/assets/index-M.js', '/assets/shared-A.js', '/assets/shared-B.js', '/assets/shared-C.js', '/assets/shared-B.js'], load, doc, win);
  await flush();
  assert.deepEqual(doc.added.map((link) => [...link.attributes]), [
    [['rel', 'modulepreload'], ['crossorigin', ''], ['href', '/assets/shared-B.js']],
    [['rel', 'modulepreload'], ['crossorigin', ''], ['href', '/assets/shared-C.js']],
  ]);
  assert.equal(imported, 0, 'the import waits for the preloads');
  doc.settle();
  assert.deepEqual(await first, { ready: true });

  // A second import of the same module finds its links in the head and adds none.
  assert.deepEqual(await importWithPreloads(['/assets/shared-B.js', '/assets/shared-C.js'], load, doc, win), { ready: true });
  assert.equal(doc.head.children.length, 5);
  assert.equal(imported, 2);

  // A web view without module preloads imports at once: a link it never answers would stall the import.
  const plain = fakeDocument({ supportsPreload: false });
  assert.deepEqual(await importWithPreloads(['/assets/shared-B.js'], load, plain, win), { ready: true });
  assert.equal(plain.head.children.length, 3);
});

test('a failed preload raises a cancelable error event on the window and fails the import unless a handler takes it', async () => {
  for (const taken of [false, true]) {
    const doc = fakeDocument();
    const win = new EventTarget();
    const seen = [];
    win.addEventListener('error', (event) => {
      seen.push([event.cancelable, event.address, event.error.message]);
      if (taken) event.preventDefault();
    });
    let imported = false;
    const result = importWithPreloads(['/assets/shared-B.js', '/assets/shared-C.js'], async () => { imported = true; return 'module'; }, doc, win);
    await flush();
    doc.settle(['/assets/shared-C.js']);
    if (taken) assert.equal(await result, 'module');
    else await assert.rejects(result, /could not preload \/assets\/shared-C\.js/);
    assert.equal(imported, taken, taken ? 'taken' : 'not taken');
    assert.deepEqual(seen, [[true, '/assets/shared-C.js', 'could not preload /assets/shared-C.js']]);
  }
});
