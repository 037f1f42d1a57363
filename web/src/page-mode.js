// How the page runs, decided once when the scripts load: inside the application's window (the shell
// gives it its channel), as the browser demo (outside the shell, with "demo=1" in the address; with
// "empty=1" as well, the empty demo), or neither. Also the page's one road to stored choices: the
// browser's local storage, or in the empty demo a store in memory so that nothing persists.

function channel() {
  const handlers = globalThis.webkit && globalThis.webkit.messageHandlers;
  const lanternwick = handlers && handlers.lanternwick;
  return lanternwick && typeof lanternwick.postMessage === 'function' ? lanternwick : null;
}

function query() {
  try {
    return new URLSearchParams(globalThis.location ? globalThis.location.search : '');
  } catch {
    return new URLSearchParams();
  }
}

export const shellChannel = channel;
export const insideApp = channel() !== null;
export const demoMode = !insideApp && query().get('demo') === '1';
export const emptyDemo = demoMode && query().get('empty') === '1';
// True when the page reads and changes anything: inside the application or in the demo.
export const pageLive = insideApp || demoMode;

// A store with the two calls the page uses of local storage, kept in memory.
export function memoryStorage() {
  const values = new Map();
  return {
    getItem: (key) => (values.has(String(key)) ? values.get(String(key)) : null),
    setItem: (key, value) => { values.set(String(key), String(value)); },
    removeItem: (key) => { values.delete(String(key)); },
  };
}

const memory = emptyDemo ? memoryStorage() : null;

// The storage of the page's choices, or null when the browser's cannot be reached.
export function browserStorage() {
  if (memory) return memory;
  try { return globalThis.localStorage || null; } catch { return null; }
}
