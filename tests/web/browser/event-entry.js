// A test page for window events: listens through the page's own event module on request from the
// test, keeps what each listener received, and stops a listener with the function `listen` gave.
import { listen } from '../../../web/src/event.js';

window.received = [];
const stops = new Map();
window.listenTo = async (event) => {
  stops.set(event, await listen(event, (payload) => window.received.push([event, payload])));
};
window.stopListening = (event) => stops.get(event)();
window.eventPageReady = true;
