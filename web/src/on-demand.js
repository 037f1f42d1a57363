// Loading the modules the page fetches only when it needs them. Before such a module is imported,
// each module it imports gets a module-preload link in the document head, so the browser fetches
// them side by side instead of one after another; a link for an address already in the head (the
// page's own preloads and its main script) is not added again. The build hands in the addresses as
// a JSON text, module name to list of addresses (web/tools/build.mjs); outside a bundle (the page's
// unit tests) there are none.
/* global LANTERNWICK_ON_DEMAND */

const buildDependencies = (() => {
  try {
    const parsed = JSON.parse(LANTERNWICK_ON_DEMAND);
    return parsed && typeof parsed === 'object' ? parsed : {};
  } catch {
    return {};
  }
})();

// The address a head element already requests: a module preload's or a module script's.
function requestedAddress(element) {
  const name = String(element.localName || element.tagName || '').toLowerCase();
  if (name === 'link' && String(element.getAttribute('rel') || '').split(/\s+/).includes('modulepreload')) return element.getAttribute('href');
  if (name === 'script' && element.getAttribute('type') === 'module') return element.getAttribute('src');
  return null;
}

// Adds a preload link for `address`; settles with whether it loaded.
function preload(doc, address) {
  const link = doc.createElement('link');
  link.setAttribute('rel', 'modulepreload');
  link.setAttribute('crossorigin', '');
  link.setAttribute('href', address);
  const settled = new Promise((resolve) => {
    link.addEventListener('load', () => resolve(true), { once: true });
    link.addEventListener('error', () => resolve(false), { once: true });
  });
  doc.head.appendChild(link);
  return settled;
}

// Preloads `dependencies` that the head does not request yet, then calls `load` (the module's
// `import()`). A failed preload raises a cancelable "error" event on `win` carrying the error and
// the address; the import fails with that error unless a handler prevented the event's default.
export async function importWithPreloads(dependencies, load, doc = document, win = window) {
  const probe = doc.createElement('link');
  // A browser that does not know module preloads never answers the link; it fetches on import.
  const supported = Boolean(probe.relList && probe.relList.supports && probe.relList.supports('modulepreload'));
  if (supported && dependencies.length > 0) {
    const present = new Set(Array.from(doc.head.children, requestedAddress).filter(Boolean));
    const waits = [];
    for (const address of dependencies) {
      if (present.has(address)) continue;
      present.add(address);
      waits.push(preload(doc, address).then((loaded) => (loaded ? null : address)));
    }
    for (const failed of await Promise.all(waits)) {
      if (failed === null) continue;
      const event = new Event('error', { cancelable: true });
      event.error = new Error('could not preload ' + failed);
      event.address = failed;
      if (win.dispatchEvent(event)) throw event.error;
    }
  }
  return load();
}

// Imports the on-demand module the build names `name` ("event" or "demo") through `load`, with
// the preloads of its dependencies.
export function importOnDemand(name, load) {
  const dependencies = Array.isArray(buildDependencies[name]) ? buildDependencies[name] : [];
  return importWithPreloads(dependencies, load);
}
