// The person's other machines: what this computer last read from them (the machine, its sessions
// and health, each account's usage there), where an account can be sent and into which group, and
// the accounts outside any known place. Pure functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';
import { LOW_PERCENT, MACHINE_POOL_PREFIX, elapsedText } from './accounts.js';

const list = (value) => (Array.isArray(value) ? value : []);
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isMachinePool = (pool) => typeof pool === 'string' && pool.startsWith(MACHINE_POOL_PREFIX);

export function remoteUsageLine(there, machine, now) {
  if (!there || (there.as_of == null && there.tried_at == null)) return translate('Not read on {machine} yet', { machine });
  if (there.reason) {
    return there.as_of != null
      ? translate('Not read: {machine} did not answer, last read {age} ago', { machine, age: elapsedText(now - there.as_of) })
      : translate('Not read yet: {machine} did not answer', { machine });
  }
  if (there.usage_status === 'rejected') return translate('Needs a sign-in on {machine}', { machine });
  if (there.enabled === false) return translate('Turned off on {machine}', { machine });
  const at = there.observed_at != null ? there.observed_at : there.as_of;
  if (isNumber(there.used_percent) && at != null) {
    const percent = Math.round(there.used_percent);
    return now - at < 60 ? translate('Used {percent}% on {machine}, just now', { percent, machine })
      : translate('Used {percent}% on {machine}, {age} ago', { percent, machine, age: elapsedText(now - at) });
  }
  return translate('Not read on {machine} yet', { machine });
}

export function remoteUsage(there, ownCheck, machine, now) {
  if (there && there.as_of != null) {
    const percent = isNumber(there.used_percent) ? there.used_percent : null;
    const at = there.observed_at != null ? there.observed_at : there.as_of;
    let tone = 'available';
    if (there.usage_status === 'rejected') tone = 'failed';
    else if (there.reason) tone = 'stale';
    else if (percent === null) tone = 'unknown';
    else if (percent >= 100) tone = 'blocked';
    else if (percent >= LOW_PERCENT) tone = 'low';
    const view = { percent, at, tone, ownCheck: false };
    if (there.reason || there.usage_status === 'rejected' || there.enabled === false) return { ...view, line: remoteUsageLine(there, machine, now) };
    if (there.listed === false) {
      return { percent: null, at: null, tone: 'unknown', ownCheck: false, line: translate('Not in the account list of {machine} at its last read', { machine }) };
    }
    if (percent === null) return { ...view, line: translate('{machine} has no usage figure for it yet', { machine }) };
    const line = now - at < 60 ? translate('On {machine}, read just now', { machine })
      : translate('On {machine}, read {age} ago', { machine, age: elapsedText(now - at) });
    return { ...view, line };
  }
  const line = remoteUsageLine(there, machine, now);
  if (ownCheck && isNumber(ownCheck.used)) {
    return { percent: ownCheck.used, at: ownCheck.observedAt, tone: 'stale', ownCheck: true,
      line: translate("This computer's last check · {line}", { line }) };
  }
  return { percent: null, at: null, tone: 'unknown', ownCheck: false, line };
}

export function failingCheckName(code) {
  if (code === 'owner') return translate('its Lanternwick is not running');
  if (code === 'crashes') return translate('it crashed in the last day');
  return code;
}

export function machineReadLine(read, now) {
  if (!read) return null;
  if (read.failures >= 3) {
    return read.as_of != null
      ? translate('Not answering: three reads in a row failed. Last answer {age} ago.', { age: elapsedText(now - read.as_of) })
      : translate('Not answering: three reads in a row failed.');
  }
  if (read.as_of == null) return null;
  const parts = [];
  if (read.sessions && read.sessions.counts) {
    const counts = read.sessions.counts;
    parts.push(translate('Sessions: {running} running, {waiting} waiting, {needs} need you.',
      { running: counts.running || 0, waiting: counts.waiting || 0, needs: counts.needs_you || 0 }));
  } else if (read.call === 'accounts') {
    parts.push(translate('Its Lanternwick is older and does not report its sessions. Update it there.'));
  }
  if (read.health) {
    const failing = list(read.health.failing);
    parts.push(failing.length ? translate('Needs a look there: {checks}.', { checks: failing.map(failingCheckName).join(', ') })
      : translate('No failing health check there.'));
  }
  parts.push(now - read.as_of < 60 ? translate('Read just now.') : translate('Read {age} ago.', { age: elapsedText(now - read.as_of) }));
  return parts.join(' ');
}

export function liveReadLine(live) {
  if (!live) return null;
  return live.reachable ? translate('Read just now over ssh.') : translate('Did not answer over ssh. Its accounts are listed as this computer recorded them.');
}

export function accountThereLine(there, reachable) {
  if (!reachable || there === undefined) return null;
  if (there === null) return translate('Not on that machine any more.');
  const group = !there.pool || there.pool === 'default' ? translate('Default group') : there.pool;
  if (there.enabled === false) return translate('Turned off there ({group}).', { group });
  if (isNumber(there.used_percent)) return translate('There: {group}, {percent}% used.', { group, percent: Math.round(there.used_percent) });
  return translate('There: {group}.', { group });
}

const named = (name, entry) => entry.name === name || list(entry.aliases).includes(name);

// Every name one machine goes by: the given ones, and the name and aliases of its record when a
// record answers to one of them.
function machineNames(machines, names) {
  const all = new Set(names.filter((name) => typeof name === 'string' && name !== ''));
  for (const machine of list(machines)) {
    if ([...all].some((name) => named(name, machine))) [machine.name, ...list(machine.aliases)].forEach((name) => all.add(name));
  }
  return all;
}

export function sendTargets(machines, targets, exclude) {
  const result = [];
  const taken = [machineNames(machines, [exclude])];
  // A machine is skipped when one of its names is the excluded machine's or one already listed.
  const add = (names, entry) => {
    if (taken.some((seen) => [...names].some((name) => seen.has(name)))) return;
    taken.push(names);
    result.push(entry);
  };
  for (const target of list(targets)) {
    const names = [target.machine, ...list(target.aliases)];
    const lives = list(machines).some((machine) => names.some((name) => named(name, machine)));
    const detail = lives ? translate('accounts live there')
      : list(target.known_by).includes('dispatch') ? translate('runs started there') : translate('accounts moved there before');
    add(machineNames(machines, names), { name: target.machine, detail, at: target.last_at || 0 });
  }
  for (const machine of list(machines)) {
    add(machineNames(machines, [machine.name]), { name: machine.name, detail: translate('accounts live there'), at: machine.created_at || 0 });
  }
  return result.sort((a, b) => b.at - a.at || a.name.localeCompare(b.name));
}

export function remoteGroupChoices(remoteStatus, chosen) {
  const groups = list(remoteStatus && remoteStatus.groups);
  const count = (group) => pluralText(group.accounts || 0, ['{n} account', '{n} accounts']);
  const fallback = groups.find((group) => group.pool === 'default');
  const choices = [{ pool: 'default', label: fallback ? translate('Default group') + ' · ' + count(fallback) : translate('Default group') }];
  const others = groups.filter((group) => group.pool !== 'default' && !isMachinePool(group.pool))
    .sort((a, b) => String(a.name || a.pool).localeCompare(String(b.name || b.pool)));
  for (const group of others) {
    choices.push({ pool: group.pool, label: [group.name || group.pool, group.organization, count(group)].filter(Boolean).join(' · ') });
  }
  return { choices, chosen: choices.some((choice) => choice.pool === chosen) ? chosen : 'default' };
}

export function sendableAccounts(snapshot, toMachine) {
  const elsewhere = (snapshot && snapshot.elsewhere) || {};
  return list(snapshot && snapshot.accounts).filter((account) => account.kind === 'oauth' && account.pool !== toMachine.pool
    && (isMachinePool(account.pool) || (account.enabled !== false && !(account.id in elsewhere))));
}

export function loosePools(snapshot) {
  const groups = new Set(list(snapshot && snapshot.projects).map((project) => project.pool));
  const pools = new Map();
  for (const account of list(snapshot && snapshot.accounts)) {
    if (!account.pool || account.pool === 'default' || isMachinePool(account.pool) || groups.has(account.pool)) continue;
    if (!pools.has(account.pool)) pools.set(account.pool, []);
    pools.get(account.pool).push(account);
  }
  return [...pools.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([pool, accounts]) => ({ pool, accounts }));
}

export function elsewhereUnknown(snapshot) {
  const elsewhere = (snapshot && snapshot.elsewhere) || {};
  return list(snapshot && snapshot.accounts).filter((account) => account.id in elsewhere && !isMachinePool(account.pool));
}
