// Window events: attaching and removing a listener through the shell's event commands. Loaded on
// demand, the first time the page listens, and only inside the application. The shell answers
// `listen` with the listener's id and delivers each event by calling `window.lanternwickEvent`
// with the event's name, that id and its payload.

import { invokeCommand } from './bridge.js';

const handlers = new Map();

globalThis.lanternwickEvent = (message) => {
  const handler = message && handlers.get(message.id);
  if (handler) handler(message.payload);
};

// Calls `handler` with the payload each time the shell sends `event`; gives the function that
// stops listening.
export async function listen(event, handler) {
  const id = await invokeCommand('listen', { event });
  handlers.set(id, handler);
  return async () => {
    handlers.delete(id);
    await invokeCommand('unlisten', { id });
  };
}
