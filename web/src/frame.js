// The window's frame and refresh cycle: the first load, the 60-second background refresh, the
// window events and visibility changes, the colour theme, global keys and clicks, the problem
// reporter, and the frame drawn around every view (sidebar, header, notice, body).

import { browserStorage } from './page-mode.js';
import { state, guard, hooks, openDialogCount } from './state.js';
import { commandBridge, insideApp, invokeCommand, replaceBridge } from './bridge.js';
import { demoMode, pageLive } from './page-mode.js';
import { translate, pluralText, pageLanguage, platformName } from './i18n.js';
import { wordFailure } from './wording.js';
import { reportProblem, makeReportLimiter, errorCode } from './problems.js';
import { importOnDemand } from './on-demand.js';
import {
  APPEARANCE_KEY, normalizeAppearance, resolveAppearance, guardedRead, extraReadsForView,
} from './helpers.js';
import { activeRules } from './accounts.js';
import { el, append, makeElement, makeButton, focusKey, announce, render, renderQuietly } from './dom.js';
import { readAfterChange, applyAfterChange, changeHooks, navigate } from './actions.js';
import markUrl from './lanternwick-mark.svg';
import { VERSION } from './build-settings.js';
import { VIEW_TEXTS, LOAD_ERROR_TITLES } from './view-texts.js';
import { renderAccountsView, syncCountdowns, refreshCountdowns, resetGivenAccounts } from './views/accounts.js';
import { adoptPendingSignIn, signInBanner, syncSignInPoll } from './views/sign-in.js';
import { addAccountMenu } from './views/add-account.js';
import { readKimiAccounts, refreshKimiIfStale } from './views/kimi.js';
import { machinesChanged, readMachineList } from './views/lending.js';
import { readSessionsPage, renderSessionsView, scheduleRestartPoll, sessionsHeaderActions } from './views/sessions.js';
import { openRouterHeld, readApiKeysPage, readCeilings, readOpenRouter, renderApiKeysView } from './views/api-keys.js';
import { groupsHeaderActions, renderGroupsView } from './views/groups.js';
import { forgetEvents, openActivity, readLaunchedSessions, renderActivityView } from './views/activity.js';
import { renderAboutPage } from './views/about.js';
import { openAgents, readAgentSetup, readHermes, renderAgentsView } from './views/agents.js';
import { readChains } from './views/chains.js';
import { placeTourCard, setTourStep, tour, tourInTree, tourShown, usageNotice } from './views/tour.js';
import { readBackups, readLoginItem, readUpdateStatus, renderSettingsPage, settingsHooks } from './views/settings.js';
import { forgetHookSignature, forgetRouteAndHook, sections, shellHookNoticeCheck } from './views/session-settings.js';
import { forgetStatistics, readStatistics, renderStatsView, statisticsHeld } from './views/stats.js';
import { orgSetupPanels, readOnboarding, setupPanelLeads } from './views/org-setup.js';

export { VERSION } from './build-settings.js';

// The views of the window with their drawers; a view enters the navigation once it has one.
const DRAWERS = {
  accounts: renderAccountsView, sessions: renderSessionsView, tokens: renderApiKeysView, projects: renderGroupsView,
  activity: renderActivityView, stats: renderStatsView, about: renderAboutPage, agents: renderAgentsView,
  settings: renderSettingsPage,
};

// The reads a view starts when it opens.
const VIEW_READS = {
  sessions: readSessionsPage,
  tokens: readApiKeysPage,
  projects: openClasses,
  activity: openActivity,
  stats: () => { if (!statisticsHeld()) readStatistics(); },
  agents: openAgents,
};

// The reads a full load adds for the open view; the OpenRouter keys are read by every load.
const LOAD_READS = {
  ...VIEW_READS,
  projects: () => { readChains(); readCeilings(); },
};

// The reads the background refresh names for the open view (`extraReadsForView`).
const EXTRA_READS = {
  onboarding: readOnboarding,
  sessions: () => readLaunchedSessions(guard.stamp()),
  session_rows: readSessionsPage,
  ceilings: () => readCeilings(true),
  machines: readMachineList,
};

// The buttons a view adds to the header beside "Refresh".
const HEADER_ACTIONS = {
  accounts: () => {
    const accounts = state.snapshot && Array.isArray(state.snapshot.accounts) ? state.snapshot.accounts : [];
    return !state.snapshot || accounts.length > 0 ? [addAccountMenu(setupPanelLeads() ? 'button quiet' : 'button primary')] : [];
  },
  sessions: sessionsHeaderActions,
  projects: groupsHeaderActions,
};

const list = (value) => (Array.isArray(value) ? value : []);

// Opening Classes reads the fallback chains and the ceilings, and the OpenRouter keys unless held.
function openClasses() {
  readChains();
  readCeilings();
  if (!openRouterHeld()) readOpenRouter(guard.stamp());
}

function readsOfView(view, reads = VIEW_READS) {
  return reads[view] ? reads[view]() : null;
}
const VIEWS = VIEW_TEXTS.filter((view) => DRAWERS[view.key]).map((view) => ({ ...view, draw: DRAWERS[view.key] }));

let refreshRunning = false;
let suggestionTimer = null;
let lightQuery = null;
let appearanceChoice = 'system';

const storage = browserStorage;

// ---- loading and refreshing

export async function loadAll() {
  if (!pageLive) {
    state.loading = false;
    render();
    return;
  }
  state.loading = true;
  state.loadError = '';
  render();
  const stamp = guard.stamp();
  const [snapshot, runtime] = await Promise.allSettled([commandBridge.snapshot(), commandBridge.runtime()]);
  if (snapshot.status === 'fulfilled') {
    if (guard.accepts(stamp)) state.snapshot = snapshot.value;
  } else {
    state.loadError = wordFailure(snapshot.reason, 'read');
    announce(translate(state.loadError));
  }
  if (runtime.status === 'fulfilled') {
    state.runtime = runtime.value;
    state.runtimeFailed = false;
  } else {
    state.runtime = null;
    state.runtimeFailed = true;
  }
  state.loading = false;
  // The answers that follow the snapshot are read again against the new one.
  resetGivenAccounts();
  forgetRouteAndHook();
  if (state.view === 'activity') forgetEvents();
  if (state.view === 'stats') forgetStatistics();
  render();
  adoptPendingSignIn();
  if (state.view !== 'tokens') readOpenRouter(guard.stamp());
  if (state.view !== 'activity') readLaunchedSessions(guard.stamp());
  readBackups(guard.stamp());
  readLoginItem(guard.stamp());
  readUpdateStatus();
  readKimiAccounts(guard.stamp());
  readAnalytics(guard.stamp());
  readAgentSetup();
  readOnboarding();
  readHermes();
  readsOfView(state.view, LOAD_READS);
  const thirdStamp = guard.stamp();
  const reads = await readAfterChange();
  if (guard.accepts(thirdStamp)) {
    applyAfterChange(reads);
    renderQuietly();
  }
  if (insideApp && snapshot.status === 'fulfilled' && runtime.status === 'fulfilled' && reads.current !== null && reads.monitor !== null) {
    invokeCommand('frontend_ready', {}).catch(() => {});
  }
}

// The analytics status: whether the usage notice shows, and so whether the tour may. A quiet read
// (the background refresh's) leaves a failure unmarked.
async function readAnalytics(stamp, quiet = false) {
  try {
    const answer = await commandBridge.analytics();
    if (guard.accepts(stamp)) {
      state.analytics = answer;
      state.analyticsFailed = false;
    }
  } catch {
    if (quiet) return;
    state.analyticsFailed = true;
  }
  renderQuietly();
}

function pageHidden() {
  return document.visibilityState === 'hidden';
}

export async function backgroundRefresh() {
  if (!pageLive || refreshRunning || state.openMenu !== null || pageHidden() || openDialogCount() > 0
    || state.busy || state.loading) return;
  refreshRunning = true;
  try {
    const stamp = guard.stamp();
    const analytics = readAnalytics(stamp, true);
    const [snapshot, reads] = await Promise.all([guardedRead(guard, () => commandBridge.snapshot()), readAfterChange()]);
    if (snapshot.outcome === 'applied' && guard.accepts(stamp)) {
      if (state.view === 'settings') forgetHookSignature();
      state.snapshot = snapshot.value;
      applyAfterChange(reads);
      renderQuietly();
      const tokensGroup = list(state.snapshot && state.snapshot.projects).some((project) => project.tokens);
      for (const read of extraReadsForView(state.view, tokensGroup)) EXTRA_READS[read]();
      refreshKimiIfStale();
    }
    await analytics;
  } finally {
    refreshRunning = false;
  }
}

function scheduleSuggestionRefresh() {
  if (suggestionTimer !== null) clearTimeout(suggestionTimer);
  suggestionTimer = setTimeout(() => {
    suggestionTimer = null;
    backgroundRefresh();
  }, 2000);
}

// The window events this page reacts to; their payloads are not read.
const WINDOW_EVENTS = {
  'project-suggestions': scheduleSuggestionRefresh,
  'shell-hook': () => {
    sections.hook.answer = null;
    sections.hook.error = '';
    shellHookNoticeCheck();
    backgroundRefresh();
  },
  'spend-changed': () => readCeilings(true),
  'machines-changed': machinesChanged,
};

async function listenToWindowEvents() {
  try {
    const { listen } = await importOnDemand('event', () => import('./event.js'));
    for (const [name, handler] of Object.entries(WINDOW_EVENTS)) await listen(name, handler);
  } catch {
    // Without event listening the 60-second refresh still keeps the window current.
  }
}

// ---- theme, keys and problems

function applyAppearance() {
  const prefersLight = Boolean(lightQuery && lightQuery.matches);
  document.documentElement.dataset.theme = resolveAppearance(appearanceChoice, prefersLight);
}

export function setAppearance(choice) {
  appearanceChoice = normalizeAppearance(choice);
  applyAppearance();
  const store = storage();
  try {
    if (!store) throw new Error('no storage');
    store.setItem(APPEARANCE_KEY, appearanceChoice);
    state.appearanceUnsaved = false;
  } catch {
    state.appearanceUnsaved = true;
  }
}

function installKeysAndClicks() {
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || openDialogCount() > 0) return;
    if (state.openMenu === null) {
      if (tourShown()) setTourStep(null);
      return;
    }
    const key = state.openMenu;
    state.openMenu = null;
    render();
    focusKey('menu-' + key);
  });
  document.addEventListener('click', (event) => {
    if (state.openMenu === null) return;
    if (event.target instanceof Element && event.target.closest('.menu-root')) return;
    state.openMenu = null;
    render();
  });
}

function installProblemReporter() {
  const report = makeReportLimiter(reportProblem);
  window.addEventListener('error', (event) => report('js_error', errorCode(event.error)));
  window.addEventListener('unhandledrejection', () => report('js_rejection', 'error'));
  let expected = Date.now() + 1000;
  setInterval(() => {
    const late = Date.now() - expected;
    expected = Date.now() + 1000;
    if (late > 2000 && !pageHidden()) report('ui_stall', 'stall');
  }, 1000);
}

// ---- drawing the frame

function navIcon(path) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'nav-svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.5');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  const shape = document.createElementNS(ns, 'path');
  shape.setAttribute('d', path);
  svg.append(shape);
  return el('span', { className: 'nav-icon', 'aria-hidden': 'true' }, svg);
}

function drawSidebar() {
  const nav = el('nav', { className: 'navigation', 'aria-label': translate('Main navigation') });
  for (const view of VIEWS) {
    const active = state.view === view.key;
    const button = makeButton('', () => {
      if (view.key === 'stats') forgetStatistics();
      navigate(view.key);
    }, active ? 'nav-item active' : 'nav-item', 'nav-' + view.key);
    if (active) button.setAttribute('aria-current', 'page');
    append(button, [navIcon(view.icon), makeElement('span', '', translate(view.label))]);
    if (view.key === 'projects') {
      const count = activeRules(state.snapshot && state.snapshot.rules, Date.now() / 1000).length;
      if (count > 0) {
        const text = pluralText(count, ['{n} active folder rule', '{n} active folder rules']);
        button.append(el('span', { className: 'nav-count', 'aria-label': text, title: text }, String(count)));
      }
    }
    nav.append(button);
  }
  const platform = state.runtime ? platformName(state.runtime.platform) : translate('Platform unavailable');
  return el('aside', { className: 'sidebar' },
    el('div', { className: 'brand' },
      el('img', { className: 'brand-mark', src: markUrl, alt: '', width: 40, height: 40 }),
      el('div', { className: 'brand-name' }, el('strong', {}, 'Lanternwick'), ' ', makeElement('span', 'brand-family', translate('by Kestrelmoor')))),
    nav,
    el('div', { className: 'sidebar-foot' },
      makeElement('div', 'eyebrow', translate('LOCAL WORKBENCH')),
      makeElement('div', '', demoMode ? translate('Synthetic session') : translate('Your accounts. Your machine.')),
      makeElement('span', 'version', 'v' + VERSION + ' · ' + (demoMode ? translate('Browser demo') : platform))));
}

function drawHeader(view) {
  const title = el('h1', { tabindex: '-1', 'data-focus': 'page-title' }, translate(view.title));
  const header = el('header', { className: 'page-header' },
    el('div', { className: 'page-heading' },
      makeElement('div', 'eyebrow', translate('ORVANE LANTERNWICK')), title, makeElement('p', 'subtitle', translate(view.subtitle))));
  if (pageLive) {
    const refresh = makeButton(state.loading ? translate('Loading…') : translate('Refresh'), () => loadAll(), 'button quiet', 'refresh');
    const actions = el('div', { className: 'header-actions' }, refresh);
    if (HEADER_ACTIONS[view.key]) append(actions, [HEADER_ACTIONS[view.key]()]);
    header.append(actions);
  }
  return header;
}

function drawNotice() {
  if (!state.notice) return null;
  const notice = el('div', { className: 'notice toast ' + (state.noticeIsError ? 'error' : 'success') },
    makeElement('span', '', state.notice));
  const actions = makeElement('div', 'notice-actions');
  if (state.noticeAction) actions.append(makeButton(translate(state.noticeAction.label), state.noticeAction.action, 'text-button', 'notice-action'));
  actions.append(makeButton(translate('Dismiss'), () => {
    state.notice = '';
    render();
    focusKey('page-title');
  }, 'text-button', 'dismiss-notice'));
  notice.append(actions);
  return notice;
}

function drawBody(view) {
  if (!LOAD_ERROR_TITLES[view.key]) return view.draw();
  if (state.loadError && !state.snapshot) {
    return el('div', { className: 'empty-state error-state' },
      el('h2', {}, translate(LOAD_ERROR_TITLES[view.key])),
      makeElement('p', '', translate(state.loadError)),
      makeButton(translate('Retry'), () => loadAll(), 'button primary', 'retry-load'));
  }
  if (!state.snapshot) {
    if (state.loading) {
      return el('div', { className: 'empty-state', role: 'status' },
        el('h2', {}, translate('Loading Lanternwick')),
        makeElement('p', '', translate('Reading account metadata from the native app…')));
    }
    return null;
  }
  const parts = [];
  if (state.loadError) {
    parts.push(el('div', { className: 'notice error stale-list', role: 'status' },
      makeElement('span', '', translate(state.loadError)),
      makeButton(translate('Retry'), () => loadAll(), 'text-button', 'retry-load')));
  }
  parts.push(view.draw());
  return parts;
}

export function drawFrame() {
  const view = VIEWS.find((entry) => entry.key === state.view) || VIEWS[0];
  const busy = state.busy || state.loading;
  const main = el('main', { className: 'main', id: 'main', 'aria-busy': busy ? 'true' : 'false' });
  if (demoMode) main.append(makeElement('div', 'demo-banner', translate('SYNTHETIC DEMO · No real accounts, vault, proxy, or terminal. Changes reset when you reload.')));
  main.append(drawHeader(view));
  if (state.busy) main.append(makeElement('div', 'operation-progress', translate('Working…')));
  if (!pageLive) {
    main.append(el('div', { className: 'empty-state' },
      el('h2', {}, translate('Open the native app')),
      makeElement('p', '', translate('Account storage and session launches are available in the Orvane Lanternwick desktop app. This browser window has no access to your accounts.'))));
  } else {
    append(main, [drawNotice(), signInBanner(), usageNotice(), orgSetupPanels(), drawBody(view)]);
  }
  const shell = el('div', { className: 'shell' }, drawSidebar(), main);
  const card = tourInTree(shell);
  if (card) {
    const notice = main.querySelector('.notice.toast');
    if (notice) notice.classList.add('beside-tour');
    shell.append(card);
  }
  return shell;
}

// ---- page start

export async function startPage() {
  if (insideApp) installProblemReporter();
  const store = storage();
  let stored = null;
  try { stored = store ? store.getItem(APPEARANCE_KEY) : null; } catch { stored = null; }
  appearanceChoice = normalizeAppearance(stored);
  lightQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
  if (lightQuery) lightQuery.addEventListener('change', applyAppearance);
  applyAppearance();
  document.documentElement.lang = pageLanguage();
  if (insideApp) invokeCommand('set_language', { locale: pageLanguage() }).catch(() => {});
  hooks.drawFrame = drawFrame;
  settingsHooks.appearance = () => appearanceChoice;
  settingsHooks.setAppearance = setAppearance;
  hooks.beforeRender = syncSignInPoll;
  hooks.afterSwap = () => {
    syncCountdowns();
    if (tour.step !== null) placeTourCard();
  };
  window.addEventListener('resize', () => placeTourCard());
  changeHooks.afterChange = readOnboarding;
  changeHooks.viewReads = (view) => {
    readsOfView(view);
    scheduleRestartPoll();
  };
  render();
  if (demoMode) {
    // The demo's module is fetched only here, so the window never loads it.
    const { createDemoAdapter } = await importOnDemand('demo', () => import('./demo.js'));
    replaceBridge(createDemoAdapter());
  }
  const loaded = loadAll();
  installKeysAndClicks();
  if (pageLive) setInterval(backgroundRefresh, 60000);
  if (insideApp) listenToWindowEvents();
  document.addEventListener('visibilitychange', () => {
    // The minute timer of the countdowns stops while the page is hidden and starts again with it.
    syncCountdowns();
    if (pageHidden()) return;
    backgroundRefresh();
    refreshCountdowns();
    if (pageLive) shellHookNoticeCheck();
  });
  if (pageLive) loaded.then(() => shellHookNoticeCheck());
  return loaded;
}
