// Window events: attaching and removing a listener through the shell's event commands. Loaded on
// demand, the first time the page listens, and only inside the application.

import { invokeCommand, registerCallback, unregisterCallback } from './bridge.js';

// Calls `handler` with the event's payload each time the shell sends `event`; gives the function
// that stops listening.
export async function listen(event, handler) {
  const id = registerCallback((payload) => handler(payload));
  try {
    await invokeCommand('event_listen', { event, handler: id });
  } catch (failure) {
    unregisterCallback(id);
    throw failure;
  }
  return async () => {
    unregisterCallback(id);
    await invokeCommand('event_unlisten', { event, handler: id });
  };
}
