// "Repositories on disk" in the Classes view: every Git repository the native side finds under the
// folders the person chooses, with the groups each is in, and the dialog that adds one to a group,
// moves it with its worktrees and clones, or adds it to one more group. Page thread only.

import { browserStorage } from '../page-mode.js';
import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { groupPickerList } from '../accounts.js';
import { addUnique, diskMapRows, readMapFolders } from '../routing.js';
import { el, makeElement, makeButton, fold, render, focusKey } from '../dom.js';
import { chooseFolders, openDialog, runDialogAction, makeSubmit } from '../dialog.js';
import { describeWithHint, groupHint } from './group-roots.js';

const list = (value) => (Array.isArray(value) ? value : []);
const MAP_FOLDERS_KEY = 'lanternwick.map-folders';

const storage = browserStorage;

const disk = { map: null, reading: false, again: false, error: '', filter: 'unassigned', folders: readMapFolders(storage() || { getItem: () => null }) };

function storeFolders() {
  try { storage().setItem(MAP_FOLDERS_KEY, JSON.stringify(disk.folders)); } catch { /* kept in memory only */ }
}

// One walk runs at a time; a read asked for meanwhile (the chosen folders changed) makes one more
// walk, over the folders chosen by then, once the running one ends.
export async function readDiskMap() {
  if (disk.reading) {
    disk.again = true;
    render();
    return;
  }
  disk.reading = true;
  try {
    do {
      disk.again = false;
      disk.error = '';
      render();
      try {
        disk.map = await commandBridge.repositoryMap(disk.folders.slice());
      } catch (failure) {
        disk.error = wordFailure(failure, 'read');
      }
    } while (disk.again);
  } finally {
    disk.reading = false;
    render();
  }
}

async function addLookFolders() {
  const under = list(disk.map && disk.map.under);
  const start = disk.folders.length ? disk.folders[disk.folders.length - 1] : under[0] || null;
  let failed = '';
  const chosen = await chooseFolders(start, (text) => { failed = text; });
  if (failed) {
    disk.error = failed;
    render();
    focusKey('disk-map-add');
    return;
  }
  if (!chosen.length) return;
  disk.folders = addUnique(disk.folders, chosen);
  storeFolders();
  await readDiskMap();
  focusKey('disk-map-add');
}

function stopLooking(folder) {
  disk.folders = disk.folders.filter((item) => item !== folder);
  storeFolders();
  readDiskMap();
  focusKey('disk-map-add');
}

function lookUnder() {
  const chosen = disk.folders.length > 0;
  const shown = chosen ? disk.folders : list(disk.map && disk.map.under);
  const items = shown.length
    ? shown.map((folder) => el('li', {}, makeElement('span', '', folder), chosen
      ? el('button', { type: 'button', className: 'icon-button', 'aria-label': translate('Stop looking under {folder}', { folder }),
        onclick: () => stopLooking(folder) }, '×') : null))
    : [el('li', { className: 'muted' }, translate('~/DATA, or your home folder'))];
  const refresh = makeButton(translate('Look again'), () => readDiskMap(), 'text-button', 'disk-map-refresh');
  if (disk.reading) refresh.disabled = true;
  return el('div', { className: 'field' },
    makeElement('span', 'field-label', translate('Look under')),
    el('ul', { className: 'folder-list' }, items),
    el('div', { className: 'row-actions' }, makeButton(translate('Add folders…'), addLookFolders, 'button', 'disk-map-add'), refresh));
}

function whereText(row) {
  if (!row.pool) return translate('Not in a group');
  if (row.place === 'inside') return translate('Inside a folder of “{name}”', { name: row.project || row.pool });
  const groups = list(row.groups);
  if (groups.length > 1) return translate('Groups {names}', { names: groups.map((group) => '“' + (group.name || group.pool) + '”').join(', ') });
  return translate('Group “{name}”', { name: row.project || row.pool });
}

function repositoryRow(row) {
  const note = [' · ' + whereText(row)];
  if (row.module_of) note.push(' · ' + translate('module'));
  if (row.branch) note.push(' · ' + row.branch);
  const actions = [];
  if (row.action === 'assign') {
    const button = makeButton(translate('Add to group…'), () => openMoveRootDialog(row, 'add'), 'text-button', 'move-root-' + row.folder);
    button.setAttribute('aria-label', translate('Add {name} to a group', { name: row.name }));
    actions.push(button);
  } else if (row.action === 'move') {
    const move = makeButton(translate('Move…'), () => openMoveRootDialog(row, 'move'), 'text-button', 'move-root-' + row.folder);
    move.setAttribute('aria-label', translate('Move {name} to another group', { name: row.name }));
    actions.push(move);
    const inGroups = Math.max(1, list(row.groups).length);
    if (inGroups < list(state.snapshot && state.snapshot.projects).length) {
      const also = makeButton(translate('Also add…'), () => openMoveRootDialog(row, 'also'), 'text-button', 'also-root-' + row.folder);
      also.setAttribute('aria-label', translate('Also add {name} to another group', { name: row.name }));
      actions.push(also);
    }
  }
  return el('li', { className: 'repository-row' },
    el('div', {}, el('strong', { title: row.folder }, row.name), makeElement('span', 'account-meta', note.join(''))),
    makeElement('div', 'account-meta', row.folder),
    actions.length ? el('div', { className: 'row-actions' }, actions) : null);
}

function diskMapBody() {
  if (!disk.map && !disk.reading && !disk.error) queueMicrotask(readDiskMap);
  const all = diskMapRows(disk.map, 'all');
  const loose = diskMapRows(disk.map, 'unassigned');
  const parts = [
    makeElement('p', 'form-note', translate('Every Git repository under the folders you choose, with the groups it is in. Add one to a group, or move it with its worktrees and clones to another.')),
    lookUnder(),
  ];
  const show = el('div', { className: 'segmented', role: 'group', 'aria-label': translate('Show') });
  for (const [value, text] of [['unassigned', translate('Not in a group ({n})', { n: loose.length })], ['all', translate('All ({n})', { n: all.length })]]) {
    const on = disk.filter === value;
    const button = makeButton(text, () => {
      disk.filter = value;
      render();
      focusKey('disk-map-' + value);
    }, on ? 'segment is-on' : 'segment', 'disk-map-' + value);
    button.setAttribute('aria-pressed', String(on));
    show.append(button);
  }
  parts.push(show);
  if (disk.error) parts.push(makeElement('p', 'form-error', translate(disk.error)));
  if (disk.reading) {
    parts.push(makeElement('p', 'form-note', translate('Looking for repositories…')));
    return parts;
  }
  if (!disk.map) return parts;
  const rows = disk.filter === 'all' ? all : loose;
  if (rows.length === 0) {
    parts.push(makeElement('p', 'form-note', disk.filter === 'unassigned' ? translate('Every repository here is in a group.') : translate('No Git repositories here.')));
  } else {
    parts.push(el('ul', { className: 'event-list repository-list', 'aria-label': translate('Repositories') }, rows.map(repositoryRow)));
  }
  if (disk.map.truncated) parts.push(makeElement('p', 'form-note', translate('Only the first repositories found are listed. Choose a narrower folder to see the rest.')));
  return parts;
}

export function diskMapFold() {
  const loose = diskMapRows(disk.map, 'unassigned').length;
  return fold({
    key: 'disk-map', title: translate('Repositories on disk'), body: diskMapBody,
    stateText: disk.map && !disk.reading ? pluralText(loose, ['{n} not in a group', '{n} not in a group']) : '',
  });
}

// ---- the move dialog

function modeTexts(mode, name) {
  if (mode === 'add') {
    return [translate('Add to a group'), translate('Choose the group “{name}” goes to. Its worktrees and clones join it by themselves.', { name }), translate('Add')];
  }
  if (mode === 'move') {
    return [translate('Move to another group'), translate('Choose where “{name}” goes. Its worktrees and clones go with it.', { name }), translate('Move')];
  }
  return [translate('Also add to a group'),
    translate('“{name}” stays in its groups and joins one more. Sessions in its folders use the first of its groups that has an account.', { name }),
    translate('Add')];
}

export function openMoveRootDialog(row, mode) {
  const [title, text, submitText] = modeTexts(mode, row.name);
  const handle = openDialog(title, text, (mode === 'also' ? 'also-root-' : 'move-root-') + row.folder);
  const holding = new Set(list(row.groups).map((group) => group.pool).concat(row.pool ? [row.pool] : []));
  const projects = list(state.snapshot.projects);
  const groups = groupPickerList(row.pool, projects).filter((choice) => mode !== 'also' || !holding.has(choice.pool));
  const submit = makeSubmit(submitText);
  submit.disabled = true;
  submit.dataset.locked = 'true';
  if (groups.length === 0) {
    handle.body.append(makeElement('p', 'form-note', translate('There are no groups yet. Create one under Classes first.')));
  } else {
    const set = el('fieldset', { className: 'move-options' }, el('legend', { className: 'visually-hidden' }, translate('Group')));
    for (const choice of groups) {
      const project = projects.find((entry) => entry.pool === choice.pool);
      const present = mode !== 'also' && choice.current;
      const radio = el('input', { type: 'radio', name: 'move-root-target', value: choice.pool, checked: present });
      radio.addEventListener('change', () => {
        const allowed = radio.checked && radio.value !== row.pool;
        submit.dataset.locked = allowed ? 'false' : 'true';
        submit.disabled = !allowed;
      });
      const target = translate('Group “{name}”', { name: choice.name });
      const hint = groupHint(project, { text: present ? translate('{target} (now)', { target }) : target, id: 'root-tip-' + choice.pool });
      describeWithHint(radio, hint);
      set.append(el('label', { className: 'check-row' }, radio, ' ', hint));
    }
    handle.body.append(set);
  }
  handle.actions.append(submit);
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const chosen = handle.form.querySelector('input[name="move-root-target"]:checked');
    if (!chosen || chosen.value === row.pool) return;
    const { pool, name } = groups.find((entry) => entry.pool === chosen.value);
    runDialogAction(handle, () => commandBridge.moveRoot(row.folder, pool, mode === 'also', mode === 'move' ? row.pool : null),
      mode === 'move' ? translate('{name} moved to group “{project}”.', { name: row.name, project: name })
        : translate('{name} added to group “{project}”.', { name: row.name, project: name })).then(() => {
      if (!handle.dialog.open) {
        disk.map = null;
        readDiskMap();
      }
    });
  });
  const first = handle.form.querySelector('input[type="radio"]:not(:checked)');
  if (first) first.focus();
  return handle;
}
