// Drawing: the whole tree is built again on every draw and swapped in, keeping focus, open
// disclosures and scroll positions; a quiet draw that would give the same markup replaces nothing.
// Also the shared building blocks: elements, buttons, focus keys, the live region, the page
// notice, folds and pop-up menus. Every text from data goes in as a text node or attribute value.

import { state, folds, hooks, openDialogCount } from './state.js';
import { translate } from './i18n.js';
import { staysEnabledWhileBusy, foldState } from './helpers.js';

let lastMarkup = null;
let lastView = null;
let menuJustOpened = null;

export function makeElement(tag, className = '', text = '') {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== '' && text !== null && text !== undefined) element.textContent = String(text);
  return element;
}

// Builds an element with attributes and children; strings become text nodes.
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'className') element.className = value;
    else if (name === 'onclick' || name === 'oninput' || name === 'onchange' || name === 'onkeydown' || name === 'onsubmit') {
      element.addEventListener(name.slice(2), value);
    } else element.setAttribute(name, value === true ? '' : String(value));
  }
  append(element, children);
  return element;
}

export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(typeof child === 'string' || typeof child === 'number' ? document.createTextNode(String(child)) : child);
  }
  return parent;
}

export function buttonDisabled(key) {
  const stays = staysEnabledWhileBusy(key);
  if (state.loading && (key === 'refresh' || !stays)) return true;
  return state.busy && !stays;
}

export function makeButton(label, action, className = 'button', key = '') {
  const button = makeElement('button', className, label);
  button.type = 'button';
  if (key) button.dataset.focus = key;
  if (buttonDisabled(key)) button.disabled = true;
  button.addEventListener('click', action);
  return button;
}

export function focusKey(key, preventScroll = false) {
  if (!key) return;
  for (const element of document.querySelectorAll('[data-focus]')) {
    if (element.dataset.focus === key) element.focus({ preventScroll });
  }
}

export function announce(text) {
  const region = document.getElementById('announcements');
  if (!region) return;
  region.textContent = '';
  requestAnimationFrame(() => { region.textContent = text; });
}

export function showNotice(text, isError = false) {
  const translated = translate(text);
  state.notice = translated;
  state.noticeIsError = isError;
  state.noticeAction = null;
  announce(translated);
}

const SCROLL_CLASSES = ['move-options', 'project-accounts', 'folder-list', 'stat-scroll'];

function scrollKeys(root) {
  const positions = new Map();
  const counts = new Map();
  for (const element of root.querySelectorAll(SCROLL_CLASSES.map((c) => '.' + c).join(','))) {
    const owner = element.parentElement && element.parentElement.closest('[id]');
    const base = element.className + '|' + (owner ? owner.id : '') + '|';
    const ordinal = counts.get(base) || 0;
    counts.set(base, ordinal + 1);
    positions.set(base + ordinal, element);
  }
  return positions;
}

// Draws the page; returns whether a new tree was swapped in.
export function render(quiet = false) {
  const root = document.getElementById('app');
  if (!root) return false;
  hooks.beforeRender();
  const openDetails = new Set();
  for (const details of root.querySelectorAll('details[open] > summary[data-focus]')) openDetails.add(details.dataset.focus);
  const tree = hooks.drawFrame();
  for (const summary of tree.querySelectorAll('details > summary[data-focus]')) {
    if (openDetails.has(summary.dataset.focus)) summary.parentElement.open = true;
  }
  menuJustOpened = null;
  const markup = tree.outerHTML;
  if (quiet && markup === lastMarkup) return false;
  lastMarkup = markup;
  const scrolled = new Map();
  for (const [key, element] of scrollKeys(root)) if (element.scrollTop > 0) scrolled.set(key, element.scrollTop);
  const windowY = window.scrollY;
  root.replaceChildren(tree);
  if (state.view === lastView) {
    const now = scrollKeys(root);
    for (const [key, top] of scrolled) if (now.has(key)) now.get(key).scrollTop = top;
    if (window.scrollY !== windowY) window.scrollTo(window.scrollX, windowY);
  }
  lastView = state.view;
  hooks.afterSwap();
  return true;
}

export function quietDrawAllowed() {
  return !state.busy && !state.loading && state.openMenu === null && openDialogCount() === 0;
}

export function renderQuietly() {
  if (!quietDrawAllowed()) return;
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.focus : '';
  if (render(true) && focused) focusKey(focused, true);
}

// A foldable section; its body is built only while open.
export function fold({ key, title, stateText = '', aside = null, body, level = 'h2', className = '', open = false }) {
  const isOpen = foldState(folds, key, open);
  const section = el('section', { className: ('fold ' + className).trim(), 'data-fold': key });
  // The toggle is focused again by the key it carries when pressed, which a caller may have set.
  const toggle = makeButton('', () => {
    folds.set(key, !isOpen);
    render();
    focusKey(toggle.dataset.focus);
  }, 'fold-toggle', 'fold-' + key);
  toggle.setAttribute('aria-expanded', String(isOpen));
  toggle.setAttribute('aria-controls', 'fold-body-' + key);
  append(toggle, [el('span', { className: 'fold-mark', 'aria-hidden': 'true' }), makeElement('span', 'fold-title', title)]);
  if (stateText) toggle.append(makeElement('span', 'fold-state', stateText));
  const heading = el(level, { className: 'fold-heading', id: 'fold-title-' + key }, toggle);
  section.append(aside ? append(makeElement('div', 'fold-head'), [heading, aside()]) : heading);
  const content = el('div', { className: 'fold-body', id: 'fold-body-' + key, role: 'region', 'aria-labelledby': 'fold-title-' + key });
  if (isOpen) append(content, [body()]);
  else content.hidden = true;
  section.append(content);
  return section;
}

// A pop-up menu behind a button; only one menu is open on the page.
export function menuButton(key, label, items, buttonClass = 'icon-button', buttonText = '⋯') {
  const isOpen = state.openMenu === key;
  const root = makeElement('div', 'menu-root');
  const button = makeButton(buttonText, () => {
    const opening = state.openMenu !== key;
    state.openMenu = opening ? key : null;
    if (opening) menuJustOpened = key;
    render();
    if (opening) {
      const first = document.querySelector('[data-menu="' + CSS.escape(key) + '"] .menu-item');
      if (first) first.focus();
    } else focusKey('menu-' + key);
  }, buttonClass, 'menu-' + key);
  button.setAttribute('aria-haspopup', 'menu');
  button.setAttribute('aria-expanded', String(isOpen));
  button.setAttribute('aria-label', label);
  root.append(button);
  if (!isOpen) return root;
  const menu = el('div', { className: menuJustOpened === key ? 'menu is-entering' : 'menu', role: 'menu', 'aria-label': label, 'data-menu': key });
  items.forEach((item, index) => {
    const classes = item.className || '';
    if (index > 0 && classes.split(' ').includes('danger')) menu.append(el('div', { className: 'menu-separator', role: 'separator' }));
    const entry = makeElement('button', ('menu-item ' + classes).trim(), item.label);
    entry.type = 'button';
    entry.setAttribute('role', 'menuitem');
    entry.tabIndex = -1;
    if (buttonDisabled('')) entry.disabled = true;
    entry.addEventListener('click', () => {
      state.openMenu = null;
      render();
      focusKey('menu-' + key);
      item.action();
    });
    menu.append(entry);
  });
  menu.addEventListener('keydown', (event) => {
    const entries = [...menu.querySelectorAll('.menu-item')];
    const at = entries.indexOf(document.activeElement);
    let next = null;
    if (event.key === 'ArrowDown') next = (at + 1) % entries.length;
    else if (event.key === 'ArrowUp') next = (at - 1 + entries.length) % entries.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = entries.length - 1;
    if (next !== null) { event.preventDefault(); entries[next].focus(); }
  });
  root.append(menu);
  return root;
}
