// The group roots (the answer of project_roots) read lazily for the groups' folders, each group's
// repositories built from them, and the group hint: a group's name with the tooltip of its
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

// A group's name, or `text` naming it, with the tooltip of its repositories.
export function groupHint(project, text = displayGroupName(project)) {
  ensureRoots();
  const repos = repositoriesOf(project);
  const names = repos.map((repository) => repository.name).sort();
  const tip = [pluralText(repos.length, ['{n} repository', '{n} repositories']), ...names.slice(0, 40)];
  if (names.length > 40) tip.push(translate('and {n} more', { n: names.length - 40 }));
  return el('span', { className: 'group-hint', title: tip.join('\n') }, text);
}
