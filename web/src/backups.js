// The wording of backups: the one line that sums up a restore, and the backup an empty store is
// offered. Pure functions over the `backups` and `restore_backup` answers; texts go through
// `translate`.

import { translate, pluralText } from './i18n.js';

const list = (value) => (Array.isArray(value) ? value : []);
const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function restoreSummary(result) {
  const restored = result || {};
  let text = pluralText(count(restored.added), ['{n} account restored', '{n} accounts restored']);
  const what = [];
  if (count(restored.projects) > 0) what.push(pluralText(count(restored.projects), ['{n} group', '{n} groups']));
  if (count(restored.rules) > 0) what.push(pluralText(count(restored.rules), ['{n} rule', '{n} rules']));
  if (restored.settings) what.push(translate('settings'));
  if (what.length) text += translate(', with {what}', { what: what.join(', ') });
  text += ' · ' + translate('{n} already here', { n: count(restored.skipped) });
  if (count(restored.failed) > 0) text += ' · ' + translate('{n} could not be restored', { n: count(restored.failed) });
  if (count(restored.returned_to_default) > 0) {
    text += ' · ' + pluralText(count(restored.returned_to_default), [
      '{n} went to the default group: its group here does not take it',
      '{n} went to the default group: their groups here do not take them']);
  }
  return text + '.';
}

// The newest backup that opens and holds at least one account, or null.
export function offeredBackup(answer) {
  const usable = list(answer && answer.backups).filter((backup) => backup && backup.openable && count(backup.accounts) > 0
    && typeof backup.file === 'string');
  usable.sort((a, b) => count(b.created_at) - count(a.created_at));
  return usable[0] || null;
}
