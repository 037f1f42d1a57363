// The organization set-up panels above the Accounts view: one per organization still to set up,
// read from `onboard` (and the online account service's status, whose released organizations get
// no panel), each with its steps, its leading button and "Hide"; and, when the set-up was never
// read, one panel saying so. Which panel leads also decides whether the add-account buttons are
// quiet. Page thread only.

import { browserStorage } from '../page-mode.js';
import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { analyticsNoticeBlocks } from '../updates.js';
import {
  HIDDEN_CARDS_KEY, STATE_LABELS, degradedText, emptyAccountsLead, fallbackSetupOrganization, hasSetupCard, leadIsOrgSeat,
  nextStepOffer, readHiddenCards, releasedIds, setupCardOrganization, setupCardVisible, setupCards, setupTitle,
} from '../organizations.js';
import { el, makeElement, makeButton, render, renderQuietly, focusKey } from '../dom.js';
import { tour } from './tour.js';
import { openGroupEditor } from './groups.js';
import { openSeatDialog } from './seat-dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const unreadNote = () => makeElement('p', 'form-note org-setup-error', translate('The setup could not be read. Refresh to retry.'));

function readStoredHidden() {
  try {
    const store = browserStorage();
    return store ? readHiddenCards(store) : [];
  } catch {
    return [];
  }
}

// The organizations hidden from the Accounts view (read once at start) and the last answer of the
// online account service's status, with the number of the newest read so an older answer never
// replaces a newer one.
const setup = { hidden: readStoredHidden(), connection: null, connectionRead: 0 };

async function readConnection() {
  const number = ++setup.connectionRead;
  try {
    const answer = await commandBridge.kestrelmoor();
    if (number === setup.connectionRead) setup.connection = answer;
  } catch {
    // The released organizations stay as last read.
  }
}

export async function readOnboarding() {
  if (list(state.snapshot && state.snapshot.organizations).length === 0) {
    state.onboarding = null;
    state.onboardingFailed = false;
    return;
  }
  const connection = readConnection();
  const stamp = guard.stamp();
  try {
    const answer = await commandBridge.onboard();
    if (guard.accepts(stamp)) {
      state.onboarding = answer;
      state.onboardingFailed = false;
    }
  } catch {
    state.onboardingFailed = true;
  }
  await connection;
  renderQuietly();
}

export function setupContext() {
  const organizations = list(state.snapshot && state.snapshot.organizations);
  return {
    view: state.view,
    onboarding: state.onboarding,
    onboardingFailed: state.onboardingFailed,
    released: releasedIds(setup.connection, organizations),
    hidden: setup.hidden,
    noticeBlocks: analyticsNoticeBlocks(state.analytics, state.analyticsFailed),
    tourRunning: tour.step !== null,
    organizations,
  };
}

// Whether a set-up panel leads the page (the add-account buttons are then quiet).
export const setupPanelLeads = () => hasSetupCard(setupContext());

// What the empty Accounts view leads with, the set-up cards taken into account.
export function emptyLead() {
  const context = setupContext();
  return emptyAccountsLead({ backups: state.backups, cards: setupCards(context.onboarding, context.released), current: state.current });
}

export const orgSeatLeads = () => leadIsOrgSeat({ cardLeads: setupPanelLeads(), emptyLead: emptyLead() });

function hide(id) {
  if (!setup.hidden.includes(id)) setup.hidden = [...setup.hidden, id];
  try { browserStorage().setItem(HIDDEN_CARDS_KEY, JSON.stringify(setup.hidden)); } catch { /* hidden for this page only */ }
  render();
  focusKey('page-title');
}

function panelSection(organization, children) {
  const titleId = 'org-setup-' + organization.id + '-title';
  return el('section', { className: 'org-setup', 'aria-labelledby': titleId },
    el('h2', { id: titleId }, setupTitle({ organization })), ...children);
}

function offerButton(card, offer, leads) {
  const key = 'org-setup-' + card.organization.id;
  const className = leads ? 'button primary' : 'button';
  if (offer.kind === 'group') return makeButton(offer.label, () => openGroupEditor(null, offer.organization), className, key + '-group');
  return makeButton(offer.label, () => openSeatDialog({ organization: card.organization, pool: offer.pool, group: offer.group }, key + '-sign-in'),
    className, key + '-sign-in');
}

export function orgSetupPanel(card, leads) {
  const steps = el('ol', { className: 'org-setup-steps' }, card.lines.map((line) => {
    const text = el('div', { className: 'org-setup-text' }, el('strong', {}, line.title), ' ', line.line);
    if (line.command) text.append(' ', makeElement('code', 'address', line.command));
    return el('li', { className: 'org-setup-step is-' + line.state },
      makeElement('span', 'org-setup-state is-' + line.state, translate(STATE_LABELS[line.state] || line.state)), text);
  }));
  const parts = [steps];
  const caveat = degradedText(state.onboarding);
  if (caveat) parts.push(makeElement('p', 'form-note org-setup-caveat', caveat));
  if (state.onboardingFailed) parts.push(unreadNote());
  const offer = nextStepOffer(card);
  parts.push(el('div', { className: 'org-setup-actions' }, offer ? offerButton(card, offer, leads) : null,
    makeButton(translate('Hide'), () => hide(card.organization.id), 'text-button', 'org-setup-' + card.organization.id + '-hide')));
  return panelSection(card.organization, parts);
}

export function orgSetupUnreadPanel(organization) {
  return panelSection(organization, [unreadNote()]);
}

// The panels the frame draws above the Accounts view.
export function orgSetupPanels() {
  if (state.view !== 'accounts' || !state.snapshot) return null;
  const context = setupContext();
  const lead = setupCardOrganization(context);
  const panels = setupCards(context.onboarding, context.released)
    .filter((card) => setupCardVisible(context, card.organization.id))
    .map((card) => orgSetupPanel(card, card.organization.id === lead));
  const fallback = fallbackSetupOrganization(context);
  if (fallback) panels.push(orgSetupUnreadPanel(fallback));
  return panels;
}
