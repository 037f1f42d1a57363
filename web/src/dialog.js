// Every form of the window is a modal dialog: `openDialog` builds one when it opens and forgets it
// when it closes; `runDialogAction` carries out its change (busy meanwhile, failures in its error
// line, the page refreshed after a success); `folderField` and `folderListField` choose folders
// through the native chooser. Texts from data go in as text nodes only.

import { browserStorage } from './page-mode.js';
import { guard } from './state.js';
import { commandBridge } from './bridge.js';
import { translate, pluralText } from './i18n.js';
import { wordFailure } from './wording.js';
import { el, makeElement, render, renderQuietly, focusKey } from './dom.js';
import { readAfterChange, applyAfterChange, announceAndReload, changeHooks } from './actions.js';
import { addUnique, lastPathPart, folderRows, readLastFolder, replaceItem, repositoryFolders, withoutFolder } from './routing.js';

export const LIST_REFRESH_FAILED = 'The action completed, but the list could not be refreshed. Retry loading accounts.';
const LAST_FOLDER_KEY = 'lanternwick.last-folder';
// The kinds of derived folders whose word differs from the kind itself.
const KIND_WORDS = { data: 'agent data' };

let nextId = 1;
const newId = (prefix) => prefix + '-' + nextId++;

const storage = browserStorage;

let lastFolder = readLastFolder(storage());

function rememberFolder(folder) {
  lastFolder = folder;
  try { storage().setItem(LAST_FOLDER_KEY, folder); } catch { /* kept for this page's life */ }
}

export function openDialog(title, description, trigger) {
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.focus : '';
  const titleId = newId('dialog-title');
  const descriptionId = newId('dialog-description');
  const dialog = el('dialog', { className: 'dialog', 'aria-labelledby': titleId, 'aria-describedby': descriptionId });
  const form = el('form', { method: 'dialog' });
  const body = makeElement('div', 'dialog-body');
  const error = el('p', { className: 'dialog-error', role: 'alert' });
  const actions = makeElement('div', 'dialog-actions');
  const cancel = el('button', { type: 'button', className: 'button' }, translate('Cancel'));
  actions.append(cancel);
  form.append(el('header', { className: 'dialog-header' }, el('h2', { id: titleId }, title), el('p', { id: descriptionId }, description)),
    body, error, actions);
  dialog.append(form);

  let busy = false;
  let cancelHook = null;
  const handle = {
    dialog, form, body, actions, error,
    trigger: trigger || focused || '',
    setBusy(flag) {
      busy = flag;
      form.setAttribute('aria-busy', String(flag));
      for (const control of form.querySelectorAll('input, button, select, textarea')) {
        control.disabled = flag || control.dataset.locked === 'true';
      }
    },
    close() {
      if (busy) return;
      dialog.close();
    },
    beforeCancel(hook) { cancelHook = hook; },
    get busy() { return busy; },
  };

  async function cancelPath() {
    if (busy) return;
    if (!cancelHook) { handle.close(); return; }
    showError(handle, '');
    handle.setBusy(true);
    try {
      await cancelHook();
      handle.setBusy(false);
      handle.close();
    } catch (failure) {
      showError(handle, wordFailure(failure, 'change'));
      handle.setBusy(false);
      focusError(handle);
    }
  }
  cancel.addEventListener('click', cancelPath);
  dialog.addEventListener('cancel', (event) => { event.preventDefault(); cancelPath(); });
  dialog.addEventListener('close', () => {
    for (const field of form.querySelectorAll('input, textarea')) {
      if (field.type === 'checkbox' || field.type === 'radio') field.checked = false; else field.value = '';
    }
    dialog.remove();
    if (document.querySelector('dialog.dialog')) return;
    // A read that answered while a dialog was open drew nothing: the page shows it now.
    renderQuietly();
    focusKey(handle.trigger, true);
  });
  document.body.append(dialog);
  dialog.showModal();
  return handle;
}

function showError(handle, text) {
  handle.error.textContent = text ? translate(text) : '';
}

function focusError(handle) {
  handle.error.tabIndex = -1;
  handle.error.focus();
}

// A failure the dialog already worded (and translated): shown as it stands, never reported.
export class WordedFailure extends Error {}

export async function runDialogAction(handle, action, success, kind = 'change') {
  showError(handle, '');
  handle.setBusy(true);
  guard.begin();
  try {
    const answer = await action();
    applyAfterChange(await readAfterChange());
    await announceAndReload(answer, success, LIST_REFRESH_FAILED);
    render();
    handle.setBusy(false);
    handle.close();
    changeHooks.afterChange();
  } catch (failure) {
    if (failure instanceof WordedFailure) handle.error.textContent = failure.message;
    else showError(handle, wordFailure(failure, kind));
    handle.setBusy(false);
    focusError(handle);
  } finally {
    guard.end();
  }
}

// The folder the person last chose anywhere in the window, or null.
export const lastChosenFolder = () => lastFolder || null;

export async function chooseFolder(start, onFailure) {
  try {
    const folder = await commandBridge.pickFolder(start || lastFolder || null);
    if (typeof folder === 'string' && folder !== '') { rememberFolder(folder); return folder; }
    return null;
  } catch (failure) {
    onFailure(wordFailure(failure, 'change'));
    return null;
  }
}

export async function chooseFolders(start, onFailure) {
  try {
    const folders = (await commandBridge.pickFolders(start || lastFolder || null)) || [];
    if (folders.length > 0) rememberFolder(folders[folders.length - 1]);
    return folders;
  } catch (failure) {
    onFailure(wordFailure(failure, 'change'));
    return [];
  }
}

// ---- confirmation

// A question with one danger button; the change runs inside the dialog, so a failure stays there.
export function openConfirmation(title, text, buttonLabel, action, success, trigger = '') {
  const handle = openDialog(title, text, trigger);
  const confirm = el('button', { type: 'submit', className: 'button danger' }, buttonLabel);
  handle.actions.append(confirm);
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!handle.busy) await runDialogAction(handle, action, success);
  });
  // "Cancel" comes first and takes the focus, so Enter never confirms by accident.
  handle.actions.querySelector('button').focus();
  return handle;
}

// ---- element makers

export function labelledField(label, control, help = '') {
  return el('label', { className: 'field' }, makeElement('span', 'field-label', label), control, help ? makeElement('span', 'field-help', help) : null);
}

export function fieldGroup(label, control) {
  const id = newId('field-label');
  return el('div', { className: 'field', role: 'group', 'aria-labelledby': id }, el('span', { className: 'field-label', id }, label), control);
}

export function makeInput(value = '', type = 'text') {
  const input = el('input', { type, required: true, autocomplete: 'off', spellcheck: 'false' });
  input.value = value;
  input.addEventListener('input', () => input.setCustomValidity(''));
  return input;
}

export function makeChoice(options, value) {
  const select = el('select', {});
  for (const [optionValue, label] of options) {
    const option = el('option', { value: optionValue }, label);
    if (optionValue === value) option.selected = true;
    select.append(option);
  }
  return select;
}

export function makeSubmit(label) {
  return el('button', { type: 'submit', className: 'button primary' }, label);
}

export function checkboxField(input, text) {
  input.required = false;
  return el('label', { className: 'checkbox-field' }, input, text);
}

export const formNote = (text) => makeElement('p', 'form-note', text);

// ---- folder controls

export function folderField(handle, initial, key, fixed = false) {
  let folder = initial || '';
  const path = makeElement('span', 'folder-path');
  const button = el('button', { type: 'button', className: 'button row-button', 'data-focus': key });
  const node = el('div', { className: 'folder-picker' }, path, button);
  const show = () => {
    path.textContent = folder || translate('No folder chosen');
    path.title = folder;
    node.classList.toggle('is-empty', !folder);
    button.textContent = folder ? translate('Change…') : translate('Choose folder…');
  };
  if (fixed) {
    button.disabled = true;
    button.hidden = true;
    button.dataset.locked = 'true';
  }
  button.addEventListener('click', async () => {
    const chosen = await chooseFolder(folder, (text) => showError(handle, text));
    if (chosen) { folder = chosen; showError(handle, ''); show(); }
  });
  show();
  return {
    node,
    focus: () => button.focus(),
    value: () => folder,
    require() {
      if (folder) return folder;
      showError(handle, translate('Choose a folder.'));
      button.focus();
      return null;
    },
  };
}

export function folderListField(handle, initial, key, roots = null) {
  let folders = addUnique([], initial);
  const listNode = makeElement('ul', 'folder-list');
  const status = el('p', { className: 'form-note folder-picker-status', role: 'status' });
  const add = el('button', { type: 'button', className: 'button row-button', 'data-focus': key + '-add' }, translate('Add folders…'));
  const addAll = el('button', { type: 'button', className: 'button row-button', 'data-focus': key + '-add-all' }, translate('Add every repository in a folder…'));
  const node = el('div', { className: 'folder-picker-list' }, listNode, el('div', { className: 'folder-picker-actions' }, add, addAll), status);
  const lastOf = () => (folders.length ? folders[folders.length - 1] : null);

  function draw() {
    listNode.replaceChildren();
    const rows = folderRows(folders, roots, true);
    if (rows.length === 0) listNode.append(makeElement('li', 'folder-item', translate('No folder chosen')));
    for (const row of rows) {
      const name = lastPathPart(row.folder);
      const item = el('li', { className: row.depth ? 'folder-item derived-folder' : 'folder-item' }, el('span', { title: row.folder }, name));
      if (row.depth) {
        const note = [row.kind ? translate(Object.hasOwn(KIND_WORDS, row.kind) ? KIND_WORDS[row.kind] : row.kind) : null, row.branch].filter(Boolean).join(' · ');
        if (note) item.append(makeElement('span', 'folder-note', ' · ' + note));
      }
      const change = el('button', { type: 'button', className: 'text-button', 'aria-label': translate('Change {folder}', { folder: row.folder }) }, translate('Change…'));
      change.addEventListener('click', async () => {
        const chosen = await chooseFolder(row.folder, (text) => showError(handle, text));
        if (chosen && chosen !== row.folder) { folders = replaceItem(folders, row.folder, chosen); draw(); }
      });
      const removeLabel = row.derived > 0
        ? translate('Remove {folder} with its {n} worktrees and clones', { folder: row.folder, n: row.derived })
        : translate('Remove {folder}', { folder: row.folder });
      const remove = el('button', { type: 'button', className: 'icon-button', 'aria-label': removeLabel }, '×');
      remove.addEventListener('click', () => {
        folders = withoutFolder(folders, roots, row.folder);
        draw();
        add.focus();
      });
      item.append(change, remove);
      listNode.append(item);
    }
  }

  add.addEventListener('click', async () => {
    const chosen = await chooseFolders(lastOf(), (text) => showError(handle, text));
    folders = addUnique(folders, chosen);
    draw();
  });
  addAll.addEventListener('click', async () => {
    const folder = await chooseFolder(lastOf(), (text) => showError(handle, text));
    if (!folder) return;
    const name = lastPathPart(folder);
    addAll.disabled = true;
    status.textContent = translate('Looking for repositories in {folder}…', { folder: name });
    try {
      const map = await commandBridge.repositoryMap([folder]);
      const found = repositoryFolders(map);
      if (found.length === 0) {
        status.textContent = '';
        showError(handle, translate('No repository was found in {folder}. Choose its folders one by one with Add folders….', { folder: name }));
      } else {
        const before = folders.length;
        folders = addUnique(folders, found);
        const added = folders.length - before;
        let text = added === 0 ? translate('Every repository in {folder} is already here.', { folder: name })
          : pluralText(added, ['Added one repository from {folder}.', 'Added {n} repositories from {folder}.'], { folder: name });
        if (map && map.truncated) text += ' ' + translate('The folder holds more than were read; add the rest with Add folders….');
        status.textContent = text;
        draw();
      }
    } catch (failure) {
      status.textContent = '';
      showError(handle, wordFailure(failure, 'read'));
    } finally {
      addAll.disabled = false;
    }
  });
  draw();
  return {
    node,
    focus: () => add.focus(),
    value: () => folders.slice(),
    require() {
      if (folders.length) return folders.slice();
      showError(handle, translate('Choose a folder.'));
      add.focus();
      return null;
    },
  };
}
