// The Settings section "Balancing between groups": which groups lend and borrow accounts, which of
// them only lend, and whether groups made later take part. Read on demand and again whenever the
// groups' shared accounts change.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { balancingChangeText, balancingView } from '../balancing.js';
import { el, makeElement, makeButton, render, renderQuietly } from '../dom.js';
import { runChange } from '../actions.js';

const list = (value) => (Array.isArray(value) ? value : []);
const held = { answer: null, error: '', reading: false, signature: null };

const signatureOf = (snapshot) => JSON.stringify([list(snapshot.projects).map((project) => [project.pool, list(project.shared_accounts)]),
  list(snapshot.default_shared)]);

async function readBalancing(signature) {
  held.reading = true;
  const stamp = guard.stamp();
  try {
    const answer = await commandBridge.balance();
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

export function refreshBalancing() {
  if (!state.snapshot || held.reading) return;
  const signature = signatureOf(state.snapshot);
  if ((held.answer !== null && held.signature !== signature) || (held.answer === null && !held.error)) readBalancing(signature);
}

export function balancingState() {
  if (!held.answer) return '';
  return held.answer.on ? translate('On') : translate('Off');
}

function change(request, text, focus) {
  return runChange(async () => {
    held.answer = await commandBridge.balance(request);
    return held.answer;
  }, text, focus);
}

function box(label, checked, key, onChange) {
  const input = el('input', { type: 'checkbox', 'data-focus': key });
  input.checked = checked;
  input.disabled = state.busy;
  input.addEventListener('change', () => onChange(input.checked));
  return el('label', { className: 'appearance-option login-option' }, input, ' ', label);
}

export function balancingSection() {
  refreshBalancing();
  const snapshot = state.snapshot;
  const view = balancingView(held.answer, held.error, list(snapshot.accounts), snapshot.projects);
  const parts = [makeElement('p', 'form-note', translate('Lanternwick lends an account from a quiet group to a group that runs out of room, judging by the last hours and days of work, and takes it back once the borrower is quiet or its own group needs it. The account keeps its own group. A group that does not take part is never touched.'))];
  parts.push(makeElement('p', view.state === 'reading' ? 'form-note' : '', view.line));
  if (view.error) parts.push(makeElement('p', 'usage-error', translate(view.error)));
  if (view.retry) {
    parts.push(makeButton(translate('Retry'), () => {
      held.error = '';
      readBalancing(signatureOf(state.snapshot));
      render();
    }, 'button', 'balancing-retry'));
    return parts;
  }
  if (view.state === 'reading') return parts;
  const groups = el('fieldset', { className: 'appearance-options' }, el('legend', {}, translate('Groups that take part')));
  for (const group of view.groups) {
    groups.append(box(group.label, group.chosen, 'balancing-' + group.pool, (on) => change(on ? { add: [group.pool] } : { remove: [group.pool] },
      balancingChangeText({ kind: 'group', group: group.label, on }), 'balancing-' + group.pool)));
    if (group.canBackup) {
      groups.append(box(translate('Backup: lends only'), group.backup, 'balancing-backup-' + group.pool,
        (on) => change(on ? { backup_add: [group.pool] } : { backup_remove: [group.pool] },
          balancingChangeText({ kind: 'backup', group: group.label, on }), 'balancing-backup-' + group.pool)));
    }
  }
  parts.push(groups);
  parts.push(box(translate('Groups made later take part too'), view.allNew, 'balancing-all-new',
    (on) => change({ all_new: on }, balancingChangeText({ kind: 'all_new', on }), 'balancing-all-new')));
  for (const line of [...view.backupLines, ...view.loanLines, ...view.returnLines]) parts.push(makeElement('p', 'form-note', line));
  return parts;
}
