// The fixture page: draws itself, loads a module on demand, and tells a smoke test it is ready.
import { pageTitle } from "/assets/shared.js";

export function call(command, args = {}) {
  return window.webkit.messageHandlers.lanternwick.postMessage({ command, args });
}

document.getElementById("title").textContent = pageTitle;
const later = await import("/assets/later.js");
document.body.dataset.later = later.loaded;
window.fixture = { call, ready: true };
if (window.insideApp) call("frontend_ready").catch(() => {});
