// The wording of balancing between groups: what the Settings section shows for a `balance` answer,
// and the confirmation after a change. Pure functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';
import { groupName } from './accounts.js';

const list = (value) => (Array.isArray(value) ? value : []);
const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// `projects` names groups the answer does not; `accounts` names accounts a move does not.
export function balancingView(answer, error, accounts = [], projects = []) {
  if (!answer) {
    if (error) return { state: 'failed', line: translate('Balancing could not be read.'), error, retry: true, groups: [] };
    return { state: 'reading', line: translate('Reading balancing…'), groups: [] };
  }
  const available = list(answer.available);
  const nameOf = (pool) => {
    if (pool === 'default') return translate('Default group');
    const entry = available.find((group) => group.pool === pool);
    return entry && entry.name ? entry.name : groupName(pool, projects);
  };
  const accountName = (id, label) => label || (list(accounts).find((account) => account.id === id) || {}).label
    || translate('An account no longer saved');
  const chosen = available.filter((group) => group.chosen).length;
  const groups = available.map((group) => ({
    pool: group.pool, label: nameOf(group.pool), chosen: Boolean(group.chosen),
    canBackup: Boolean(group.chosen) && group.pool !== 'default', backup: Boolean(group.backup),
  }));
  const backupLines = list(answer.backup).map((entry) => translate('{group} is a backup group: {lent} of {total} lent now.',
    { group: nameOf(entry.pool), lent: count(entry.lent), total: count(entry.accounts) }));
  const lent = list(answer.lent);
  const loanLines = lent.map((loan) => translate('{account} is lent from {from} to {to}.',
    { account: accountName(loan.account_id, loan.label), from: nameOf(loan.from), to: nameOf(loan.to) }));
  const lentNow = new Set(lent.map((loan) => loan.account_id));
  const returnLines = list(answer.recent)
    .filter((move) => move.action === 'return' && move.outcome === 'done' && !lentNow.has(move.account))
    .slice(0, 3)
    .map((move) => translate('{account} is back in {group}.', { account: accountName(move.account, move.label), group: nameOf(move.from) }));
  return {
    state: answer.on ? 'on' : 'off',
    line: chosen > 0 ? pluralText(chosen, ['On: {n} group takes part.', 'On: {n} groups take part.']) : translate('Off: no group takes part.'),
    error: error || '', retry: false, groups, allNew: Boolean(answer.all_new), backupLines, loanLines, returnLines,
  };
}

// `change` is { kind: 'group' | 'backup' | 'all_new', group, on }.
export function balancingChangeText(change) {
  const values = { group: change.group };
  if (change.kind === 'backup') {
    return change.on
      ? translate('{group} is a backup group now: it lends its accounts first and gets each back once the borrower has room of its own.', values)
      : translate('{group} is no longer a backup group and takes part like the others.', values);
  }
  if (change.kind === 'all_new') {
    return change.on ? translate('Groups made later take part in balancing.') : translate('Groups made later stay out of balancing until you turn them on.');
  }
  return change.on ? translate('{group} takes part in balancing.', values)
    : translate('{group} no longer takes part. Accounts it lent or borrowed are back in their own groups.', values);
}
