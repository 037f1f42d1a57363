// The feed from the default group in Classes: the map at the top of the groups, and each card's
// switch and priority. Read on demand and again whenever the groups' shared accounts change.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { feedArrows, feedBadge, feedChangeText, feedMoveText, feedView, parsePriority } from '../feed.js';
import { displayGroupName, groupName } from '../accounts.js';
import { shortDateTime } from '../helpers.js';
import { el, makeElement, makeButton, render, renderQuietly, focusKey } from '../dom.js';
import { runChange } from '../actions.js';

const list = (value) => (Array.isArray(value) ? value : []);
const held = { answer: null, error: '', reading: false, signature: null };
const pending = new Map();

const signatureOf = (snapshot) => JSON.stringify([list(snapshot.projects).map((project) => [project.pool, list(project.shared_accounts)]),
  list(snapshot.default_shared)]);

async function readFeed(signature) {
  held.reading = true;
  const stamp = guard.stamp();
  try {
    const answer = await commandBridge.feed();
    if (guard.accepts(stamp) || held.answer === null) {
      held.answer = answer;
      held.error = '';
    }
  } catch (failure) {
    if (guard.accepts(stamp) || held.answer === null) held.error = wordFailure(failure, 'read');
  } finally {
    held.signature = signature;
    held.reading = false;
    renderQuietly();
  }
}

export function refreshFeed() {
  if (!state.snapshot || held.reading) return;
  const signature = signatureOf(state.snapshot);
  if ((held.answer !== null && held.signature !== signature) || (held.answer === null && !held.error)) readFeed(signature);
}

const view = () => feedView(held.answer, held.error);
const projectName = (pool, fallback) => {
  const project = list(state.snapshot && state.snapshot.projects).find((entry) => entry.pool === pool);
  return project ? displayGroupName(project) : fallback;
};

const SVG = 'http://www.w3.org/2000/svg';
function svgElement(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

function arrowDrawing(count) {
  const height = 32 * count;
  const svg = svgElement('svg', { class: 'feed-arrows', viewBox: `0 0 56 ${height}`, width: 56, height, 'aria-hidden': 'true', focusable: 'false' });
  const marker = svgElement('marker', { id: 'feed-arrow-head', markerWidth: 6, markerHeight: 6, refX: 0, refY: 3, orient: 'auto', markerUnits: 'userSpaceOnUse' });
  marker.append(svgElement('path', { d: 'M 0 0 L 6 3 L 0 6 z', fill: 'currentColor' }));
  const defs = svgElement('defs', {});
  defs.append(marker);
  svg.append(defs);
  for (const d of feedArrows(count, 32, 56)) svg.append(svgElement('path', { class: 'feed-arrow', d, fill: 'none', stroke: 'currentColor', 'marker-end': 'url(#feed-arrow-head)' }));
  return svg;
}

// The map at the top of the groups section, or null while reading.
export function feedMap() {
  const shown = view();
  if (shown.state === 'reading') return null;
  if (shown.state === 'failed') {
    return el('div', { className: 'feed-map-wrap' },
      el('p', {}, shown.line, ' ', makeButton(translate('Retry'), () => {
        held.error = '';
        readFeed(signatureOf(state.snapshot));
        render();
      }, 'text-button', 'feed-retry')),
      makeElement('p', 'usage-error', translate(shown.error)));
  }
  const section = el('div', { className: 'feed-map-wrap' }, makeElement('p', '', shown.line));
  if (shown.arrows.length === 0) return section;
  section.append(el('div', { className: 'feed-map', role: 'group', 'aria-label': translate('Fed from Default') },
    makeElement('div', 'feed-node feed-source', translate('Default group')), arrowDrawing(shown.arrows.length),
    el('ol', { className: 'feed-targets' }, shown.arrows.map((arrow) => el('li', { className: 'feed-target' },
      makeElement('strong', 'feed-node', projectName(arrow.pool, arrow.label)), ' ',
      makeElement('span', 'feed-priority', translate('Priority {n}', { n: arrow.priority ?? '' })))))),
  makeElement('p', 'form-note', shown.rule),
  el('p', { className: 'form-note' }, translate('Groups with the same priority are served in the order of their ids. The number of ready accounts is set from the command line:'), ' ',
    el('code', {}, 'lanternwick feed set --ready <n>')));
  return section;
}

export function feedBadgeFor(pool) {
  const entry = view().groups.get(pool);
  return entry && entry.fed && typeof entry.priority === 'number' ? feedBadge(entry.priority) : null;
}

function change(request, text, focus) {
  return runChange(async () => {
    held.answer = await commandBridge.feed(request);
    return held.answer;
  }, text, focus);
}

// A card's switch and priority field; nothing while the feed is reading or failed.
export function feedControls(project) {
  const shown = view();
  if (shown.state === 'reading' || shown.state === 'failed') return [];
  const pool = project.pool;
  const name = displayGroupName(project);
  const entry = shown.groups.get(pool) || { fed: false, priority: null };
  const box = el('input', { type: 'checkbox', 'data-focus': 'feed-' + pool, 'aria-label': translate('Fed from Default: {group}', { group: name }) });
  box.checked = entry.fed;
  box.disabled = state.busy;
  box.addEventListener('change', () => {
    pending.delete(pool);
    const on = box.checked;
    change({ pool, on }, (answer) => {
      const now = list(answer && answer.available).find((group) => group.pool === pool);
      return feedChangeText({ group: name, on, priority: now && now.priority });
    }, 'feed-' + pool);
  });
  const errorId = 'feed-priority-error-' + pool;
  const priority = el('input', { type: 'number', min: '1', max: '99', step: '1', 'data-focus': 'feed-priority-' + pool,
    'aria-label': translate('Priority of {group}', { group: name }) });
  priority.value = pending.has(pool) ? pending.get(pool) : entry.priority ?? '';
  priority.disabled = !entry.fed || state.busy;
  if (pending.has(pool)) {
    priority.setAttribute('aria-invalid', 'true');
    priority.setAttribute('aria-describedby', errorId);
  }
  priority.addEventListener('change', () => {
    const value = parsePriority(priority.value);
    if (value === null) {
      pending.set(pool, priority.value);
      render();
      focusKey('feed-priority-' + pool);
      return;
    }
    pending.delete(pool);
    change({ pool, priority: value }, feedChangeText({ group: name, priority: value }), 'feed-priority-' + pool);
  });
  const parts = [el('div', { className: 'feed-controls' },
    el('label', { className: 'appearance-option login-option' }, box, ' ', translate('Fed from Default')),
    el('label', { className: 'field feed-priority-field' }, makeElement('span', 'field-label', translate('Priority')), priority))];
  if (pending.has(pool)) parts.push(el('p', { className: 'usage-error', id: errorId }, translate('Give the priority as a whole number from 1 (highest) to 99.')));
  if (!entry.fed) parts.push(makeElement('p', 'form-note', translate('Turn the feed on to set a priority.')));
  return parts;
}

// The newest moves of the feed, for Activity; null with no move while the feed is off.
export function feedActivity() {
  refreshFeed();
  const answer = held.answer;
  if (!answer) return null;
  const moves = list(answer.recent);
  if (moves.length === 0 && !answer.on) return null;
  const panel = el('section', { className: 'about-panel feed-activity', 'aria-labelledby': 'feed-activity-heading' },
    el('h2', { id: 'feed-activity-heading' }, translate('Fed from Default')));
  if (moves.length === 0) {
    panel.append(makeElement('p', 'form-note', translate('The feed is on and has moved no account yet. A pass every 15 minutes keeps the fed groups ready.')));
    return panel;
  }
  const accounts = list(state.snapshot && state.snapshot.accounts);
  const accountName = (id) => (accounts.find((account) => account.id === id) || {}).label || translate('An account no longer saved');
  panel.append(el('ol', { className: 'event-list' }, moves.slice(0, 10).map((move) => el('li', { className: 'event-row' },
    el('div', { className: 'event-head' }, el('strong', {}, translate('Feed')), ' ',
      makeElement('span', 'usage-caption', typeof move.at === 'number' ? shortDateTime(move.at) : '')),
    makeElement('p', 'event-detail', feedMoveText(move, accountName(move.account), (pool) => groupName(pool, state.snapshot && state.snapshot.projects)))))),
  makeElement('p', 'form-note', translate('A pass every 15 minutes keeps the fed groups ready. Only the newest moves are shown.')));
  return panel;
}
