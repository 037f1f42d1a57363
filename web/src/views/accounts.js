// The Accounts view: the active folder rules, the summary tiles, "Needs attention", "In use now"
// with the local proxy, the filters and one section per provider and group of this computer's
// accounts. Drawn from the page state on every draw; only `accountsView` survives between draws.

import { state, accountsView, guard, folds } from '../state.js';
import { commandBridge, demoMode } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import {
  MACHINE_SECTION_OPEN_MAX, accountSummary, activeRules, givenAccountFacts, attentionAccountIds, groupAccounts, groupName, highestUsed, machineLabel,
  machineOfAccount, matchesAccountFilter, organizationFilter, providerRank, splitByMachine, organizationGroupNote,
} from '../accounts.js';
import {
  actionLabel, attentionText, dispatchStopResult, attentionTitle, boardRefusedText, duplicateLine, refusesRunsText, unwrittenCapabilityText, watchdogText,
} from '../attention.js';
import { agoText, identityText, isCurrentAccount, providerName, shortDateTime, repeatingTimer } from '../helpers.js';
import { switchingBar } from './switching.js';
import { el, append, makeElement, makeButton, render, renderQuietly, focusKey, fold } from '../dom.js';
import { runChange, readAfterChange, applyAfterChange, navigate, openSettingsFold } from '../actions.js';
import { openRestartDialog } from './sessions.js';
import { launchedSessions } from './activity.js';
import { accountRow, countdownText, usageContext, moveToTokens } from './account-row.js';
import { emptyState } from './add-account.js';
import { kimiAnswer, kimiSection } from './kimi.js';
import { startSignIn } from './sign-in.js';
import { orgSeatLeads } from './org-setup.js';
import { groupHint } from './group-roots.js';
import { dismissTermsNotice, termsNoticeDismissed, termsNoticePlace, termsText } from '../updates.js';
import { browserStorage } from '../page-mode.js';

const now = () => Date.now() / 1000;
// Stands in for a name that is an element, so the text around it can be split off.
const NAME_MARK = '\u0000';
const list = (value) => (Array.isArray(value) ? value : []);

function summaryProviderName(provider) {
  if (provider === 'claude') return 'Claude Code';
  if (provider === 'codex') return 'Codex CLI';
  if (provider === 'kimi') return 'Kimi Code';
  if (provider === 'zai') return 'Z.ai';
  return provider;
}

function rulesStrip(snapshot) {
  const rules = activeRules(snapshot.rules, now());
  if (rules.length === 0) return null;
  const names = rules.map((rule) => {
    const folder = String(rule.path || '').split('/').filter(Boolean).pop() || String(rule.path || '');
    const account = list(snapshot.accounts).find((entry) => entry.id === rule.account_id);
    let text = folder + ' → ' + (account ? account.label : translate('missing account'));
    if (typeof rule.expires_at === 'number') text += ' ' + translate('until {date}', { date: shortDateTime(rule.expires_at) });
    return text;
  }).join('; ');
  const text = pluralText(rules.length, [
    '{n} folder rule is active: {names}. Automatic switching still moves off an exhausted account.',
    '{n} folder rules are active: {names}. Automatic switching still moves off an exhausted account.'], { names });
  return el('div', { className: 'status-item rules-strip', role: 'note', 'aria-label': translate('Active folder rules') },
    makeElement('span', '', text), ' ', makeButton(translate('Review rules'), () => {
      folds.set('folder-rules', true);
      navigate('projects', 'fold-folder-rules');
    }, 'text-button', 'review-rules'));
}

// The providers' terms, once per person: dismissed for this page even when the store refuses the mark.
const terms = { dismissed: termsNoticeDismissed(browserStorage()) };

function termsBanner() {
  if (termsNoticePlace('accounts', terms.dismissed) !== 'banner') return null;
  return el('div', { className: 'status-item terms-notice', role: 'note', 'aria-label': translate('Provider terms') },
    makeElement('span', '', termsText()), ' ', makeButton(translate('Dismiss'), () => {
      dismissTermsNotice(browserStorage());
      terms.dismissed = true;
      render();
      focusKey('page-title');
    }, 'text-button', 'dismiss-terms'));
}

function inUseIds(snapshot) {
  const ids = new Set(Object.values(snapshot.routes || {}));
  for (const account of list(snapshot.accounts)) if (isCurrentAccount(account, state.current)) ids.add(account.id);
  return [...ids];
}

// Each Kimi Code account: whether it is signed in without an error, and its windows.
function kimiStatuses() {
  const answer = kimiAnswer();
  return list(answer && answer.accounts).filter((entry) => entry && entry.account).map((entry) => ({
    signedIn: Boolean(entry.status && entry.status.signed_in && !entry.status.error),
    windows: list(entry.status && entry.status.windows),
  }));
}

function summaryTiles(snapshot, context) {
  const accounts = list(snapshot.accounts);
  const kimi = kimiStatuses();
  if (accounts.length === 0 && kimi.length === 0) return null;
  const machines = list(snapshot.machines);
  const nameOf = (account) => {
    const machine = machineOfAccount(snapshot, account);
    return machine ? machineLabel(machine, machines) : null;
  };
  const figures = accountSummary(accounts, kimi, inUseIds(snapshot), context, nameOf);
  const tiles = [
    [translate('Subscriptions'), figures.total, figures.providers.map((p) => summaryProviderName(p.provider) + ' ' + p.count).join(' · ')],
    [translate('Signed in'), figures.connected, translate('Signed in and turned on')],
    [translate('Working now'), figures.inUse, translate('Chosen for managed sessions or the ordinary CLI')],
    [translate('With room'), figures.withRoom, translate('Below every limit at the last check')],
    [translate('Used up'), figures.usedUp, translate('At a limit until it resets')],
    [translate('Token keys'), figures.tokenKeys, translate('Paid per token, not a subscription')],
  ];
  if (figures.machines.some((entry) => entry.name !== null)) {
    tiles.push([translate('Machines'), figures.machines.length,
      figures.machines.map((entry) => (entry.name === null ? translate('This computer') : entry.name) + ' ' + entry.count).join(' · ')]);
  }
  return el('section', { className: 'stat-tiles accounts-summary', 'aria-label': translate('Accounts summary') },
    tiles.map(([label, value, note]) => el('div', { className: 'stat-tile' },
      makeElement('div', 'stat-label', label), makeElement('div', 'stat-value', String(value)), makeElement('div', 'stat-note', note))));
}

// What an attention item's button does; null when it cannot act.
function attentionAction(item, account, index, snapshot) {
  const kind = item.action.window;
  const key = 'attention-' + (item.account_id || item.reason + '-' + index);
  let label = actionLabel(kind);
  let run = null;
  if (kind === 'sign_in' && (account || item.provider)) {
    run = () => startSignIn(account ? account.provider : item.provider, (account && account.label) || item.label || '',
      (account && account.pool) || item.pool || 'default');
  } else if (kind === 'open_sessions') {
    run = () => navigate('sessions');
  } else if (kind === 'answer_ceiling') {
    run = () => navigate('agents');
  } else if (kind === 'open_capacity') {
    run = () => openSettingsFold('session-limit');
  } else if (kind === 'open_machines') {
    run = () => navigate('projects', 'machines-heading');
  } else if (kind === 'restart_wave') {
    run = () => {
      navigate('sessions');
      openRestartDialog();
    };
  } else if (kind === 'check_usage' && account) {
    run = () => runChange(() => commandBridge.probe(account.id), 'Usage observation updated.', key, account.id);
  } else if (kind === 'move_tokens' && account) {
    run = () => moveToTokens(account, snapshot, key);
  } else if (kind === 'dispatch_stop' && item.launch_id) {
    run = () => runChange(() => commandBridge.dispatchStop(item.launch_id, item.action.if_gone ? true : null),
      (answer) => dispatchStopResult(answer && answer.state), key);
  } else if (kind === 'close_copy' && item.session_id) {
    const duplicate = duplicateLine(item);
    if (!duplicate.label) return null;
    label = duplicate.label;
    run = () => runChange(() => commandBridge.sessionCloseCopy(item.session_id, duplicate.pid),
      duplicate.pid !== null ? 'Closed the older copy. The other one keeps working.' : 'Closed the quiet copy. The other one keeps working.', key);
  } else if (kind === 'continue_session' && item.session_id) {
    run = () => runChange(() => commandBridge.sessionContinue(item.session_id),
      'Continued in a Terminal window as the same session, with its history.', key);
  }
  if (!run) return null;
  return makeButton(label, run, 'button row-button', key);
}

function reasonLine(item) {
  if (item.reason === 'session_duplicate') return duplicateLine(item).line;
  if (item.reason === 'dispatch_refused') return boardRefusedText(item);
  if (item.reason === 'watchdog') return watchdogText(item.code);
  if (item.reason === 'machine_refuses_runs') return refusesRunsText(item);
  if (item.reason === 'capability_unwritten') return unwrittenCapabilityText(item);
  return attentionText(item.reason);
}

function attentionSection(snapshot) {
  const items = list(state.attention && state.attention.items);
  if (items.length === 0) return null;
  const accounts = list(snapshot.accounts);
  const rows = items.map((item, index) => {
    const account = accounts.find((entry) => entry.id === item.account_id) || null;
    const title = item.label || (account && account.label) || attentionTitle(item.reason);
    const provider = item.provider || (account && account.provider);
    const pool = item.pool || (account && account.pool);
    const where = [provider ? providerName(provider) : null, pool ? groupName(pool, snapshot.projects) : null].filter(Boolean).join(' · ');
    return el('li', { className: 'attention-row' },
      el('div', { className: 'attention-copy' },
        el('div', { className: 'attention-title' }, el('strong', {}, title), where ? makeElement('span', 'attention-where', where) : null),
        makeElement('div', 'attention-reason', reasonLine(item))),
      attentionAction(item, account, index, snapshot));
  });
  return el('section', { className: 'attention-section', 'aria-labelledby': 'attention-heading' },
    el('h2', { id: 'attention-heading', tabindex: '-1', 'data-focus': 'attention-heading' },
      translate('Needs attention ({n})', { n: items.length })),
    el('ul', { className: 'attention-list' }, rows));
}

async function retryCurrent(provider) {
  state.currentFailed = false;
  render();
  const stamp = guard.stamp();
  const reads = await readAfterChange();
  if (guard.accepts(stamp)) applyAfterChange(reads);
  render();
  focusKey(reads.currentFailed ? 'retry-current-' + provider : 'current-heading');
}

function currentCard(provider, snapshot) {
  const entry = state.current && state.current[provider];
  const card = el('div', { className: 'current-card' });
  const copy = el('div', { className: 'current-copy' }, makeElement('div', 'current-provider', providerName(provider)));
  card.append(copy);
  if (entry && entry.status === 'available') {
    copy.append(el('div', { className: 'current-identity' }, el('strong', {}, identityText(entry.identity))));
    const saved = list(snapshot.accounts).filter((account) => account.provider === provider && isCurrentAccount(account, state.current));
    if (saved.length > 0) {
      const used = highestUsed(saved[0].usage);
      copy.append(makeElement('div', 'current-meta', translate('Saved as {labels}', { labels: saved.map((a) => a.label).join(', ') })
        + ' · ' + groupName(saved[0].pool, snapshot.projects) + ' · '
        + (used === null ? translate('Usage unknown') : translate('{percent}% used', { percent: Math.round(used) }))));
    } else {
      copy.append(makeElement('div', 'current-state', translate('Not saved in Lanternwick yet')));
      const identity = identityText(entry.identity);
      card.append(el('div', { className: 'current-action' }, makeButton(translate('Add to Lanternwick'), () => runChange(
        () => commandBridge.captureCurrent({ provider, pool: 'default' }),
        (answer) => {
          const text = translate('{identity} added to {provider} {where}. Lanternwick keeps its sign-in up to date.',
            { identity, provider: providerName(provider), where: translate('in the default group') });
          const note = organizationGroupNote(answer && answer.label, providerName(provider), answer && answer.organization_group);
          return note ? text + ' ' + note : text;
        }, 'capture-' + provider), orgSeatLeads() ? 'button row-button' : 'button primary row-button', 'capture-' + provider)));
    }
  } else {
    let line = translate('Reading…');
    let failed = false;
    if (entry && entry.status === 'missing') line = translate('Not signed in');
    else if ((entry && entry.status === 'unavailable') || (!entry && state.currentFailed)) { line = translate('Could not read the sign-in'); failed = true; }
    copy.append(el('div', { className: 'current-identity' }, el('strong', {}, line)));
    if (failed) {
      card.append(el('div', { className: 'current-action' },
        makeButton(translate('Retry'), () => retryCurrent(provider), 'button quiet row-button', 'retry-current-' + provider)));
    }
  }
  copy.append(makeElement('div', 'current-how', provider === 'claude'
    ? translate("To change it, press Switch on an account's row below.")
    : translate("Codex CLI keeps its own sign-in: Lanternwick does not switch it. Codex sessions in a group's folders use that group's accounts.")));
  return card;
}

function currentSection(snapshot) {
  let proxy;
  let dotClass = 'status-dot';
  if (demoMode) {
    proxy = translate('Demo · no live requests');
  } else if (state.runtimeFailed) {
    proxy = translate('Local proxy status unavailable');
    dotClass += ' unavailable';
  } else {
    const address = state.runtime && state.runtime.proxy_address;
    proxy = translate('Local proxy {address}', { address: address || translate('starting…') });
  }
  return el('section', { className: 'current-section', 'aria-label': translate('Accounts the CLIs use now') },
    el('div', { className: 'section-heading-row' },
      el('h2', { className: 'section-heading', tabindex: '-1', 'data-focus': 'current-heading' }, translate('In use now')),
      el('span', { className: 'proxy-status' }, el('span', { className: dotClass, 'aria-hidden': 'true' }), proxy)),
    el('div', { className: 'current-grid' }, currentCard('claude', snapshot), currentCard('codex', snapshot)));
}

function filters(snapshot) {
  const search = el('input', {
    className: 'filter-search', type: 'search', placeholder: translate('Find by name or e-mail'),
    'aria-label': translate('Find by name or e-mail'), 'data-focus': 'account-search', autocomplete: 'off', spellcheck: 'false',
  });
  search.value = accountsView.search;
  search.addEventListener('input', () => {
    const caret = search.selectionStart;
    accountsView.search = search.value;
    render();
    const next = document.querySelector('[data-focus="account-search"]');
    if (next) { next.focus(); next.setSelectionRange(caret, caret); }
  });
  const parts = [search];
  const organizations = list(snapshot.organizations);
  if (organizations.length > 0) {
    const accounts = list(snapshot.accounts);
    const count = (choice) => accounts.filter((account) => organizationFilter(snapshot, account, choice)).length;
    const select = el('select', { className: 'filter-select', 'aria-label': translate('Show accounts of'), 'data-focus': 'org-filter' });
    const options = [['all', translate('All')], ...organizations.map((o) => [o.id, o.name]), ['personal', translate('Personal')]];
    for (const [value, label] of options) {
      const option = el('option', { value }, label + ' · ' + count(value));
      if (value === accountsView.organization) option.selected = true;
      select.append(option);
    }
    select.addEventListener('change', () => {
      accountsView.organization = select.value;
      render();
      focusKey('org-filter');
    });
    parts.push(select);
  }
  const box = el('input', { type: 'checkbox', 'data-focus': 'attention-only' });
  box.checked = accountsView.attentionOnly;
  box.addEventListener('change', () => {
    accountsView.attentionOnly = box.checked;
    render();
    focusKey('attention-only');
  });
  parts.push(el('label', { className: 'filter-toggle' }, box, ' ', translate('Needs attention only')));
  return el('search', { className: 'account-filters', 'aria-label': translate('Filter accounts') }, parts);
}

function poolHeading(provider, pool, snapshot, level) {
  const project = list(snapshot.projects).find((entry) => entry.pool === pool);
  let title;
  if (project) {
    // The group's name is its hint: hovering or focusing it shows the group's repositories.
    const [before, after] = translate('Group · {name}', { name: NAME_MARK }).split(NAME_MARK);
    title = [before, groupHint(project, { id: `group-tip-${provider}-${pool}`, focus: `group-hint-${provider}-${pool}` }), after];
  } else if (pool === 'default') title = translate('Default group');
  else title = groupName(pool, snapshot.projects);
  const selectedId = (snapshot.routes || {})[provider + ':' + pool];
  const selected = list(snapshot.accounts).find((account) => account.id === selectedId);
  const note = selected
    ? translate(project ? 'Sessions in its folders use {label}' : 'Managed sessions use {label}', { label: selected.label })
    : translate('Nothing selected here yet');
  return el('div', { className: 'pool-heading' }, el(level, {}, title), makeElement('span', 'count', note));
}

function providerSection(entry, snapshot, level, onMachine = false) {
  const sub = level === 'h2' ? 'h3' : 'h4';
  const current = entry.pools.flatMap((pool) => pool.accounts).find((account) => isCurrentAccount(account, state.current));
  const heading = el('div', { className: 'group-heading' },
    el(level, {}, providerName(entry.provider)),
    makeElement('span', 'count', pluralText(entry.count, ['{n} account', '{n} accounts'])));
  if (current && !onMachine) {
    heading.append(makeElement('span', 'count', translate(entry.provider === 'claude' ? 'Ordinary Claude Code: {label}' : 'Ordinary Codex CLI: {label}', { label: current.label })));
  }
  const showPools = !onMachine && (entry.pools.length > 1 || list(snapshot.projects).length > 0
    || entry.pools.some((pool) => list(snapshot.projects).some((project) => project.pool === pool.pool)));
  const section = el('section', { className: 'account-group', 'aria-label': translate('{provider} accounts', { provider: providerName(entry.provider) }) }, heading);
  for (const pool of entry.pools) {
    if (showPools) section.append(poolHeading(entry.provider, pool.pool, snapshot, sub));
    section.append(el('div', { className: 'account-list', role: 'list' }, pool.accounts.map((account) => accountRow(account))));
  }
  return section;
}

export function renderAccountsView() {
  const snapshot = state.snapshot;
  const context = usageContext();
  const parts = [];
  const notices = [termsBanner(), rulesStrip(snapshot)].filter(Boolean);
  if (notices.length) parts.push(el('section', { className: 'status-stack', 'aria-label': translate('Notices') }, notices));
  parts.push(summaryTiles(snapshot, context), attentionSection(snapshot), currentSection(snapshot), switchingBar());
  const organizations = list(snapshot.organizations);
  if (organizations.length === 0 || (accountsView.organization !== 'personal'
    && !organizations.some((o) => o.id === accountsView.organization))) accountsView.organization = 'all';
  const accounts = list(snapshot.accounts);
  if (accounts.length === 0) {
    parts.push(emptyState(), kimiSection());
    return parts;
  }

  parts.push(filters(snapshot));
  parts.push(el('p', { className: 'account-sort-note' },
    translate('Within each group: remaining quota first, then shortest wait. Unknown usage follows.'), ' ',
    makeButton(translate(accountsView.paused ? 'Resume countdown' : 'Pause countdown'), toggleCountdowns, 'text-button', 'countdown-toggle')));
  parts.push(makeElement('p', 'surface-note', translate('Switch changes the account of the ordinary Claude Code on this computer. Select chooses the account for managed sessions launched from Lanternwick; a response already in progress keeps its account.')));

  const organization = accountsView.organization;
  const attention = accountsView.attentionOnly
    ? attentionAccountIds(state.attention, state.monitor && state.monitor.sign_in_required) : null;
  const listed = accounts.filter((account) => organizationFilter(snapshot, account, organization)
    && matchesAccountFilter(account, { query: accountsView.search, attention }));
  if (listed.length === 0) {
    parts.push(makeElement('p', 'surface-note', translate('No account matches these filters.')), kimiSection());
    return parts;
  }
  const split = splitByMachine(listed, snapshot, context);
  const hereCount = split.here.reduce((sum, entry) => sum + entry.count, 0);
  const sections = (level) => [...split.here, { provider: 'kimi' }].sort((a, b) => providerRank(a.provider) - providerRank(b.provider))
    .map((entry) => (entry.provider === 'kimi' ? kimiSection(level) : providerSection(entry, snapshot, level)));
  if (split.machines.length > 0 && hereCount > 0) {
    parts.push(fold({
      key: 'here', title: translate('This computer'), stateText: pluralText(hereCount, ['{n} account', '{n} accounts']),
      body: () => sections('h3'), open: true, className: 'machine-section',
    }));
  } else {
    parts.push(sections('h2'));
  }
  for (const machine of split.machines) {
    parts.push(fold({
      key: machine.pool, title: machine.name, stateText: pluralText(machine.count, ['{n} account', '{n} accounts']),
      open: machine.count <= MACHINE_SECTION_OPEN_MAX, className: 'machine-section',
      body: () => [...machine.groups].sort((a, b) => providerRank(a.provider) - providerRank(b.provider))
        .map((entry) => providerSection(entry, snapshot, 'h3', true)),
    }));
  }
  if (split.given.length > 0) parts.push(givenToAgentsSection(split.given, snapshot));
  return parts;
}

// ---- accounts given to agents

// Not read, being read, 'missing' (the native side gave nothing) or a map by account id.
let given = { state: 'unread', entries: null };

export function resetGivenAccounts() {
  given = { state: 'unread', entries: null };
}

async function readGivenAccounts() {
  given = { state: 'reading', entries: null };
  try {
    const answer = await commandBridge.givenAccounts();
    given = answer === null ? { state: 'missing', entries: null }
      : { state: 'read', entries: new Map(answer.map((entry) => [entry.account_id, entry])) };
  } catch {
    given = { state: 'missing', entries: null };
  }
  renderQuietly();
}

function givenFactsLine(account, snapshot) {
  const entry = given.entries ? given.entries.get(account.id) : null;
  const machine = machineOfAccount(snapshot, account);
  const machineName = machine ? machineLabel(machine, snapshot.machines)
    : (entry && entry.machine) || (snapshot.locations || {})[account.id] || null;
  const here = launchedSessions().filter((session) => session && session.account_id === account.id && typeof session.launched_at === 'number');
  const newestHere = here.reduce((newest, session) => (!newest || session.launched_at > newest.launched_at ? session : newest), null);
  const native = entry && entry.last_launch;
  // The native side's last launch, unless this computer launched the account since.
  const last = native && !(newestHere && native.at < newestHere.launched_at) ? native
    : newestHere && { pool: newestHere.pool, folder: newestHere.working_directory };
  const launch = last ? {
    group: last.pool ? groupName(last.pool, snapshot.projects) : translate('No group recorded'),
    folder: last.folder ? String(last.folder).split('/').filter(Boolean).pop() || last.folder : translate('No folder recorded'),
  } : null;
  const times = list(snapshot.events).filter((event) => event && event.account_id === account.id && typeof event.at === 'number').map((event) => event.at);
  times.push(...here.map((session) => session.launched_at));
  if (entry && entry.last_activity !== null) times.push(entry.last_activity);
  if (native) times.push(native.at);
  const activity = times.length ? agoText(Math.max(...times), now()) : null;
  const agent = (snapshot.assigned_to || {})[account.id] || (entry && entry.agent) || '';
  const facts = givenAccountFacts({ machine: machineName, launch, activity });
  return el('div', { className: 'row-facts given-facts' }, el('strong', {}, agent), facts.map((fact) => ' · ' + fact).join(''));
}

function givenToAgentsSection(accounts, snapshot) {
  if (given.state === 'unread') readGivenAccounts();
  return el('section', { className: 'account-group', 'aria-labelledby': 'given-heading' },
    el('div', { className: 'group-heading' },
      el('h2', { id: 'given-heading' }, translate('Given to agents')),
      makeElement('span', 'count', pluralText(accounts.length, ['{n} account', '{n} accounts']))),
    makeElement('p', 'surface-note', translate('Lanternwick checks their usage but never selects them or switches to them by itself.')),
    el('div', { className: 'account-list', role: 'list' }, accounts.flatMap((account) => [accountRow(account), givenFactsLine(account, snapshot)])));
}

// ---- countdowns

const countdownTimer = repeatingTimer(() => refreshCountdowns(), 60000);

function countdownsShown() {
  return document.querySelector('[data-countdown]') !== null;
}

export function syncCountdowns() {
  countdownTimer.sync(state.view === 'accounts' && !accountsView.paused && document.visibilityState !== 'hidden' && countdownsShown());
}

export function refreshCountdowns() {
  if (accountsView.paused) return;
  const at = now();
  for (const element of document.querySelectorAll('[data-countdown]')) {
    element.textContent = countdownText(Number(element.dataset.target), element.dataset.countdown, at);
  }
}

function toggleCountdowns() {
  if (accountsView.paused) {
    accountsView.paused = false;
    accountsView.frozen.clear();
  } else {
    accountsView.paused = true;
    for (const element of document.querySelectorAll('[data-countdown]')) {
      accountsView.frozen.set(element.dataset.target + '|' + element.dataset.countdown, element.textContent);
    }
  }
  render();
  focusKey('countdown-toggle');
}
