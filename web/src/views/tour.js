// The first-run notices: the notice that anonymous usage and error counts are on (with its two
// answers), and the five-step tour of the window with its card placed beside each step's target.
// The tour's end is stored, so it shows once; About can start it again. Page thread only.

import { browserStorage } from '../page-mode.js';
import { state } from '../state.js';
import { commandBridge, pageLive } from '../bridge.js';
import { translate } from '../i18n.js';
import { placeCard } from '../helpers.js';
import { analyticsNoticeBlocks, analyticsNoticePending, analyticsToggledText } from '../updates.js';
import { el, makeElement, makeButton, render, focusKey } from '../dom.js';
import { runChange } from '../actions.js';
import { ANALYTICS_HOST } from '../build-settings.js';
import { overviewHeld, readOverview } from './agents.js';

export const TOUR_KEY = 'lanternwick.tour';
const STEPS = 5;


const storage = browserStorage;

function storedTourStart() {
  try {
    const store = storage();
    return store && store.getItem(TOUR_KEY) !== null ? null : 0;
  } catch {
    return 0;
  }
}

export const tour = { step: storedTourStart(), placed: null };
let noticeSent = false;

function tourSteps() {
  const notificationArea = state.runtime && (state.runtime.platform === 'linux' || state.runtime.platform === 'windows');
  return [
    { view: 'accounts', targets: [], title: translate('Welcome to Lanternwick'),
      text: translate('Lanternwick keeps your Claude Code and Codex accounts on this computer and moves your work between them, so you can keep working on another account when one reaches its limit.') },
    { view: 'accounts', targets: ['[data-focus="menu-add"]'], title: translate('Add your accounts'),
      text: translate('Press + Add account to sign in to another account. To save the account Claude Code already uses, press Add to Lanternwick under In use now. Each row then shows how much is used and when it resets.') },
    { view: 'accounts', targets: ['.rotation-bar'], title: translate('Switch, by hand or automatically'),
      text: translate('Switch moves Claude Code to another account. Turn on automatic switching, and Lanternwick moves off an account that nears its limit to the one with the most left.') },
    { view: 'projects', targets: ['[data-focus="new-project"]', '[data-focus="empty-new-project"]'], title: translate('Give a group its own accounts'),
      text: translate("Press + New group, add the group's repositories and choose its accounts. Sessions launched from those folders use only them, and other groups never switch to them.") },
    { view: 'agents', targets: ['[data-copy-row="copy-onboard"]', '#connect-panel > h2'], title: translate('Agents, and it keeps running'),
      text: notificationArea
        ? translate('Here, give your coding agent the setup prompt: it registers the tools and sets up the rest, leaving you only the sign-in. Closing the window keeps Lanternwick working; open or quit it from its icon in the notification area.')
        : translate('Here, give your coding agent the setup prompt: it registers the tools and sets up the rest, leaving you only the sign-in. Closing the window keeps Lanternwick working; open or quit it from the menu-bar icon.') },
  ];
}

export function tourShown() {
  return tour.step !== null && pageLive && !analyticsNoticeBlocks(state.analytics, state.analyticsFailed);
}

export function setTourStep(step) {
  if (step !== tour.step && state.notice && !state.noticeIsError) {
    state.notice = '';
    state.noticeAction = null;
  }
  tour.step = step;
  if (step === null) {
    try { storage().setItem(TOUR_KEY, '1'); } catch { /* the tour comes back at the next start */ }
    render();
    focusKey('page-title');
    return;
  }
  state.view = tourSteps()[step].view;
  if (state.view === 'agents' && !overviewHeld()) readOverview();
  render();
  focusKey('tour-title');
  placeTourCard(true);
}

function targetOf(root, step) {
  for (const selector of tourSteps()[step].targets) {
    const found = root.querySelector(selector);
    if (found) return { element: found, selector };
  }
  return null;
}

// Marks the step's target in a freshly drawn tree and gives the card to append, or null.
export function tourInTree(tree) {
  if (!tourShown()) return null;
  const target = targetOf(tree, tour.step);
  if (target) target.element.classList.add('tour-target');
  return tourCard(tour.step);
}

export function tourCard(step) {
  const entry = tourSteps()[step];
  const last = step === STEPS - 1;
  const actions = el('div', { className: 'tour-actions' },
    makeButton(translate('Skip tour'), () => setTourStep(null), 'text-button', 'tour-skip'),
    step > 0 ? makeButton(translate('Back'), () => setTourStep(step - 1), 'button', 'tour-back') : null,
    makeButton(last ? translate('Start using Lanternwick') : translate('Next'), () => setTourStep(last ? null : step + 1),
      'button primary', 'tour-next'));
  return el('section', { className: 'tour-card', role: 'dialog', 'aria-modal': 'false', 'aria-labelledby': 'tour-title' },
    makeElement('div', 'eyebrow', translate('Step {step} of {total}', { step: step + 1, total: STEPS })),
    el('h2', { id: 'tour-title', tabindex: '-1', 'data-focus': 'tour-title' }, entry.title),
    makeElement('p', '', entry.text),
    el('div', { className: 'tour-dots', 'aria-hidden': 'true' },
      Array.from({ length: STEPS }, (_, index) => makeElement('span', index === step ? 'is-on' : ''))),
    actions);
}

export function placeTourCard(force = false) {
  if (tour.step === null) return;
  const card = document.querySelector('.tour-card');
  if (!card) return;
  const target = targetOf(document, tour.step);
  const viewport = { width: window.innerWidth, height: window.innerHeight };
  const box = target ? target.element.getBoundingClientRect() : null;
  const last = tour.placed;
  const scroll = Boolean(target) && (force || !last || last.step !== tour.step || last.selector !== target.selector
    || box.bottom < 0 || box.top > viewport.height);
  if (scroll) target.element.scrollIntoView({ block: 'center', inline: 'nearest' });
  const size = card.getBoundingClientRect();
  let place = placeCard(target ? target.element.getBoundingClientRect() : null, { width: size.width, height: size.height }, viewport);
  if (scroll && place.side === 'corner') {
    target.element.scrollIntoView({ block: 'start', inline: 'nearest' });
    place = placeCard(target.element.getBoundingClientRect(), { width: size.width, height: size.height }, viewport);
  }
  tour.placed = { step: tour.step, selector: target ? target.selector : null };
  card.classList.add('is-placed');
  card.style.left = place.left + 'px';
  card.style.top = place.top + 'px';
  card.dataset.side = place.side;
}

// ---- the usage notice

export function installationParagraph() {
  const id = (state.analytics && state.analytics.installation_id) || translate('made at the first count');
  return translate("This computer's installation number is {id}. The Kestrelmoor Hub apps on it share it so that one person using several counts once; it names no person. Each run of Lanternwick also gets a random session number that ties that run's counts together.", { id })
    + ' ' + translate('The counts go to Kestrelmoor Hub at {host}.', { host: ANALYTICS_HOST });
}

async function sendNoticeShown() {
  noticeSent = true;
  try {
    state.analytics = await commandBridge.analyticsNoticeShown();
  } catch {
    noticeSent = false;
  }
}

export function setAnalyticsChoice(on, focus) {
  return runChange(async () => {
    state.analytics = await commandBridge.setAnalytics(on);
    return state.analytics;
  }, analyticsToggledText(on), focus);
}

// What is counted and what is never sent; Settings shows it too.
export function usageCountsParagraph() {
  return translate("Lanternwick counts installs, days of use, how many accounts are saved, by provider and type, and the errors it runs into, by a fixed code, to help Kestrelmoor Hub improve its apps. It also counts how many groups, folders, folder rules, fallback chains and spending ceilings you have set, how many groups switch automatically, how often an account switches and why, and how each run it starts for Orvane starts and ends. It never sends account names, e-mail addresses, sign-ins, group names, folder paths, error messages or what your sessions write. A random installation number, shared by the Kestrelmoor Hub tools on this computer, lets one person using several of them count once.");
}

export function usageNotice() {
  if (state.view === 'settings' || !analyticsNoticePending(state.analytics)) return null;
  if (!noticeSent) sendNoticeShown();
  return el('section', { className: 'usage-question', 'aria-labelledby': 'usage-question-title' },
    el('h2', { id: 'usage-question-title' }, translate('Anonymous usage and error counts are on')),
    makeElement('p', '', usageCountsParagraph()),
    makeElement('p', '', installationParagraph()),
    el('div', { className: 'usage-question-actions' },
      makeButton(translate('OK'), () => runChange(async () => {
        state.analytics = await commandBridge.analyticsNoticeSeen();
        return state.analytics;
      }, '', 'page-title'), 'button primary', 'usage-ok'),
      makeButton(translate('Turn off'), () => setAnalyticsChoice(false, 'page-title'), 'button', 'usage-turn-off')),
    makeElement('p', 'form-note', translate('You can turn them off at any time in Settings. This applies to Lanternwick only.')));
}
