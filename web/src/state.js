// The page's one state record and the things that live as long as the page: the read guard, the
// fold states, the open menu and the per-view slots. Only the page's one thread touches them.

import { ReadGuard } from './helpers.js';

export const state = {
  snapshot: null,
  runtime: null,
  runtimeFailed: false,
  current: null,
  currentFailed: false,
  monitor: null,
  attention: null,
  backups: null,
  analytics: null,
  loginItem: null,
  loginItemFailed: false,
  analyticsFailed: false,
  onboarding: null,
  onboardingFailed: false,
  view: 'accounts',
  busy: false,
  loading: true,
  loadError: '',
  notice: '',
  noticeIsError: false,
  noticeAction: null,
  pendingNotice: '',
  rowErrors: new Map(),
  openMenu: null,
  appearanceUnsaved: false,
};

// Per-view state of the Accounts view; it survives every draw.
export const accountsView = {
  search: '',
  organization: 'all',
  attentionOnly: false,
  unfolded: new Set(),
  paused: false,
  frozen: new Map(),
};

export const guard = new ReadGuard();
export const folds = new Map();

// Hooks the frame fills in at start, so lower modules can ask for a draw or a refresh.
export const hooks = {
  drawFrame: () => null,
  afterSwap: () => {},
  beforeRender: () => {},
};

export function openDialogCount() {
  return typeof document === 'undefined' ? 0 : document.querySelectorAll('dialog.dialog').length;
}

export const nowSeconds = () => Date.now() / 1000;
