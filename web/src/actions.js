// The road of every change outside a dialog (`runChange`), the three reads that follow a change
// (`readAfterChange`), and moving between views (`navigate`). A change marks the page busy, begins a
// change in the read guard so that reads overtaken by it are dropped, and draws the page again.

import { state, guard, folds } from './state.js';
import { commandBridge } from './bridge.js';
import { wordFailure } from './wording.js';
import { render, focusKey, showNotice } from './dom.js';

export const SNAPSHOT_AFTER_CHANGE_FAILED =
  'The action completed, but accounts could not be refreshed. Retry loading the account list.';

// Hooks the frame sets: the onboarding read after each change, and the reads a view starts.
export const changeHooks = { afterChange: () => {}, viewReads: () => {} };

export async function readAfterChange() {
  const [current, monitor, attention] = await Promise.allSettled([
    commandBridge.currentAccounts(), commandBridge.monitorStatus(), commandBridge.attention(),
  ]);
  return {
    current: current.status === 'fulfilled' ? current.value : null,
    currentFailed: current.status !== 'fulfilled',
    monitor: monitor.status === 'fulfilled' ? monitor.value : null,
    attention: attention.status === 'fulfilled' ? attention.value : { count: 0, items: [] },
  };
}

export function applyAfterChange(reads) {
  state.current = reads.current;
  state.currentFailed = reads.currentFailed;
  state.monitor = reads.monitor;
  state.attention = reads.attention;
}

// The end of a change that succeeded, in a dialog or not: the notice (one a step left pending, else
// `success`, a text or a function of the action's `answer`), then the account list read again;
// `reloadFailed` is the load error shown when that read fails.
export async function announceAndReload(answer, success, reloadFailed) {
  const text = state.pendingNotice || (typeof success === 'function' ? success(answer) : success);
  state.pendingNotice = '';
  if (text) showNotice(text);
  try {
    state.snapshot = await commandBridge.snapshot();
    state.loadError = '';
  } catch {
    state.loadError = reloadFailed;
  }
}

// Runs one change: `action` is a function giving a promise; `success` a text or a function of the
// action's answer giving one; `kind` words a failure ("change", "read", "launch", "sign_in").
export async function runChange(action, success, focus, rowKey = null, kind = 'change') {
  state.busy = true;
  state.notice = '';
  state.noticeAction = null;
  guard.begin();
  render();
  try {
    const answer = await action();
    applyAfterChange(await readAfterChange());
    if (rowKey !== null) state.rowErrors.delete(rowKey);
    await announceAndReload(answer, success, SNAPSHOT_AFTER_CHANGE_FAILED);
  } catch (failure) {
    if (rowKey !== null) {
      try { state.snapshot = await commandBridge.snapshot(); } catch { /* the row keeps what it showed */ }
    }
    const worded = wordFailure(failure, kind);
    if (rowKey !== null) state.rowErrors.set(rowKey, worded);
    showNotice(worded, true);
  } finally {
    guard.end();
    state.busy = false;
    render();
    focusKey(focus, true);
    changeHooks.afterChange();
  }
}

export function navigate(view, focus = '') {
  state.view = view;
  state.notice = '';
  state.noticeAction = null;
  changeHooks.viewReads(view);
  render();
  if (focus) {
    focusKey(focus);
    const target = document.querySelector('[data-focus="' + CSS.escape(focus) + '"]');
    if (target) target.scrollIntoView({ block: 'start' });
  } else {
    focusKey('page-title');
  }
}

// Opens one Settings fold and shows Settings with the focus on `focus`, else on the fold's toggle.
export function openSettingsFold(key, focus = '') {
  folds.set(key, true);
  navigate('settings', focus || 'fold-' + key);
}
