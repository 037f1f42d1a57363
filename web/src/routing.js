// Wording of how work is routed: launch modes, whether a Claude API key may be launched, where an
// account can move, fallback chains and their steps, key labels, timed folder rules, and the folder
// and repository lists of groups. Pure functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';
import { displayGroupName, groupPhrase } from './accounts.js';

const list = (value) => (Array.isArray(value) ? value : []);

// ---- launch

export function launchModeText(session, projects) {
  const mode = session.mode === 'managed'
    ? translate('Managed · follows the selection {where}', { where: groupPhrase(session.pool, projects) })
    : translate('Isolated');
  return session.in_place ? translate('{mode} · in an embedded terminal', { mode }) : translate('{mode} · in Terminal', { mode });
}

export function launchModes(selected, proxyKnown) {
  const managed = Boolean(selected && proxyKnown);
  return { managed, isolatedByDefault: !managed };
}

export function isOutsideTokens(account, tokensPool) {
  return account.provider === 'claude' && account.kind === 'api_key' && account.pool !== tokensPool;
}

export function claudeKeyLaunch(account, tokensPool, selected, proxyKnown) {
  if (account.provider !== 'claude' || account.kind !== 'api_key') return null;
  if (isOutsideTokens(account, tokensPool)) return 'outside';
  if (!proxyKnown) return 'down';
  return selected ? 'managed' : 'select';
}

export const TOKENS_PLACEHOLDER = ':tokens';
export const movePool = (value) => (value === TOKENS_PLACEHOLDER ? 'tokens' : value);

// The groups an account can move to, each marked current, refused, keys-only or blocked.
export function moveTargets(currentPool, projects, inCli, allowed, isClaudeKey) {
  const groups = list(projects).slice().sort((a, b) => displayGroupName(a).localeCompare(displayGroupName(b)));
  const tokens = groups.find((project) => project.tokens);
  const targets = [{ pool: 'default', name: null }, ...groups.map((project) => ({ pool: project.pool, name: displayGroupName(project) }))];
  if (isClaudeKey && !tokens) targets.push({ pool: TOKENS_PLACEHOLDER, name: translate('Pay-per-token keys') });
  const tokensPool = tokens ? tokens.pool : isClaudeKey ? TOKENS_PLACEHOLDER : null;
  const allowedSet = new Set(list(allowed));
  return targets.map((target) => {
    const current = target.pool === currentPool;
    const refused = target.pool !== 'default' && target.pool !== TOKENS_PLACEHOLDER && !current && !allowedSet.has(target.pool);
    const keys = !current && ((tokensPool !== null && currentPool === tokensPool)
      || (isClaudeKey ? target.pool !== tokensPool : target.pool === tokensPool));
    const blocked = refused || keys || (inCli && target.pool !== 'default' && !current);
    return { ...target, current, refused, keys, blocked };
  });
}

// ---- chains

const SKIP_REASONS = {
  agent_disabled: 'disabled under Installed',
  sign_in_required: 'needs a sign-in',
  agent_settings_unreadable: 'agent settings could not be read',
  agent_not_automatic_yet: 'not automatic yet',
  key_pinned: 'not automatic yet',
  ceiling_reached: "today's ceiling reached",
  key_exhausted: 'less than $0.50 left on the key',
  spend_unknown: 'spend could not be read',
  ceilings_unreadable: 'spending ceilings could not be read',
  not_installed: 'not installed',
  quota_unknown: 'remaining quota not seen yet',
  permission_mode: 'asks for less approval than the agent before it',
};

export function stepSkipReasonText(reason, agent) {
  if (reason === 'no_usable_account') {
    return agent === 'hermes' || agent === 'opencode' ? translate('no OpenRouter key ready') : translate('no account with room');
  }
  return SKIP_REASONS[reason] ? translate(SKIP_REASONS[reason]) : null;
}

export function readinessText(readiness, groupName) {
  if (readiness.state === 'ready') {
    let where = null;
    if (readiness.key_scope === 'group') where = groupName ? translate('the key of {group}', { group: groupName }) : translate("the group's key");
    else if (readiness.key_scope === 'machine') where = translate("this computer's key");
    else if (readiness.account_label) where = readiness.account_label;
    let line = where ? translate('Ready: {where}', { where }) : translate('Ready');
    if (readiness.paid) line += '. ' + translate('Spend not read yet.');
    if (readiness.containment === 'none') line += (line.endsWith('.') ? '' : '.') + ' ' + translate('Takes no Claude Code or Codex task.');
    return line;
  }
  if (readiness.state === 'not_installed') return translate('Not installed');
  if (readiness.state === 'not_automatic') {
    return readiness.key ? translate('Pinned to key {name}: not automatic yet (waits for project grants)', { name: readiness.key })
      : translate('Not automatic yet');
  }
  const reason = stepSkipReasonText(readiness.reason, readiness.agent);
  return reason ? translate('Skipped: {reason}', { reason }) : translate('Skipped ({code})', { code: readiness.reason || '?' });
}

const OUTCOMES = {
  offered: 'handed over',
  launch_failed: 'the launch failed after the offer',
  every_step_refused: 'every step was refused',
  no_usable_executor: 'no agent could take it',
};

export function handoverOutcomeText(outcome) {
  if (OUTCOMES[outcome]) return translate(OUTCOMES[outcome]);
  return stepSkipReasonText(outcome, null) || outcome;
}

export function skippedList(skipped, agentName) {
  return list(skipped).map((step) => agentName(step.agent) + ': ' + (stepSkipReasonText(step.reason, step.agent) || step.reason));
}

export function chainText(executors, agentName, accountLabel) {
  const steps = list(executors);
  if (steps.length === 0) return translate('Not set');
  return steps.map((step) => {
    if (step.key) return translate('{agent} (key {key})', { agent: agentName(step.agent), key: step.key });
    if (step.account_id) return agentName(step.agent) + ' (' + (accountLabel(step.account_id) || step.account_id) + ')';
    return agentName(step.agent);
  }).join(' → ');
}

export function scopeKey(scope) {
  if (scope.kind === 'project') return 'project:' + scope.pool;
  if (scope.kind === 'workflow') return 'workflow:' + scope.id;
  return 'machine';
}

export function moveStep(steps, index, offset) {
  const target = index + offset;
  if (index < 0 || index >= steps.length || target < 0 || target >= steps.length) return steps.slice();
  const copy = steps.slice();
  [copy[index], copy[target]] = [copy[target], copy[index]];
  return copy;
}

const PIN_PROVIDERS = { 'claude-code': 'claude', codex: 'codex' };

export function pinChoices(agent, accounts, kimiAccounts) {
  if (agent === 'kimi-code') return list(kimiAccounts).map((account) => ({ id: account.id, label: account.label }));
  const provider = PIN_PROVIDERS[agent];
  if (!provider) return [];
  return list(accounts).filter((account) => account.provider === provider && account.enabled !== false)
    .map((account) => ({ id: account.id, label: account.label }));
}

export function groupSummaryLine(summary) {
  const parts = [
    pluralText(summary.accounts, ['{n} account', '{n} accounts']),
    pluralText(summary.withRoom, ['{n} with room', '{n} with room']),
    pluralText(summary.repositories, ['{n} repository', '{n} repositories']),
  ];
  if (summary.chain) parts.push(translate('chain: {chain}', { chain: summary.chain }));
  return parts.join(' · ');
}

export const shortTaskId = (id) => String(id).slice(0, 11);

// ---- keys and folder rules

export function keyLabel(secret) {
  if (typeof secret !== 'string' || !secret.startsWith('sk-')) return null;
  const tail = /[A-Za-z0-9]{3,}$/.exec(secret);
  if (!tail) return null;
  return '…' + tail[0].slice(-4);
}

export function ruleExpiry(choice, now) {
  return Number.isInteger(choice) && choice >= 1 && choice <= 720 ? now + choice * 3600 : null;
}

export const KEEP_FOR_CHOICES = [[1, 'For 1 hour'], [8, 'For 8 hours'], [24, 'For 24 hours'], [168, 'For 7 days'], [null, 'Until I pause it']];

export function lastPathPart(path) {
  const parts = String(path).split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}

export const baseName = lastPathPart;

// ---- folders and repositories

function derivedOf(roots, folder) {
  const entry = roots && roots[folder];
  return entry ? list(entry.derived) : [];
}

export function folderRows(folders, roots, withDerived) {
  const listed = list(folders);
  const derivedFolders = new Set();
  for (const folder of listed) for (const derived of derivedOf(roots, folder)) derivedFolders.add(derived.folder);
  const rows = [];
  const seen = new Set();
  for (const folder of listed) {
    if (derivedFolders.has(folder) && listed.some((other) => other !== folder && derivedOf(roots, other).some((d) => d.folder === folder))) continue;
    if (seen.has(folder)) continue;
    seen.add(folder);
    const derived = derivedOf(roots, folder).filter((entry) => listed.includes(entry.folder));
    rows.push({ folder, depth: 0, kind: null, branch: roots && roots[folder] ? roots[folder].branch || null : null, derived: derived.length });
    if (!withDerived) continue;
    for (const entry of derived) {
      if (seen.has(entry.folder)) continue;
      seen.add(entry.folder);
      rows.push({ folder: entry.folder, depth: 1, kind: entry.kind || null, branch: entry.branch || null, derived: 0 });
    }
  }
  return rows;
}

const inside = (folder, parent) => folder.startsWith(parent + '/') || folder.startsWith(parent + '\\');

export function repositories(folders, roots) {
  const result = [];
  // The repository the row before went to: a derived row follows its base there, also when the
  // base joined an earlier repository.
  let previous = null;
  for (const row of folderRows(folders, roots, true)) {
    const root = (roots && roots[row.folder]) || {};
    const key = root.remote || row.folder;
    if (row.depth === 1 && previous) { previous.rows.push(row); continue; }
    const parent = result.find((repository) => repository.rows.some((r) => r.depth === 0 && inside(row.folder, r.folder)));
    if (parent) { parent.rows.push({ ...row, depth: 1 }); previous = parent; continue; }
    const same = result.find((repository) => repository.key === key);
    if (same) { same.rows.push(row); previous = same; continue; }
    previous = { key, name: root.name || baseName(row.folder), rows: [row] };
    result.push(previous);
  }
  const counts = new Map();
  for (const repository of result) counts.set(repository.name, (counts.get(repository.name) || 0) + 1);
  for (const repository of result) {
    if (counts.get(repository.name) > 1) {
      const parts = String(repository.key).split(/[\\/]/).filter(Boolean);
      repository.name = repository.name + ' (' + (parts.length > 1 ? parts[parts.length - 2] : '') + ')';
    }
  }
  return result;
}

export const repositoryNames = (folders, roots) => repositories(folders, roots).map((r) => r.name).sort();

export function withoutFolder(folders, roots, folder) {
  const drop = new Set([folder, ...derivedOf(roots, folder).map((entry) => entry.folder)]);
  return list(folders).filter((item) => !drop.has(item));
}

export function repositoryFolders(map) {
  const repos = list(map && map.repositories).filter((repository) => !repository.module_of);
  return [...new Set(repos.map((repository) => repository.folder))].sort();
}

export function addUnique(items, additions) {
  const result = list(items).slice();
  for (const item of list(additions)) if (item && !result.includes(item)) result.push(item);
  return result;
}

export function replaceItem(items, from, to) {
  const result = list(items).slice();
  const at = result.indexOf(from);
  if (!to || at === -1) return result;
  if (result.includes(to)) { result.splice(at, 1); return result; }
  result[at] = to;
  return result;
}

export function readMapFolders(storage) {
  try {
    const parsed = JSON.parse(storage.getItem('lanternwick.map-folders'));
    return list(parsed).filter((item) => typeof item === 'string' && item.trim() !== '').slice(0, 16);
  } catch {
    return [];
  }
}

export function readLastFolder(storage) {
  try {
    const value = storage ? storage.getItem('lanternwick.last-folder') : null;
    return typeof value === 'string' ? value.trim() : '';
  } catch {
    return '';
  }
}

export function diskMapRows(map, filter) {
  return list(map && map.repositories)
    .filter((repository) => filter !== 'unassigned' || !repository.pool)
    .map((repository) => {
      let action = null;
      if (!repository.module_of) {
        if (!repository.pool) action = 'assign';
        else if (repository.place === 'folder') action = 'move';
      }
      return { ...repository, name: baseName(repository.folder), action };
    });
}
