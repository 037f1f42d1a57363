// The shared account module: pure functions over the records the window commands answer (the
// snapshot, the monitor status, the current time in seconds) that decide what an account's usage
// means (state, display state, freshness), its place in a list, its countdowns, how groups and
// machines are named and which organization an account belongs to. Keeps no state.

import { translate, pluralText } from './i18n.js';

export const LOW_PERCENT = 80;
export const DEFAULT_FRESHNESS_SECONDS = 900;
export const MACHINE_POOL_PREFIX = 'machine_';
export const GROUP_ID_PATTERN = '[a-z0-9_\\-]+';
export const MACHINE_SECTION_OPEN_MAX = 6;
const PROVIDER_ORDER = ['codex', 'zai', 'kimi', 'claude'];
const PAY_PER_TOKEN_NAME = 'Pay-per-token keys';
const MAX_DATE_MS = 8.64e15;

export const DISPLAY_LABELS = {
  available: 'Available',
  low: 'Running low',
  blocked: 'Limit reached',
  stale: 'Stale',
  failed: 'Check failed',
  unknown: 'Usage unknown',
  sign_in: 'Sign in again',
  disabled: 'Disabled',
  no_quota: 'No quota check',
};

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
export const isValidTime = (value) => isNumber(value) && value > 0 && value * 1000 <= MAX_DATE_MS;
const list = (value) => (Array.isArray(value) ? value : []);

// ---- usage and accounts

export const isOAuth = (account) => account.kind === 'oauth';
export const isAutoChecked = (account) => account.enabled !== false && isOAuth(account);

export function nextCheckAfterFailure(account) {
  const health = account.usage_health;
  return isAutoChecked(account) && health && health.status === 'failed' ? orNullNumber(health.next_check_at) : null;
}

function orNullNumber(value) {
  return isNumber(value) ? value : null;
}

export const isFeatureWindow = (window) => typeof window.name === 'string' && window.name.startsWith('feature_');

export function quotaWindows(usage) {
  if (!usage) return [];
  const windows = list(usage.windows);
  if (windows.length === 0) return [{ name: null, used_percent: usage.used_percent, resets_at: usage.resets_at }];
  return windows.filter((window) => !isFeatureWindow(window));
}

export const isPast = (time, now) => typeof time === 'number' && time <= now;

export function usageFreshness(usage, maxAgeSeconds, now) {
  const windows = list(usage.windows);
  const resets = windows.length === 0 ? [usage.resets_at] : windows.filter((w) => !isFeatureWindow(w)).map((w) => w.resets_at);
  const resetPassed = resets.some((reset) => isNumber(reset) && reset <= now);
  const observed = usage.observed_at;
  const stale = resetPassed || !isNumber(observed) || observed > now || now - observed > maxAgeSeconds;
  return { stale, resetPassed };
}

export function freshnessLimit(account, policies) {
  const limits = list(policies)
    .filter((policy) => policy.enabled && policy.provider === account.provider && policy.pool === account.pool)
    .map((policy) => policy.max_age_seconds)
    .filter(isNumber);
  return limits.length ? Math.min(...limits) : DEFAULT_FRESHNESS_SECONDS;
}

export function highestUsed(usage) {
  const values = quotaWindows(usage).map((window) => window.used_percent).filter(isNumber);
  return values.length ? Math.max(...values) : null;
}

export function resetOfMostUsed(usage) {
  let best = null;
  for (const window of quotaWindows(usage)) {
    if (!isNumber(window.used_percent)) continue;
    if (best === null || window.used_percent > best.used_percent) best = window;
  }
  return best && best.resets_at !== undefined ? best.resets_at : null;
}

export function liveHold(account, context) {
  return list(context.limits).find((hold) =>
    hold.account_id === account.id && isValidTime(hold.until) && hold.until > context.nowSeconds) || null;
}

function usableReading(account, context) {
  const usage = account.usage;
  if (!isOAuth(account) || !usage) return false;
  const health = account.usage_health;
  if (health && (health.status === 'failed' || health.status === 'unavailable')) return false;
  if (usageFreshness(usage, freshnessLimit(account, context.policies), context.nowSeconds).stale) return false;
  if (!isNumber(usage.used_percent)) return false;
  const windows = quotaWindows(usage);
  return windows.length > 0 && windows.every((w) => isNumber(w.used_percent) && w.used_percent >= 0 && w.used_percent <= 100);
}

export function accountState(account, context) {
  const result = { state: 'unknown', until: null, used: Infinity };
  if (account.enabled === false) return { ...result, state: 'disabled' };
  if (list(context.signInRequired).includes(account.id)) return { ...result, state: 'sign_in' };
  const hold = liveHold(account, context);
  if (!usableReading(account, context)) {
    return hold ? { ...result, state: 'blocked', until: hold.until } : result;
  }
  const windows = quotaWindows(account.usage);
  const used = Math.max(...windows.map((w) => w.used_percent));
  const full = windows.filter((w) => w.used_percent >= 100);
  if (full.length > 0) {
    const allTimed = full.every((w) => isValidTime(w.resets_at) && w.resets_at > context.nowSeconds);
    const until = allTimed ? Math.max(hold ? hold.until : 0, ...full.map((w) => w.resets_at)) : null;
    return { state: 'blocked', until, used };
  }
  if (hold) return { state: 'blocked', until: hold.until, used };
  return { state: 'available', until: null, used };
}

export function displayState(account, context) {
  if (account.enabled === false) return 'disabled';
  if (list(context.signInRequired).includes(account.id)) return 'sign_in';
  if (!isOAuth(account)) return 'no_quota';
  const state = accountState(account, context);
  if (state.state === 'blocked') return 'blocked';
  if (state.state === 'available') return state.used >= LOW_PERCENT ? 'low' : 'available';
  const health = account.usage_health;
  if (health && (health.status === 'failed' || health.status === 'unavailable')) return 'failed';
  return account.usage ? 'stale' : 'unknown';
}

export function holdLabel(hold) {
  return isNumber(hold.resets_at) && hold.resets_at === hold.until ? 'Limit resets' : 'Retry hold until';
}

export function holdExplanation(hold) {
  if (hold.hidden) return translate('Hidden personal limit · refused although the usage figures show room');
  if (hold.source === 'managed') return translate('Limit reached · a managed request was refused');
  return translate('Limit reached · reported by Claude Code');
}

export function extraUsageReason(reason) {
  if (!reason) return null;
  if (reason === 'org_spend_cap_reached') return translate("The organisation's spend cap is reached, so extra usage is off until it resets.");
  if (reason === 'group_zero_credit_limit') return translate('No credits are left for extra usage.');
  if (reason === 'org_level_disabled') return translate('Extra usage is turned off for the organisation.');
  return translate('Provider reason: {reason}', { reason });
}

export function featureWindowName(name) {
  const feature = String(name).replace(/^feature_/, '');
  for (const [suffix, window] of [['_primary', translate('primary')], ['_secondary', translate('secondary')]]) {
    if (feature.endsWith(suffix)) {
      return translate('{feature} · {window} feature limit', { feature: feature.slice(0, -suffix.length), window });
    }
  }
  return translate('{feature} · feature limit', { feature });
}

export const SHORT_WINDOW_NAMES = { '5h': '5 hours', '7d': '7 days', month: 'Month', month_code: 'Month · code' };

export function windowsLine(windows, now) {
  return list(windows).map((window) => {
    const name = SHORT_WINDOW_NAMES[window.name] ? translate(SHORT_WINDOW_NAMES[window.name]) : window.name;
    if (window.resets_at != null && isPast(window.resets_at, now)) return name + ' ' + translate('reset, refresh to see it');
    let text = name + ' ' + Math.round(window.used_percent) + '%';
    if (window.resets_at != null) text += ', ' + translate('resets in {time}', { time: countdownShort(window.resets_at, now) });
    return text;
  }).join(' · ');
}

export function kimiUsedUpUntil(windows, now) {
  const used = list(windows).filter((w) => isNumber(w.used_percent) && w.used_percent >= 100 && !isPast(w.resets_at, now));
  if (used.length === 0) return null;
  return Math.max(0, ...used.map((w) => (isNumber(w.resets_at) ? w.resets_at : 0)));
}

const KIMI_RENEWS = 'Kimi renews this sign-in the next time it runs. Launch the account once, then refresh.';

export function kimiStatusLine(status) {
  if (!status || !status.signed_in) return translate('Not signed in. Run kimi login in Terminal.');
  if (status.error === KIMI_RENEWS) return translate('Run kimi once in Terminal to renew its sign-in, then refresh.');
  if (status.error) return translate(status.error);
  return null;
}

// ---- time texts

function minuteParts(target, now) {
  const minutes = Math.ceil((target - now) / 60);
  return { days: Math.floor(minutes / 1440), hours: Math.floor((minutes % 1440) / 60), rest: minutes % 60 };
}

export function countdownLong(target, now) {
  if (!isValidTime(target) || !isNumber(now)) return translate('Time unavailable');
  if (target <= now) return translate('Due · awaiting check');
  if (target - now < 60) return translate('<1m remaining');
  const { days, hours, rest } = minuteParts(target, now);
  let time = '';
  if (days > 0) time += translate('{n}d', { n: days }) + ' ';
  if (days > 0 || hours > 0) time += translate('{n}h', { n: hours }) + ' ';
  time += translate('{n}m', { n: rest });
  return translate('{time} remaining', { time });
}

export function countdownShort(target, now) {
  if (!isValidTime(target) || !isNumber(now)) return translate('unknown');
  if (target <= now) return translate('now');
  if (target - now < 60) return translate('<1m');
  const { days, hours, rest } = minuteParts(target, now);
  if (days > 0) return translate('{n}d', { n: days }) + ' ' + translate('{n}h', { n: hours });
  if (hours > 0) return translate('{n}h', { n: hours }) + ' ' + translate('{n}m', { n: rest });
  return translate('{n}m', { n: rest });
}

export function elapsedText(seconds) {
  const minutes = Math.max(0, Math.floor(seconds / 60));
  if (minutes < 60) return translate('{n} min', { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return translate('{n} h', { n: hours });
  return translate('{n} d', { n: Math.floor(hours / 24) });
}

// ---- ordering and summaries

export function providerRank(provider) {
  const index = PROVIDER_ORDER.indexOf(provider);
  return index === -1 ? 2.5 : index;
}

const compareProviders = (a, b) => providerRank(a) - providerRank(b) || (a < b ? -1 : a > b ? 1 : 0);
const STATE_KEY = { available: 0, blocked: 1, unknown: 2, sign_in: 3, disabled: 4 };

function compareAccounts(a, b, states) {
  if (states) {
    const sa = states.get(a);
    const sb = states.get(b);
    const byState = STATE_KEY[sa.state] - STATE_KEY[sb.state];
    if (byState) return byState;
    if (sa.state === 'available' && sa.used !== sb.used) return sa.used - sb.used;
    if (sa.state === 'blocked' && sa.until !== sb.until) {
      if (sa.until === null) return 1;
      if (sb.until === null) return -1;
      return sa.until - sb.until;
    }
  }
  const enabled = (a.enabled === false ? 1 : 0) - (b.enabled === false ? 1 : 0);
  if (enabled) return enabled;
  const created = (a.created_at || 0) - (b.created_at || 0);
  if (created) return created;
  return String(a.id).localeCompare(String(b.id));
}

export function groupAccounts(accounts, context) {
  const states = context ? new Map(accounts.map((account) => [account, accountState(account, context)])) : null;
  const providers = [...new Set(accounts.map((account) => account.provider))].sort(compareProviders);
  return providers.map((provider) => {
    const mine = accounts.filter((account) => account.provider === provider);
    const pools = [...new Set(mine.map((account) => account.pool))]
      .sort((a, b) => (a === 'default' ? -1 : b === 'default' ? 1 : String(a).localeCompare(String(b))));
    return {
      provider,
      count: mine.length,
      pools: pools.map((pool) => ({
        pool,
        accounts: mine.filter((account) => account.pool === pool).sort((a, b) => compareAccounts(a, b, states)),
      })),
    };
  });
}

export function accountSummary(accounts, kimiStatuses, inUseIds, context, machineNameOf) {
  const tokenKeys = accounts.filter((account) => account.kind === 'api_key').length;
  const rest = accounts.filter((account) => account.kind !== 'api_key');
  const kimi = list(kimiStatuses);
  const byProvider = new Map();
  for (const account of rest) byProvider.set(account.provider, (byProvider.get(account.provider) || 0) + 1);
  if (kimi.length) byProvider.set('kimi', kimi.length);
  const providers = [...byProvider.entries()]
    .sort((a, b) => compareProviders(a[0], b[0]))
    .map(([provider, count]) => ({ provider, count }));
  const states = rest.map((account) => accountState(account, context).state);
  const kimiSigned = kimi.filter((status) => status.signedIn);
  const kimiUsedUp = kimiSigned.filter((status) => kimiUsedUpUntil(status.windows, context.nowSeconds) !== null);
  const inUse = new Set(inUseIds || []);
  const machineCounts = new Map([[null, kimi.length]]);
  for (const account of rest) {
    const name = (machineNameOf && machineNameOf(account)) || null;
    machineCounts.set(name, (machineCounts.get(name) || 0) + 1);
  }
  if (machineCounts.get(null) === 0) machineCounts.delete(null);
  const machines = [...machineCounts.entries()]
    .sort((a, b) => (a[0] === null ? -1 : b[0] === null ? 1 : a[0].localeCompare(b[0])))
    .map(([name, count]) => ({ name, count }));
  return {
    tokenKeys,
    providers,
    total: rest.length + kimi.length,
    connected: states.filter((state) => state !== 'disabled' && state !== 'sign_in').length + kimiSigned.length,
    inUse: rest.filter((account) => inUse.has(account.id)).length,
    withRoom: states.filter((state) => state === 'available').length
      + kimiSigned.filter((status) => list(status.windows).length > 0 && !kimiUsedUp.includes(status)).length,
    usedUp: states.filter((state) => state === 'blocked').length + kimiUsedUp.length,
    machines,
  };
}

export function machineOfAccount(snapshot, account) {
  if (typeof account.pool !== 'string' || !account.pool.startsWith(MACHINE_POOL_PREFIX)) return null;
  return list(snapshot && snapshot.machines).find((machine) => machine.pool === account.pool) || null;
}

export function machineLabel(machine, machines) {
  if (!machine.device) return machine.name;
  const device = machine.device === 'this_computer' ? translate('This computer')
    : machine.device === 'unknown' ? translate('Another computer') : machine.device;
  const sameDevice = list(machines).filter((other) => other.device === machine.device).length;
  if (machine.device === 'this_computer' || machine.device === 'unknown' || sameDevice > 1) {
    return translate('{device} · user {n}', { device, n: machine.user == null ? 1 : machine.user });
  }
  return device;
}

export function splitByMachine(accounts, snapshot, context) {
  const assigned = (snapshot && snapshot.assigned_to) || {};
  const given = accounts.filter((account) => Object.prototype.hasOwnProperty.call(assigned, account.id));
  const others = accounts.filter((account) => !given.includes(account));
  const byPool = new Map();
  const here = [];
  for (const account of others) {
    const machine = machineOfAccount(snapshot, account);
    if (!machine) { here.push(account); continue; }
    if (!byPool.has(machine.pool)) byPool.set(machine.pool, { machine, accounts: [] });
    byPool.get(machine.pool).accounts.push(account);
  }
  const allMachines = list(snapshot && snapshot.machines);
  const collator = new Intl.Collator(undefined, { numeric: true });
  const machines = [...byPool.values()]
    .map(({ machine, accounts: mine }) => ({
      pool: machine.pool, name: machineLabel(machine, allMachines), count: mine.length, groups: groupAccounts(mine, context),
    }))
    .sort((a, b) => collator.compare(a.name, b.name) || collator.compare(a.pool, b.pool));
  const givenGrouped = groupAccounts(given, context).flatMap((entry) => entry.pools.flatMap((pool) => pool.accounts));
  return { here: groupAccounts(here, context), machines, given: givenGrouped };
}

function identityEmail(account) {
  const identity = account.external_identity;
  return identity && typeof identity.email === 'string' ? identity.email : '';
}

export function matchesAccountFilter(account, filter) {
  if (filter.attention && !filter.attention.has(account.id)) return false;
  const words = String(filter.query || '').trim().toLowerCase().split(/\s+/).filter(Boolean);
  const haystack = (String(account.label || '') + ' ' + identityEmail(account)).toLowerCase();
  return words.every((word) => haystack.includes(word));
}

export function attentionAccountIds(attention, extraIds) {
  const ids = new Set();
  for (const item of list(attention && attention.items)) if (item.account_id) ids.add(item.account_id);
  for (const id of list(extraIds)) ids.add(id);
  return ids;
}

export function rowAction(account, flags) {
  if (account.enabled === false) return 'disabled';
  if (flags.signIn) return 'sign_in';
  if (flags.outsideTokens && !flags.selected) return 'move_tokens';
  if (account.provider === 'claude' && isOAuth(account) && account.external_identity && !flags.project) {
    return flags.current ? 'in_use' : 'switch';
  }
  return flags.selected ? 'selected' : 'select';
}

export function canSwitchAutomatically(accounts, policies) {
  if (list(policies).some((policy) => policy.enabled)) return true;
  const seen = new Set();
  for (const account of accounts) {
    if (account.enabled === false) continue;
    const key = account.provider + ':' + account.pool;
    if (seen.has(key)) return true;
    seen.add(key);
  }
  return false;
}

export function nativeSwitchingPool(accounts, policies, groupPools) {
  if (list(policies).some((p) => p.enabled && p.provider === 'claude' && p.target === 'claude_cli')) return null;
  const groups = new Set(list(groupPools));
  const counts = new Map();
  for (const account of accounts) {
    if (account.enabled === false || account.provider !== 'claude' || !isOAuth(account) || !account.external_identity) continue;
    if (groups.has(account.pool)) continue;
    counts.set(account.pool, (counts.get(account.pool) || 0) + 1);
  }
  let best = null;
  for (const [pool, count] of counts) {
    if (best === null || count > best.count || (count === best.count && pool === 'default')) best = { pool, count };
  }
  return best && best.count >= 2 ? best.pool : null;
}

export function switchingSummary(policies) {
  const pools = new Set(list(policies).filter((policy) => policy.enabled).map((policy) => policy.pool));
  if (pools.size === 0) return translate('Automatic switching is off.');
  return pluralText(pools.size, ['Automatic switching is on for {n} group.', 'Automatic switching is on for {n} groups.']);
}

// ---- folder rules

export function ruleState(rule, now) {
  if (!rule.enabled) return 'paused';
  if (isNumber(rule.expires_at) && rule.expires_at <= now) return 'expired';
  return 'active';
}

export const activeRules = (rules, now) => list(rules).filter((rule) => ruleState(rule, now) === 'active');

// ---- groups and pools

export function displayGroupName(project) {
  return project.tokens && project.name === PAY_PER_TOKEN_NAME ? translate(PAY_PER_TOKEN_NAME) : project.name;
}

const projectOf = (pool, projects) => list(projects).find((project) => project.pool === pool) || null;

export function groupName(pool, projects) {
  if (pool === 'default') return translate('Default group');
  const project = projectOf(pool, projects);
  return project ? displayGroupName(project) : translate('Group {id} · no folders', { id: pool });
}

export function groupPhrase(pool, projects) {
  if (pool === 'default') return translate('in the default group');
  const project = projectOf(pool, projects);
  return project ? translate('in group “{name}”', { name: displayGroupName(project) })
    : translate('in group {id} (no folders)', { id: pool });
}

// The choices of a group field: the default group, the groups by name, then the other pools in use.
export function groupChoices(accounts, projects, extraPool) {
  const groups = list(projects).slice().sort((a, b) => displayGroupName(a).localeCompare(displayGroupName(b)));
  const groupPools = new Set(groups.map((project) => project.pool));
  const others = new Set(list(accounts).map((account) => account.pool));
  if (typeof extraPool === 'string' && extraPool !== '') others.add(extraPool);
  const loose = [...others].filter((pool) => typeof pool === 'string' && pool !== 'default' && !groupPools.has(pool)
    && !pool.startsWith(MACHINE_POOL_PREFIX)).sort();
  return [
    { pool: 'default', name: translate('Default group'), group: false },
    ...groups.map((project) => ({ pool: project.pool, name: displayGroupName(project), group: true })),
    ...loose.map((pool) => ({ pool, name: pool, group: false })),
  ];
}

// The groups a picker lists: by name, the one now holding the item marked.
export function groupPickerList(currentPool, projects) {
  return list(projects).slice().sort((a, b) => displayGroupName(a).localeCompare(displayGroupName(b)))
    .map((project) => ({ pool: project.pool, name: displayGroupName(project), current: project.pool === currentPool }));
}

export function servesPool(snapshot, account, pool) {
  if (account.pool === pool) return true;
  if (pool === 'default') return list(snapshot.default_shared).includes(account.id);
  const project = projectOf(pool, snapshot.projects);
  return Boolean(project) && list(project.shared_accounts).includes(account.id);
}

export function sharedInto(snapshot, account) {
  return list(snapshot.projects).filter((project) =>
    project.pool !== account.pool && list(project.shared_accounts).includes(account.id));
}

export function noSignedInAccountText(snapshot, project, accounts, signInRequired) {
  if (projectOrganizations(project).length === 0 || !Array.isArray(signInRequired) || list(accounts).length === 0) return null;
  if (!list(accounts).every((account) => signInRequired.includes(account.id))) return null;
  return translate("None of {group}'s accounts is signed in. Sessions in its folders are refused until one is.", { group: displayGroupName(project) });
}

// ---- sign-in results and accounts given to agents

export function signInOutcome(message) {
  if (message === 'Account saved; isolated login cleanup needs attention.'
    || message === 'The account was saved. A temporary sign-in folder was left behind; Lanternwick removes it before the next sign-in.') {
    return 'saved_with_cleanup';
  }
  if (message === 'Sign-in not found. Start again.') return 'forgotten';
  return 'retry';
}

export function organizationGroupNote(label, providerName, organizationGroup) {
  if (!organizationGroup || !organizationGroup.in_cli) return null;
  return translate('Switch {provider} to another account first to move {label} to group “{group}”.',
    { provider: providerName, label, group: organizationGroup.name });
}

export function signInDoneText(result, providerName, projects) {
  const values = { label: result && result.label, provider: providerName, where: groupPhrase((result && result.pool) || 'default', projects) };
  const parts = [translate(result && result.signed_in_again ? '{label} is signed in again in {provider} {where}.' : '{label} added to {provider} {where}.', values)];
  if (result && result.login_cleanup === 'pending') {
    parts.push(translate('Lanternwick could not remove its temporary sign-in folder yet and retries before the next sign-in.'));
  }
  const note = organizationGroupNote(result && result.label, providerName, result && result.organization_group);
  if (note) parts.push(note);
  return parts.join(' ');
}

// The offer to move a new sign-in into its organization's group, when the CLI does not hold it.
export function organizationGroupOffer(result) {
  const group = result && result.organization_group;
  if (!group || group.in_cli || typeof result.id !== 'string' || typeof group.pool !== 'string') return null;
  return {
    id: result.id,
    pool: group.pool,
    label: translate('Move it to “{group}”', { group: group.name }),
    done: translate('{label} moved to group “{name}”.', { label: result.label, name: group.name }),
  };
}

export function parseGivenAccounts(answer) {
  const entries = list(answer && answer.accounts)
    .filter((entry) => entry && typeof entry.account_id === 'string' && typeof entry.agent === 'string');
  return entries.map((entry) => {
    const launch = entry.last_launch;
    return {
      account_id: entry.account_id,
      agent: entry.agent,
      machine: typeof entry.machine === 'string' && entry.machine !== '' ? entry.machine : null,
      last_launch: launch && isNumber(launch.at) ? { pool: launch.pool, folder: launch.folder, at: launch.at } : null,
      last_activity: isNumber(entry.last_activity) ? entry.last_activity : null,
    };
  });
}

// The four facts of a given account; each argument is null when not known.
export function givenAccountFacts(facts) {
  const machine = facts && facts.machine;
  const launch = facts && facts.launch;
  const activity = facts && facts.activity;
  return [
    translate('Personal account'),
    machine ? translate('Machine: {name}', { name: machine }) : translate('Machine not recorded'),
    launch ? translate('Last launch: {group}, {folder}', { group: launch.group, folder: launch.folder }) : translate('No launch recorded'),
    activity ? translate('Last activity {time}', { time: activity }) : translate('No activity recorded'),
  ];
}

// ---- organizations and ownership

export function providerTeamKey(account) {
  const identity = account.external_identity || {};
  if (account.provider === 'claude') return identity.organization_id ? 'claude:' + identity.organization_id : null;
  return identity.account_id ? account.provider + ':' + identity.account_id : null;
}

const HOST = /^[a-z0-9]+(-+[a-z0-9]+)*(\.[a-z0-9]+(-+[a-z0-9]+)*)+$/;

export function emailDomain(account) {
  const text = identityEmail(account) || String(account.label || '');
  const at = text.lastIndexOf('@');
  if (at <= 0 || /\s/.test(text.slice(0, at))) return null;
  const domain = text.slice(at + 1).trim().replace(/\.$/, '').toLowerCase();
  return HOST.test(domain) ? domain : null;
}

export function accountOwnership(snapshot, account) {
  const organizations = list(snapshot.organizations);
  const exists = (id) => organizations.some((organization) => organization.id === id);
  const chosen = (snapshot.memberships || {})[account.id];
  let organization = null;
  let by = null;
  if (chosen === 'personal') {
    by = 'person';
  } else if (typeof chosen === 'string' && exists(chosen)) {
    organization = chosen;
    by = 'person';
  } else {
    const team = providerTeamKey(account);
    const match = team && organizations.find((o) => list(o.provider_organizations).includes(team));
    if (match) { organization = match.id; by = 'provider'; }
  }
  const also = [];
  for (const id of list((snapshot.also_organizations || {})[account.id])) {
    if (exists(id) && id !== organization && !also.includes(id)) also.push(id);
  }
  return { organization, by, also };
}

export function projectOrganizations(project) {
  if (list(project && project.organizations).length > 0) return project.organizations.slice();
  return project && typeof project.organization === 'string' ? [project.organization] : [];
}

export function organizationByDomain(snapshot, account) {
  const domain = emailDomain(account);
  if (!domain) return null;
  return list(snapshot && snapshot.organizations).find((organization) => list(organization.domains).includes(domain)) || null;
}

export function suggestedOrganization(snapshot, account) {
  const organization = organizationByDomain(snapshot, account);
  if (!organization) return null;
  const ownership = accountOwnership(snapshot, account);
  return ownership.by !== 'person' && !belongsTo(ownership, organization.id) ? organization : null;
}

// The organizations an account works for: its main one first, then the further ones.
export const ownershipList = (ownership) => (ownership.organization ? [ownership.organization] : []).concat(ownership.also);

export function belongsTo(ownership, organization) {
  if (organization === null) return ownership.organization === null;
  return ownership.organization === organization || ownership.also.includes(organization);
}

const asList = (organizations) => (Array.isArray(organizations) ? organizations
  : organizations === null || organizations === undefined ? [] : [organizations]);

export function fitsOrganizations(snapshot, organizations, account) {
  if (list(snapshot && snapshot.organizations).length === 0) return true;
  const wanted = asList(organizations);
  const ownership = accountOwnership(snapshot, account);
  if (wanted.length === 0) return ownership.organization === null;
  return wanted.some((id) => belongsTo(ownership, id));
}

export function fitsOrSuggested(snapshot, organizations, account) {
  if (fitsOrganizations(snapshot, organizations, account)) return true;
  const byDomain = accountOwnership(snapshot, account).by === null ? organizationByDomain(snapshot, account) : null;
  return Boolean(byDomain) && asList(organizations).includes(byDomain.id);
}

export function fitsNone(snapshot, organizations, accounts) {
  const wanted = asList(organizations);
  return wanted.length > 0 && list(accounts).length > 0 && !list(accounts).some((account) => fitsOrganizations(snapshot, wanted, account));
}

export function organizationFilter(snapshot, account, filter) {
  if (filter === 'all') return true;
  const ownership = accountOwnership(snapshot, account);
  return belongsTo(ownership, filter === 'personal' ? null : filter);
}

export function seatEndedText(snapshot, account, signInRequired) {
  if (!list(signInRequired).includes(account.id)) return null;
  const ownership = accountOwnership(snapshot, account);
  const organization = list(snapshot.organizations).find((o) => o.id === ownership.organization);
  if (!organization) return null;
  return translate("{label}'s sign-in has ended. If {organization} removed your seat, ask its administrator; to keep using it, sign in again.",
    { label: account.label, organization: organization.name });
}
