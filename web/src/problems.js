// Problem reports of the page to the native side ("report_problem", kept there in the event log).
// `reportProblem` sends one directly; `makeReportLimiter` admits at most ten reports a minute and
// one per kind and code a minute. Inside the application only; every failure is swallowed.

import { insideApp, invokeCommand } from './bridge.js';

export function reportProblem(kind, code) {
  if (!insideApp) return;
  try {
    invokeCommand('report_problem', { kind, code }).catch(() => {});
  } catch {
    // A report that cannot be sent is dropped.
  }
}

export function makeReportLimiter(send, now = () => Date.now()) {
  let windowStart = -Infinity;
  let admitted = 0;
  const lastByKey = new Map();
  return function report(kind, code) {
    const key = kind + ':' + code;
    const at = now();
    if (at - windowStart >= 60000) {
      windowStart = at;
      admitted = 0;
    }
    if (admitted >= 10) return false;
    const last = lastByKey.get(key);
    if (last !== undefined && at - last < 60000) return false;
    admitted += 1;
    lastByKey.set(key, at);
    try { send(kind, code); } catch { /* swallowed */ }
    return true;
  };
}

// The code of an uncaught error by its class.
export function errorCode(error) {
  if (error instanceof TypeError) return 'type_error';
  if (error instanceof RangeError) return 'range_error';
  if (error instanceof ReferenceError) return 'reference_error';
  if (error instanceof SyntaxError) return 'syntax_error';
  if (error instanceof Error && error.constructor === Error) return 'error';
  return 'other';
}
