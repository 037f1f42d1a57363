// The dialog that gives an organization's group one more seat: an account already on this computer
// (added to the group, and placed in the organization unless it already works for it), or a new
// Claude sign-in for the group. With no account to offer, the sign-in starts at once. Page thread only.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { seatCandidates } from '../organizations.js';
import { isInUseAccount, providerName } from '../helpers.js';
import { el } from '../dom.js';
import { openDialog, runDialogAction, makeSubmit, formNote } from '../dialog.js';
import { startSignIn } from './sign-in.js';

const list = (value) => (Array.isArray(value) ? value : []);
const ANY_ADDRESS = '__sign-in';

// `request` is { organization: { id, name }, pool, group }; `trigger` the focus key to return to.
export function openSeatDialog(request, trigger = '') {
  const snapshot = state.snapshot || {};
  const inUse = (account) => isInUseAccount(account, state.current);
  const candidates = seatCandidates(snapshot, request.organization, request.pool, inUse);
  if (candidates.length === 0) {
    startSignIn('claude', '', request.pool);
    return null;
  }
  const groupPools = new Set(list(snapshot.projects).map((project) => project.pool));
  const inDefault = (account) => !groupPools.has(account.pool);
  const handle = openDialog(translate('Add a seat for {organization}', { organization: request.organization.name }),
    translate('A seat is any account the group “{group}” uses: one already on this computer, or a sign-in with any address.',
      { group: request.group }), trigger);
  const fieldset = el('fieldset', { className: 'appearance-options seat-options' }, el('legend', { className: 'sr-only' }, translate('Seat')));
  const radios = [];
  const option = (value, text) => {
    const radio = el('input', { type: 'radio', name: 'seat', value });
    radios.push(radio);
    fieldset.append(el('label', { className: 'radio-field' }, radio, ' ', text));
  };
  for (const { account, suggested } of candidates) {
    const notes = [];
    if (suggested) notes.push(translate('suggested by its address'));
    if (inDefault(account)) notes.push(translate('moves here from the default group'));
    option(account.id, [account.label, providerName(account.provider), ...notes].join(' · '));
  }
  option(ANY_ADDRESS, translate('Sign in with any address'));
  radios[0].checked = true;
  handle.body.append(fieldset,
    formNote(translate('An account of another group keeps its group and serves this one too. One in the default group moves here and then works only in this group\'s folders.')));
  for (const account of list(snapshot.accounts)) {
    if (account.enabled !== false && account.pool !== request.pool && inUse(account)) {
      handle.body.append(formNote(translate('{label} is not offered: Claude Code or Codex is signed in to it, so it cannot join a group. Switch the CLI to another account first.',
        { label: account.label })));
    }
  }
  handle.actions.append(makeSubmit(translate('Add seat')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const chosen = radios.find((radio) => radio.checked);
    if (!chosen) return;
    if (chosen.value === ANY_ADDRESS) {
      handle.close();
      startSignIn('claude', '', request.pool);
      return;
    }
    const { account, holds } = candidates.find((entry) => entry.account.id === chosen.value);
    const movedFromDefault = inDefault(account);
    const values = { label: account.label, group: request.group, organization: request.organization.name };
    runDialogAction(handle, async () => {
      await commandBridge.projectAddAccounts(request.pool, [account.id]);
      if (!holds) await commandBridge.organizationAssign(account.id, null, null, { also: [request.organization.id], team: null });
      return null;
    }, () => (movedFromDefault ? translate('{label} moved to “{group}” and works for {organization} there.', values)
      : translate('{label} now serves “{group}” for {organization}.', values)));
  });
  radios[0].focus();
  return handle;
}
