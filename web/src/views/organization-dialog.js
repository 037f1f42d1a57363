// The dialog that places one account in organizations: automatically by its provider team, in a
// chosen organization or as personal, plus the further organizations it also works for, with a
// warning for the groups that would keep using it outside its organizations. Page thread only.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import { accountOwnership, displayGroupName, projectOrganizations, providerTeamKey, suggestedOrganization } from '../accounts.js';
import { organizationSavedText } from '../organizations.js';
import { el, makeElement } from '../dom.js';
import { openDialog, runDialogAction, labelledField, makeChoice, makeSubmit, checkboxField, formNote } from '../dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);

// The organization the provider team alone gives, the person's own choice left out.
function automaticOrganization(snapshot, account) {
  const withoutChoice = { ...snapshot, memberships: { ...(snapshot.memberships || {}) } };
  delete withoutChoice.memberships[account.id];
  const ownership = accountOwnership(withoutChoice, account);
  return ownership.by === 'provider' ? ownership.organization : null;
}

export function openOrganizationDialog(account) {
  const snapshot = state.snapshot;
  const organizations = list(snapshot.organizations);
  const nameOf = (id) => (organizations.find((organization) => organization.id === id) || {}).name || id;
  const automatic = automaticOrganization(snapshot, account);
  const handle = openDialog(translate('Organization of {label}', { label: account.label }),
    translate('Automatic follows its team at the provider; otherwise the account is personal.'), 'menu-' + account.id);
  const chosen = (snapshot.memberships || {})[account.id];
  const belongs = makeChoice([
    ['auto', automatic ? translate('Automatic: {name}', { name: nameOf(automatic) }) : translate('Automatic: personal accounts')],
    ...organizations.map((organization) => [organization.id, organization.name]),
    ['personal', translate('Personal accounts')],
  ], typeof chosen === 'string' && (chosen === 'personal' || organizations.some((o) => o.id === chosen)) ? chosen : 'auto');
  handle.body.append(labelledField(translate('Belongs to'), belongs));
  const suggested = suggestedOrganization(snapshot, account);
  if (suggested) handle.body.append(formNote(translate('Its address is on a domain of {name}.', { name: suggested.name })));

  const alsoBefore = list((snapshot.also_organizations || {})[account.id]);
  const boxes = organizations.map((organization) => {
    const box = el('input', { type: 'checkbox', value: organization.id });
    box.checked = alsoBefore.includes(organization.id);
    return { id: organization.id, box, node: checkboxField(box, organization.name) };
  });
  if (organizations.length) {
    handle.body.append(el('fieldset', { className: 'also-organizations' }, el('legend', {}, translate('Also works for')),
      boxes.map((entry) => entry.node), formNote(translate('Groups of these organizations take this account too.'))));
  }
  const warning = makeElement('p', 'form-note usage-error');
  handle.body.append(warning);

  const team = providerTeamKey(account);
  let teamBox = null;
  if (team) {
    const teammates = list(snapshot.accounts).filter((other) => other.id !== account.id && providerTeamKey(other) === team).length;
    teamBox = el('input', { type: 'checkbox' });
    handle.body.append(checkboxField(teamBox, teammates > 0
      ? pluralText(teammates, ['Place the other seat of its team at the provider too', 'Place the {n} other seats of its team at the provider too'])
      : translate('Place its team at the provider too, so seats signed in later follow it')));
  }

  const main = () => (belongs.value === 'auto' ? automatic : belongs.value === 'personal' ? null : belongs.value);
  const ticked = () => boxes.filter((entry) => entry.box.checked && !entry.box.disabled).map((entry) => entry.id);
  function follow() {
    const lead = main();
    for (const entry of boxes) {
      const locked = entry.id === lead;
      entry.box.disabled = locked;
      entry.box.dataset.locked = String(locked);
      if (locked) entry.box.checked = false;
    }
    const own = [lead, ...ticked()].filter(Boolean);
    const relevant = list(snapshot.projects).filter((project) => project.pool === account.pool || list(project.shared_accounts).includes(account.id));
    const outside = relevant.filter((project) => {
      const theirs = projectOrganizations(project);
      return theirs.length ? !theirs.some((id) => own.includes(id)) : own.length > 0;
    });
    warning.textContent = outside.length
      ? translate('These groups keep using this account, though their organizations would not be among its own: {groups}.',
        { groups: outside.map(displayGroupName).join(', ') }) : '';
    warning.hidden = outside.length === 0;
  }
  belongs.addEventListener('change', follow);
  for (const entry of boxes) entry.box.addEventListener('change', follow);
  follow();

  handle.actions.append(makeSubmit(translate('Save')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const also = ticked();
    const teamOn = Boolean(teamBox && teamBox.checked);
    let request;
    if (also.length > 0 || alsoBefore.length > 0) {
      const organizationsSent = belongs.value === 'auto' && also.length === 0 ? [] : [belongs.value, ...also];
      request = () => commandBridge.organizationAssign(account.id, null, organizationsSent, { team: teamOn });
    } else {
      request = () => commandBridge.organizationAssign(account.id, belongs.value === 'auto' ? null : belongs.value, null, { team: teamOn });
    }
    runDialogAction(handle, request, (answer) => organizationSavedText(account.label, answer));
  });
  belongs.focus();
  return handle;
}
