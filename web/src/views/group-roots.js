// The group roots (the answer of project_roots) read lazily for the groups' folders, each group's
// repositories built from them, and the group hint: a group's name with the tip of its
// repositories, used by the Classes view, its repository map and the move dialogs. Page thread only.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { displayGroupName } from '../accounts.js';
import { repositories } from '../routing.js';
import { el, renderQuietly } from '../dom.js';

const list = (value) => (Array.isArray(value) ? value : []);
const projects = () => list(state.snapshot && state.snapshot.projects);

const view = { roots: null, rootsSignature: null, rootsReading: false };

function rootsSignature() {
  return JSON.stringify(projects().map((project) => [project.pool, list(project.folders)]));
}

async function readRoots(signature) {
  view.rootsReading = true;
  view.rootsSignature = signature;
  try {
    view.roots = await commandBridge.projectRoots();
  } catch {
    // The old map stays; the signature is kept so the read waits for the groups to change.
  } finally {
    view.rootsReading = false;
  }
  renderQuietly();
}

export function ensureRoots() {
  const signature = rootsSignature();
  if (!view.rootsReading && signature !== view.rootsSignature) readRoots(signature);
}

// The roots of one group keyed by folder, as the folder helpers read them.
export function rootsOf(pool) {
  const records = view.roots && view.roots[pool];
  const entries = Array.isArray(records) ? records : records && typeof records === 'object' ? Object.values(records) : [];
  return Object.fromEntries(entries.filter((record) => record && typeof record.folder === 'string').map((record) => [record.folder, record]));
}

export const repositoriesOf = (project) => repositories(list(project.folders), rootsOf(project.pool));

// A group's name, or `text` naming it, with the tip of its repositories: shown below the name under
// the pointer or keyboard focus, and read out as the name's description. `id` names the tip and is
// unique on the page; a `focus` key makes the hint focusable, and Escape then hides its tip until
// the pointer leaves or focus moves away.
export function groupHint(project, { text = displayGroupName(project), id, focus = '' }) {
  ensureRoots();
  const repos = repositoriesOf(project);
  const names = repos.map((repository) => repository.name).sort();
  const tip = el('span', { className: 'group-tip', id, role: 'tooltip', 'aria-hidden': 'true' },
    el('strong', {}, pluralText(repos.length, ['{n} repository', '{n} repositories'])), ' ',
    el('span', { className: 'group-tip-list' }, names.slice(0, 40).map((name) => [el('span', {}, name), ' '])));
  if (names.length > 40) tip.append(el('span', { className: 'group-tip-more' }, translate('and {n} more', { n: names.length - 40 })));
  const name = el('span', { className: 'group-hint-name' }, text);
  const hint = el('span', { className: 'group-hint', 'aria-describedby': id }, name, tip);
  // Where the hint sits in a scrolling list the tip is placed on the window, so the list cannot cut it.
  const place = () => {
    const box = name.getBoundingClientRect();
    tip.style.setProperty('--tip-left', box.left + 'px');
    tip.style.setProperty('--tip-top', box.bottom + 6 + 'px');
  };
  hint.addEventListener('pointerenter', place);
  hint.addEventListener('focusin', place);
  if (focus) {
    hint.tabIndex = 0;
    hint.dataset.focus = focus;
    const back = () => hint.classList.remove('is-dismissed');
    hint.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || hint.classList.contains('is-dismissed')) return;
      event.preventDefault();
      event.stopPropagation();
      hint.classList.add('is-dismissed');
    });
    hint.addEventListener('pointerleave', back);
    hint.addEventListener('blur', back);
  }
  return hint;
}

// Lets `control`, which holds the hint and takes the focus in its place, read the tip out too.
export const describeWithHint = (control, hint) => control.setAttribute('aria-describedby', hint.getAttribute('aria-describedby'));
