// Text a person copies out of the window: a command or address with its copy button, a labelled
// copy row, and a maker's address as a link or as selectable text inside the application. Shared by
// the Agents view, its set-up dialog, Settings and About. Page thread only.

import { insideApp } from '../bridge.js';
import { translate } from '../i18n.js';
import { el, makeButton, announce } from '../dom.js';

async function copyText(button, text, label) {
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    announce(translate('{label} command copied.', { label }));
    button.textContent = translate('Copied');
    button.classList.add('is-copied');
    setTimeout(() => {
      button.textContent = translate('Copy');
      button.classList.remove('is-copied');
    }, 2000);
  } catch {
    announce(translate('Copy is unavailable here. Select the command text instead.'));
  }
}

export function copyButton(text, label, key) {
  const button = makeButton(translate('Copy'), () => copyText(button, text, label), 'text-button', key);
  return button;
}

export function copyRow(label, text, key) {
  return el('div', { className: 'copy-row', 'data-copy-row': key }, el('strong', {}, label), el('code', {}, text), copyButton(text, label, key));
}

// Inside the application an address is selectable text; in a plain browser, a link to a new tab.
// `href` is where the link leads when it differs from the text (a mail address's "mailto:" form).
export function addressLink(address, href = address) {
  if (insideApp) return el('code', { className: 'address' }, address);
  return el('a', { className: 'address', href, target: '_blank', rel: 'noopener noreferrer', 'data-focus': 'link-' + address }, address);
}
