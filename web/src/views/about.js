// The About page: the application's terms of art, the providers' terms, the tour again, and the
// version and licence panel. It reads nothing of its own.

import { state } from '../state.js';
import { demoMode, insideApp } from '../bridge.js';
import { translate, platformName } from '../i18n.js';
import { termsText } from '../updates.js';
import { el, makeElement, makeButton } from '../dom.js';
import { setTourStep } from './tour.js';
import { addressLink } from './copyable.js';
import { CONTACT_ADDRESS, LICENSE_TEXT, LICENSING_URL, PRODUCT_URL, VERSION } from '../build-settings.js';

export const ABOUT_TERMS = [
  ['Isolated launch', 'A new official CLI session using this account’s private home. Account changes affect new launches.'],
  ['Managed launch', 'A session whose requests go through Lanternwick on this computer. Select an account for each provider and group; the next request uses that selection. A response already in progress keeps its account.'],
  ['Groups', "Repositories with accounts of their own, such as a client's. Accounts in no other group are in the default group, which works in every other folder. Selection never silently falls back to another group."],
  ['Usage', 'A timestamped provider observation. Unknown, stale, and unavailable are distinct from measured zero. API billing is separate from subscription quota.'],
  ['Build', null],
  ['Compatibility', 'macOS, Windows and Linux builds. Live provider acceptance is a separate check on each platform. Existing external CLI sessions and Codex Desktop are not controlled.'],
  ['Imported OAuth', 'A snapshot of a credential you pasted. After you sign in again elsewhere, add the account the CLI uses again. Lanternwick renews inactive Claude accounts; the account Claude Code uses is renewed by Claude Code.'],
  ['Switch', 'Switch changes the account of the ordinary Claude Code. New claude sessions start on it; a session already running may keep its account until it restarts.'],
  ['Automatic switching', 'On by default for the managed sessions of each group. Uses fresh quota observations, a threshold, a minimum improvement and a cooldown. No eligible account means the current account stays selected.'],
];

function buildText() {
  if (demoMode) return translate('Synthetic browser demo; it runs without the native app.');
  const platform = state.runtime ? platformName(state.runtime.platform) : translate('Platform unavailable');
  return translate('{platform} build. Native platform is reported by the running app.', { platform });
}

// Names the credential store in use: the file vault once it is chosen, else the platform's own.
function storeSentence() {
  return state.runtime && state.runtime.vault === 'file'
    ? translate('Lanternwick stores credentials in the file vault and manages private homes for Claude Code and Codex CLI. Account labels and imported identities are what you entered until a provider confirms them.')
    : translate('Lanternwick stores credentials in the native vault and manages private homes for Claude Code and Codex CLI. Account labels and imported identities are what you entered until a provider confirms them.');
}

function definitions(rows) {
  return el('dl', { className: 'definitions' }, rows.map(([term, text]) => [el('dt', {}, term), el('dd', {}, text)]));
}

export function versionPanel() {
  const rows = [
    [translate('Version'), 'Orvane Lanternwick ' + VERSION],
    [translate('License'), el('span', { className: 'block' }, translate(LICENSE_TEXT), ' ', addressLink(LICENSING_URL))],
    [translate('Components'), el('span', { className: 'block' },
      translate('Lanternwick includes components of other makers, each under its own licence.'))],
    [translate('Contact'), addressLink(CONTACT_ADDRESS, 'mailto:' + CONTACT_ADDRESS)],
    [translate('Toolkit'), el('span', { className: 'block' }, translate('Part of the Kestrelmoor Hub toolkit.'), ' ', addressLink(PRODUCT_URL))],
  ];
  return el('section', { className: 'about-panel', 'aria-labelledby': 'product-heading' },
    el('h2', { id: 'product-heading' }, translate('Version and license')),
    definitions(rows),
    insideApp ? makeElement('p', 'form-note', translate('Addresses are selectable text. Copy one into your browser to open it.')) : null);
}

export function renderAboutPage() {
  return el('div', { className: 'about-page' },
    el('section', { className: 'about-panel' },
      el('h2', {}, translate('A local account workbench')),
      makeElement('p', '', storeSentence()),
      definitions(ABOUT_TERMS.map(([term, text]) => [translate(term), text === null ? buildText() : translate(text)]))),
    el('section', { className: 'about-panel', 'aria-labelledby': 'terms-heading' },
      el('h2', { id: 'terms-heading' }, translate('Provider terms')),
      makeElement('p', '', termsText())),
    el('section', { className: 'about-panel' },
      el('h2', {}, translate('Tour')),
      makeElement('p', '', translate('Five short steps: what Lanternwick does and where to press.')),
      makeButton(translate('Show the tour again'), () => setTourStep(0), 'button', 'tour-again')),
    versionPanel());
}
