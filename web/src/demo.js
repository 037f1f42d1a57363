// The browser demo: an adapter with every method of the command bridge, answered from a synthetic
// store held in memory, so the views can be shown and used in an ordinary browser with no accounts,
// vault, proxy or terminal. Switches in the page's address pick prepared situations. The store is
// built fresh when the adapter is made and is lost on reload; answers are deep copies.

import { makeCommandBridge } from './bridge.js';
import { agentCatalogue, RECOMMENDED_MODELS } from './agents.js';
import { EVENT_CATEGORIES, eventCategories } from './events.js';
import { servesPool } from './accounts.js';
import { genericFailureTexts } from './wording.js';
import { DAY, FIXTURE, HOUR, NO_TERMINAL, ORG, PRESET, buildStore, ceiling, fail, groupIdFor, handover, readSwitches } from './demo-store.js';
import { demoKeyCommands } from './demo-keys.js';
import { demoStatistics } from './demo-statistics.js';
import { assignOrganization, outsideWarnings, placeInGroupOrganization, savedGroupOrganizations, setGroupOrganizations } from './demo-organizations.js';

export { groupIdFor };

const WAIT_MS = 220;
const MAX_EVENTS = 100;
const OUTSIDE_SHELL = 'This account is signed in to the ordinary Claude Code or Codex, which every folder uses. Switch the CLI to another account first, then add this one to the project.';
// Reads and the quick status calls answer at once; everything else waits a moment, as a real change does.
const AT_ONCE = new Set(['current_accounts', 'sessions', 'attention', 'monitor_status', 'runtime_status', 'pending_logins',
  'login_status', 'session_tree', 'capacity', 'agent_setup', 'openrouter_keys', 'hermes_model', 'agents_overview',
  'kimi_accounts', 'kimi_login_status', 'login_item', 'shell_hook_notice', 'update_status', 'analytics_status']);
// The agents that can take work over from another, in their order.
const TAKES_WORK = ['claude-code', 'codex', 'kimi-code', 'hermes', 'opencode'];
const INSTALLED = ['claude-code', 'codex', 'opencode', 'hermes', 'kimi-code', 'gemini-cli', 'goose', 'kilo'];
// The giver's public key a hand-over record names: 61 characters of base64.
const HANDOVER_KEY = 'ZGVtby1oYW5kb3Zlci1wdWJsaWMta2V5LW9mLWEtc3ludGhldGljLWdpdmVyL';
const NO_TIMERS = { setTimeout: () => 0, clearTimeout: () => {} };

const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
const list = (value) => (Array.isArray(value) ? value : []);

// Folders are absolute: a slash, a drive letter with a colon and a slash, or a network share.
export function acceptedFolder(folder) {
  if (typeof folder !== 'string' || folder === '' || /[\u0000-\u001f\u007f]/.test(folder)) return false;
  return folder.startsWith('/') || /^[A-Za-z]:[\\/]/.test(folder) || /^\\\\[^\\]+\\[^\\]+/.test(folder);
}

const isWorktree = (folder) => folder.includes('-wt-') || folder.includes('/.worktrees/');
const insideOrAround = (a, b) => a === b || a.startsWith(b.replace(/\/+$/, '') + '/') || b.startsWith(a.replace(/\/+$/, '') + '/');

// ---- the adapter

export function createDemoAdapter(options = {}) {
  const clock = options.now || (() => Date.now());
  const wait = options.delay === undefined ? WAIT_MS : options.delay;
  const timers = options.timers || globalThis;
  const on = readSwitches(options.query !== undefined ? options.query : globalThis.location ? globalThis.location.search : '');
  const t0 = Math.floor(clock() / 1000);
  const now = () => Math.floor(clock() / 1000);
  const store = buildStore(on, t0);
  const snapshot = store.snapshot;
  const commands = demoCommands(store, snapshot, on, now);

  const invoke = (command, args) => {
    const handler = commands[command];
    const run = () => {
      if (!handler) fail(`command ${command} not found`);
      return copy(handler(args || {}));
    };
    if (AT_ONCE.has(command) || (command === 'openrouter_status' && !args.pool) || wait <= 0) {
      return new Promise((resolve) => resolve(run()));
    }
    return new Promise((resolve, reject) => {
      timers.setTimeout(() => {
        try { resolve(run()); } catch (failure) { reject(failure); }
      }, wait);
    });
  };
  return makeCommandBridge(invoke, NO_TIMERS);
}

function demoCommands(store, snapshot, on, now) {
  const accounts = () => snapshot.accounts;
  const find = (id) => accounts().find((account) => account.id === id) || fail('Account not found.');
  const group = (pool) => snapshot.projects.find((project) => project.pool === pool) || null;
  const tokensGroup = () => snapshot.projects.find((project) => project.tokens) || null;
  const isGroup = (pool) => group(pool) !== null;
  const record = (action, accountId, detail) => {
    snapshot.events.push({ at: now(), action, account_id: accountId || null, detail });
    if (snapshot.events.length > MAX_EVENTS) snapshot.events.splice(0, snapshot.events.length - MAX_EVENTS);
  };
  const clearRoutes = (id) => {
    for (const [key, value] of Object.entries(snapshot.routes)) if (value === id) delete snapshot.routes[key];
  };
  const isCliAccount = (account) => {
    const entry = store.current[account.provider];
    if (!entry || entry.status !== 'available') return false;
    if (entry.account_id === account.id) return true;
    const external = account.external_identity;
    return Boolean(external && entry.identity && external.account_id === entry.identity.account_id);
  };
  const given = (id) => Object.prototype.hasOwnProperty.call(snapshot.assigned_to, id);
  const sortGroups = () => snapshot.projects.sort((a, b) => a.name.localeCompare(b.name));
  const needsOwnKey = (scope) => scope.kind === 'project' && !(group(scope.pool) && group(scope.pool).tokens) && !store.groupKeys.has(scope.pool);
  const sameScope = (a, b) => a.kind === b.kind && (a.pool || null) === (b.pool || null) && (a.id || null) === (b.id || null);
  const spentToday = () => (on.tokens === 'reached' ? 5.04 : 0.62);

  function refuseUnusable(account, force) {
    if (account.enabled === false) fail('This account is disabled. Enable it before continuing.');
    if (given(account.id) && !force) fail('This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway.');
  }

  function attentionItems() {
    const items = [];
    if (store.duplicateOpen) {
      items.push({ reason: 'session_duplicate', session_id: 's-demo-dup', since: now() - 20 * 60,
        close: { pid: 4188, why: 'quiet', command_age: null }, action: { tool: 'session_close_copy', window: 'close_copy' } });
    }
    for (const id of store.signInRequired) {
      const account = accounts().find((entry) => entry.id === id);
      if (account) items.push({ reason: 'sign_in', account_id: id, provider: account.provider, pool: account.pool, action: { tool: 'begin_login', window: 'sign_in' } });
    }
    if (!store.probed.has('demo-claude-north') && accounts().some((account) => account.id === 'demo-claude-north')) {
      items.push({ reason: 'usage_failing', account_id: 'demo-claude-north', since: now() - 2 * HOUR, action: { tool: 'probe_usage', window: 'check_usage' } });
    }
    if (store.boardWaiting) {
      items.push({ reason: 'dispatch_refused', since: store.boardWaiting.since, count: store.boardWaiting.count, cap: store.capacity.cap,
        used: 2, board_share: store.capacity.board, board_used: 0, action: { tool: 'capacity', window: 'open_capacity' } });
    }
    for (const question of store.questions) {
      items.push({ reason: 'ceiling_question', detail: question.id, since: question.reached_at, pool: question.scope.pool || null,
        action: { tool: 'answer_ceiling', window: 'answer_ceiling' } });
    }
    return items;
  }

  function usableFor(provider, pinned) {
    const candidates = accounts().filter((account) => account.provider === provider && account.enabled !== false
      && (!pinned || account.id === pinned));
    const used = (account) => (account.usage && typeof account.usage.used_percent === 'number' ? account.usage.used_percent : Infinity);
    return candidates.sort((a, b) => used(a) - used(b))[0] || null;
  }

  function readiness(scope, executors) {
    return executors.map((step) => {
      const base = { agent: step.agent, containment: step.agent === 'claude-code' || step.agent === 'codex' ? 'asks' : 'none' };
      if (step.key) return { ...base, state: 'not_automatic', reason: 'key_pinned', key: step.key };
      if (!TAKES_WORK.includes(step.agent)) return { ...base, state: 'not_automatic', reason: 'agent_not_automatic_yet' };
      if (store.agents.disabled.has(step.agent)) return { ...base, state: 'skipped', reason: 'agent_disabled' };
      if (!INSTALLED.includes(step.agent)) return { ...base, state: 'not_installed' };
      if (step.agent === 'hermes' || step.agent === 'opencode') {
        const own = scope.kind === 'project' && store.groupKeys.has(scope.pool);
        if (own || store.openrouter) return { ...base, state: 'ready', paid: true, key_scope: own ? 'group' : 'machine' };
        return { ...base, state: 'skipped', reason: 'no_usable_account' };
      }
      if (step.agent === 'kimi-code') {
        return store.kimi.length ? { ...base, state: 'ready', account_label: store.kimi[0].label } : { ...base, state: 'skipped', reason: 'no_usable_account' };
      }
      const account = usableFor(step.agent === 'codex' ? 'codex' : 'claude', step.account_id);
      return account ? { ...base, state: 'ready', account_label: account.label, paid: account.kind === 'api_key' }
        : { ...base, state: 'skipped', reason: 'no_usable_account' };
    });
  }

  function ceilingsAnswer() {
    if (on.ceilings === 'failed') {
      fail('Spending ceilings (spend.json) could not be read, so no paid agent is handed work until they are. Delete spend.json, then restore a backup to get the ceilings back, or leave it deleted to start over with no ceilings.');
    }
    const ceilings = store.ceilings.filter((entry) => entry.scope.kind !== 'project' || isGroup(entry.scope.pool)).map((entry) => {
      // The store keeps cents; the answer gives the amount doubled from in dollars, as the native side does.
      const out = { ...entry, usd: entry.cents / 100, doubled_from: entry.doubled_from === null ? null : entry.doubled_from / 100,
        active: !needsOwnKey(entry.scope) };
      if (!out.active) out.inactive_reason = 'no_own_key';
      const own = group(entry.scope.pool);
      if (own && own.tokens) Object.assign(out, { tokens: true, spent_today_usd: spentToday(), reached: spentToday() >= entry.cents / 100 });
      return out;
    });
    const questions = store.questions.map((question) => ({ ...question, usd: question.cents / 100,
      double_usd: question.cents * 2 > 100000 ? null : question.cents / 50 }));
    return { ceilings, questions, last_handover: store.lastHandover, limits: { min_usd: 0.01, max_usd: 1000, min_remaining_usd: 0.5 } };
  }

  function capacityAnswer() {
    const cap = store.capacity.cap;
    const share = cap === null ? null : store.capacity.board !== null ? store.capacity.board : Math.max(1, Math.ceil(cap / 4));
    return { cap, used: 2, total: 5, quiet: 1, quiet_after_minutes: 30, limit_stopped: 1, waiting: 1, board_used: 1,
      board_share: share, board_share_set: store.capacity.board !== null };
  }

  function saveProject(args) {
    const name = String(args.name || '').trim();
    if (name === '') fail('Name the project.');
    const folders = [...new Set(list(args.folders).map((folder) => String(folder).trim()).filter(Boolean))];
    if (folders.length === 0) fail('Add at least one project folder.');
    if (!folders.every((folder) => folder.startsWith('/'))) fail('Choose absolute project folders.');
    const existing = args.pool === null ? null : group(args.pool) || fail('Project not found.');
    const chosen = list(args.accountIds).map(find);
    for (const account of chosen) {
      if (account.pool !== (existing && existing.pool) && isCliAccount(account)) fail(OUTSIDE_SHELL);
    }
    for (const other of snapshot.projects) {
      if (existing && other.pool === existing.pool) continue;
      if (folders.some((folder) => other.folders.some((theirs) => insideOrAround(folder, theirs)))) {
        fail('A folder sits inside a folder of another group. Add the repository itself to that group instead.');
      }
    }
    const organizations = savedGroupOrganizations(snapshot, args, existing);
    const pool = existing ? existing.pool
      : groupIdFor(name, new Set([...snapshot.projects.map((project) => project.pool),
        ...accounts().filter((account) => !chosen.includes(account)).map((account) => account.pool)]));
    const project = existing || { pool, name, folders: [] };
    project.name = name;
    project.folders = folders;
    setGroupOrganizations(project, organizations);
    if (!existing) snapshot.projects.push(project);
    const shared = [];
    for (const account of chosen) {
      if (account.pool === pool) continue;
      if (isGroup(account.pool)) { shared.push(account.id); continue; }
      clearRoutes(account.id);
      account.pool = pool;
    }
    for (const account of accounts()) {
      if (account.pool === pool && !chosen.includes(account) && !project.tokens) {
        clearRoutes(account.id);
        account.pool = 'default';
      }
    }
    if (shared.length) project.shared_accounts = shared; else delete project.shared_accounts;
    for (const account of chosen) placeInGroupOrganization(snapshot, project, account);
    for (const policy of snapshot.policies) if (policy.pool === pool && policy.target === 'claude_cli') policy.enabled = false;
    sortGroups();
    record('project', null, existing ? 'updated' : 'created');
    return { pool };
  }

  function moveAccount(id, pool) {
    const account = find(id);
    if (account.pool === pool) return { moved: false };
    if (pool !== 'default' && !isGroup(pool)) fail('No project uses that pool. Choose a project, or Default.');
    if (pool !== 'default' && isCliAccount(account)) fail(OUTSIDE_SHELL);
    const email = account.external_identity && account.external_identity.email;
    if (email && accounts().some((other) => other !== account && other.pool === pool && other.provider === account.provider
      && other.external_identity && other.external_identity.email === email)) {
      fail('This account is already saved in that pool. Remove the other copy first.');
    }
    delete snapshot.routes[account.provider + ':' + account.pool];
    account.pool = pool;
    record('project', id, 'updated');
    return { moved: true, warnings: outsideWarnings(snapshot, account) };
  }

  function eventsAnswer(args) {
    // An older native side lacks the command; the bridge reads that as no answer.
    if (on.events === 'missing') fail('command events not found');
    const kind = EVENT_CATEGORIES.includes(args.kind) || args.kind === 'other' ? args.kind : null;
    const limit = typeof args.limit === 'number' && args.limit > 0 ? args.limit : 200;
    const all = (store.longEvents || snapshot.events).slice().reverse().filter((event) =>
      (!args.account_id || event.account_id === args.account_id)
      && (typeof args.before !== 'number' || event.at < args.before)
      && (kind === null || eventCategories(event).includes(kind)));
    const page = all.slice(0, limit);
    return { events: page, next_before: all.length > limit ? page[page.length - 1].at : null, kinds: [...EVENT_CATEGORIES, 'other'] };
  }


  function chainsAnswer() {
    store.chainReads += 1;
    if (on.chains === 'failed' || (on.chains === 'stale' && store.chainReads > 1)) fail(genericFailureTexts.read);
    const chains = on.chains === 'none' ? [] : store.chains;
    const readinessByScope = {};
    for (const chain of chains) {
      const key = chain.scope.kind === 'project' ? 'project:' + chain.scope.pool : chain.scope.kind === 'workflow' ? 'workflow:' + chain.scope.id : 'machine';
      readinessByScope[key] = readiness(chain.scope, chain.executors);
    }
    if (on.chains === 'reasons') {
      readinessByScope.machine = [
        { agent: 'claude-code', state: 'ready', account_label: 'Studio', containment: 'asks' },
        { agent: 'codex', state: 'skipped', reason: 'no_usable_account', containment: 'asks' },
        { agent: 'hermes', state: 'skipped', reason: 'agent_disabled', containment: 'none' },
        { agent: 'goose', state: 'not_automatic', reason: 'agent_not_automatic_yet', containment: 'none' },
        { agent: 'aider', state: 'not_installed', containment: 'none' },
      ];
    }
    return { chains, readiness: readinessByScope, last_handover: on.chains === 'none' ? null : store.lastHandover,
      ceilings_unreadable: on.ceilings === 'failed', limits_known: true };
  }

  function loginState(login) {
    return now() - login.started_at >= 3 ? 'complete' : 'pending';
  }

  // The organization an account belongs to: the one chosen for it, else the one of its provider team.
  function organizationOf(account) {
    const chosen = (snapshot.memberships || {})[account.id];
    if (chosen && chosen !== 'personal') return chosen;
    const identity = account.external_identity || {};
    const team = account.provider === 'claude' ? identity.organization_id && 'claude:' + identity.organization_id
      : identity.account_id && account.provider + ':' + identity.account_id;
    const match = snapshot.organizations.find((organization) => list(organization.provider_organizations).includes(team));
    return match ? match.id : null;
  }

  // The offer to move an account into its organization's one group, when it is not there yet.
  function organizationGroupOffer(account, inCli) {
    const organization = organizationOf(account);
    if (!organization) return {};
    const groups = snapshot.projects.filter((project) => project.organization === organization || list(project.organizations).includes(organization));
    if (groups.length !== 1 || servesPool(snapshot, account, groups[0].pool)) return {};
    return { organization_group: { pool: groups[0].pool, name: groups[0].name, in_cli: inCli } };
  }

  function finishLogin(args) {
    const login = store.logins.get(args.loginId) || fail('Sign-in not found. Start again.');
    store.logins.delete(args.loginId);
    const existing = accounts().find((account) => account.provider === login.provider && account.pool === login.pool && account.label === login.label);
    if (existing) {
      store.signInRequired = store.signInRequired.filter((id) => id !== existing.id);
      delete existing.usage;
      record('login', existing.id, 'completed');
      return { id: existing.id, label: existing.label, pool: existing.pool, signed_in_again: true, ...organizationGroupOffer(existing, false) };
    }
    store.loginCount += 1;
    const word = 'signin-' + store.loginCount;
    const account = { id: 'demo-' + login.provider + '-' + word, label: login.label || 'Signed-in account', provider: login.provider,
      kind: 'oauth', pool: login.pool || 'default', enabled: true, created_at: now(),
      external_identity: { account_id: 'synthetic-' + word, organization_id: ORG, email: word + '@synthetic.example' },
      usage_health: { status: 'ok', checked_at: now(), next_check_at: now() + 180 } };
    accounts().push(account);
    const project = group(account.pool);
    if (project) placeInGroupOrganization(snapshot, project, account);
    record('login', account.id, 'completed');
    return { id: account.id, label: account.label, pool: account.pool, ...organizationGroupOffer(account, false),
      ...(login.provider === 'codex' ? { login_cleanup: 'pending' } : {}) };
  }

  function machineRecord(place) {
    const pool = ('machine_' + place.toLowerCase().replace(/[^a-z0-9_-]+/g, '-')).slice(0, 21);
    if (!snapshot.machines.some((machine) => machine.pool === pool)) snapshot.machines.push({ pool, name: place, aliases: [] });
    return pool;
  }

  // The terminal hook as the `shell` switch prepares it; a file problem keeps the hook on but not written.
  function hookStatus() {
    if (on.shell === 'failed') fail(genericFailureTexts.read);
    const problems = { inactive: ['bash', '/Users/demo/.bashrc', 'skipped_symlink'], zdotdir: ['zsh', '/Users/demo/.zshrc', 'skipped_zdotdir_unknown'],
      removed: ['zsh', '/Users/demo/.zshrc', 'removed_by_person'], policy: ['powershell', '/Users/demo/Documents/PowerShell/profile.ps1', 'policy_blocked'],
      constrained: ['powershell', '/Users/demo/Documents/PowerShell/profile.ps1', 'constrained_language'] };
    const problem = problems[on.shell];
    const state = store.hook.state;
    const hook = state === 'held' ? 'default_off' : state;
    const written = hook === 'on' || hook === 'default_on';
    const files = problem ? [{ shell: problem[0], path: problem[1], state: problem[2] }]
      : written ? [{ shell: 'zsh', path: '/Users/demo/.zshrc', state: 'written' }] : [];
    const unmapped = state === 'held' ? [{ organization: 'Synthetic work', reason: 'held', held_by: 'Personal web', group: 'Alpha Web' }] : [];
    return { hook, files, home: '/Users/demo', organizations: written ? ['Synthetic work'] : [], can_change: on.shell !== 'dev',
      map: 'ok', unmapped, codex_organizations: [] };
  }

  const ok = {};
  return {
    // store and status
    snapshot: () => snapshot,
    runtime_status: () => ({ proxy_address: 'Synthetic · no listener', platform: 'Browser demo', live_mode: FIXTURE }),
    current_accounts: () => store.current,
    monitor_status: () => ({ running: true, interval_seconds: 180, sign_in_required: store.signInRequired,
      limited: store.limited.filter((hold) => hold.until > now()), decisions: [] }),
    attention: () => ({ items: attentionItems() }),
    sessions: () => ({ sessions: snapshot.accounts.length === 0 ? [] : [
      { id: 's-demo-managed', state: 'running', agent: 'claude-code', account_id: 'demo-claude-work', label: 'Studio', mode: 'managed', pool: 'work',
        working_directory: '/Users/demo/Projects/web-app', started_at: now() - 25 * 60 },
      { id: 's-demo-isolated', state: 'starting', agent: 'codex', provider: 'codex', account_id: 'demo-codex-work', label: 'Engineering',
        mode: 'isolated', working_directory: '/Users/demo/Projects/api', started_at: now() - 5 }] }),
    agent_setup: () => store.setup,
    onboard: () => {
      if (on.onboard === 'failed') fail(genericFailureTexts.read);
      const steps = ['owner', 'accounts', 'project', 'mcp', 'proving_call'].map((id) => ({ id, state: 'done' }));
      if (on.onboard === 'degraded') steps[1] = { id: 'accounts', state: 'unreadable' };
      const organizations = snapshot.organizations.slice().sort((a, b) => (b.created_at || 0) - (a.created_at || 0));
      if (organizations.length) steps.push({ id: 'organization', state: 'done' });
      for (const organization of organizations) {
        const of = { organization: { id: organization.id, name: organization.name } };
        const groups = snapshot.projects.filter((project) => project.organization === organization.id
          || list(project.organizations).includes(organization.id));
        const seats = accounts().filter((account) => (snapshot.memberships || {})[account.id] === organization.id);
        const here = seats.filter((account) => account.enabled !== false && !store.signInRequired.includes(account.id)
          && !account.pool.startsWith('machine_'));
        const away = seats.filter((account) => account.pool.startsWith('machine_'));
        const machines = [...new Set(away.map((account) => snapshot.locations[account.id] || account.pool.slice('machine_'.length)))];
        const awayFacts = machines.length ? { away: machines } : {};
        const group = groups.length ? { group: { pool: groups[0].pool, name: groups[0].name } } : {};
        steps.push(groups.length
          ? { id: 'org_group', ...of, state: 'done', ...group, ...(groups.length > 1 ? { groups: groups.map((g) => g.name) } : {}) }
          : { id: 'org_group', ...of, state: 'needs_person' });
        if (here.length) steps.push({ id: 'seat', ...of, state: 'done', ...group });
        else if (away.length && away.length === seats.length && !groups.length) steps.push({ id: 'seat', ...of, state: 'optional', ...awayFacts });
        else {
          steps.push({ id: 'seat', ...of, state: 'needs_person', ...group, ...awayFacts,
            ended: seats.filter((account) => store.signInRequired.includes(account.id)).length });
        }
        steps.push({ id: 'hook', ...of, state: 'optional', terminals: groups.some((g) => g.folders.length > 0) ? 'active' : 'waiting' });
        steps.push({ id: 'launch', ...of, state: 'optional' });
      }
      const complete = steps.every((step) => step.state === 'done' || step.state === 'optional');
      return { steps, complete, degraded: on.onboard === 'degraded' ? ['sign_ins'] : [] };
    },
    backups: () => ({ enabled: true, directory: '~/Library/Application Support/Orvane Lanternwick Backups', backups: store.backups, last_error: null }),
    login_item: () => store.loginItem,
    update_status: () => store.updates,
    analytics_status: () => store.analytics,
    shell_hook_status: hookStatus,
    shell_hook_notice: () => (store.hook.noticePending ? { organization: 'Synthetic work', group: 'Alpha Web' } : null),

    // accounts
    capture_current: (args) => {
      const entry = store.current[args.provider];
      if (!entry || entry.status !== 'available' || !entry.identity) fail('No current CLI account was found. Sign in with the official CLI, then retry.');
      const pool = args.pool || 'default';
      let account = accounts().find((item) => item.pool === pool && item.provider === args.provider && item.external_identity
        && item.external_identity.account_id === entry.identity.account_id);
      if (account) {
        if (args.label) account.label = args.label;
      } else {
        account = { id: 'demo-' + args.provider + '-captured-' + (accounts().length + 1), label: args.label || entry.identity.email || 'Captured account',
          provider: args.provider, kind: 'oauth', pool, enabled: true, created_at: now(), external_identity: { ...entry.identity },
          usage_health: { status: 'ok', checked_at: now(), next_check_at: now() + 180 } };
        accounts().push(account);
      }
      entry.account_id = account.id;
      record('account_added', account.id, 'added');
      return { id: account.id, label: account.label, pool, ...organizationGroupOffer(account, true) };
    },
    import_claude_swap: (args) => {
      const imported = [];
      for (const label of ['Swap studio', 'Swap personal']) {
        if (accounts().some((account) => account.label === label)) continue;
        imported.push(label);
        accounts().push({ id: 'demo-swap-' + label.split(' ')[1], label, provider: 'claude', kind: 'oauth', pool: args.pool || 'default',
          enabled: true, created_at: now(), usage_health: { status: 'ok', checked_at: now(), next_check_at: now() + 180 } });
      }
      record('account_added', null, 'added');
      return { imported, failed: 1, skipped: 1 };
    },
    activate_native: (args) => {
      const account = find(args.id);
      refuseUnusable(account, args.force);
      if (isGroup(account.pool)) fail('This account belongs to a project. The ordinary Claude Code serves every folder, so a project\'s accounts are used only by sessions launched from the project\'s folders.');
      if (account.provider !== 'claude' || account.kind !== 'oauth' || !account.external_identity) fail('Native activation requires a Claude OAuth account with an external identity.');
      store.current.claude = { status: 'available', account_id: account.id, account_ids: [], identity: { ...account.external_identity } };
      record('activation', account.id, args.force ? 'override' : 'switched');
      return ok;
    },
    set_policy: (args) => {
      const policy = args.policy || {};
      if (policy.target === 'claude_cli' && policy.provider !== 'claude') fail('Native rotation is available only for Claude OAuth accounts.');
      if (policy.target === 'claude_cli' && isGroup(policy.pool)) fail('Native rotation is available only for Claude OAuth accounts.');
      const index = snapshot.policies.findIndex((entry) => entry.provider === policy.provider && entry.pool === policy.pool && entry.target === policy.target);
      const stored = { last_switched_at: null, ...policy };
      if (index >= 0) snapshot.policies[index] = stored; else snapshot.policies.push(stored);
      record('rotation', null, policy.enabled ? 'set' : 'cleared');
      return ok;
    },
    add_account: (args) => {
      const secret = typeof args.secret === 'string' ? args.secret.trim() : '';
      if (secret === '') fail('Enter a credential before adding the account.');
      if (args.provider === 'codex' && args.kind === 'setup_token') fail('This credential type is not supported by this provider.');
      if (args.kind === 'oauth') {
        let parsed = null;
        try { parsed = JSON.parse(secret); } catch { parsed = null; }
        if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) fail('Enter valid credential JSON for the selected provider.');
      }
      let pool = args.pool || 'default';
      if (args.provider === 'claude' && args.kind === 'api_key') {
        if (!tokensGroup()) snapshot.projects.push({ pool: 'tokens', name: 'Pay-per-token keys', tokens: true, off: true, enabled: false, folders: [] });
        sortGroups();
        pool = tokensGroup().pool;
      }
      const account = { id: 'demo-added-' + (accounts().length + 1), label: args.label || 'New account', provider: args.provider, kind: args.kind,
        pool, enabled: true, created_at: now(), usage_health: { status: args.kind === 'oauth' ? 'ok' : 'unavailable', checked_at: now(), next_check_at: now() + 180 } };
      accounts().push(account);
      record('account_added', account.id, 'added');
      return { id: account.id, label: account.label, pool };
    },
    update_account: (args) => {
      const account = find(args.id);
      if (typeof args.label === 'string' && args.label.trim() !== '') account.label = args.label.trim();
      if (typeof args.enabled === 'boolean') {
        if (!args.enabled) clearRoutes(account.id);
        else delete snapshot.elsewhere[account.id];
        account.enabled = args.enabled;
      }
      record('account_updated', account.id, 'updated');
      return ok;
    },
    mark_elsewhere: (args) => {
      const account = find(args.id);
      if (args.on) {
        snapshot.elsewhere[account.id] = { since: now(), location: args.location || null };
        clearRoutes(account.id);
      } else {
        delete snapshot.elsewhere[account.id];
      }
      record('account_updated', account.id, 'updated');
      return ok;
    },
    assign_account: (args) => {
      const account = find(args.id);
      if (args.to) {
        snapshot.assigned_to[account.id] = args.to;
        delete snapshot.elsewhere[account.id];
        clearRoutes(account.id);
      } else {
        delete snapshot.assigned_to[account.id];
      }
      record('assignment', account.id, args.to ? 'assigned' : 'returned');
      return ok;
    },
    remove_account: (args) => {
      const account = find(args.id);
      if (Object.values(snapshot.routes).includes(account.id)) fail('Select another account in this pool, or disable this account, before removing it.');
      snapshot.accounts = accounts().filter((entry) => entry !== account);
      snapshot.rules = snapshot.rules.filter((rule) => rule.account_id !== account.id);
      record('account_removed', account.id, 'removed');
      return ok;
    },
    select_account: (args) => {
      const account = find(args.id);
      refuseUnusable(account, args.force);
      snapshot.routes[account.provider + ':' + account.pool] = account.id;
      record('account_selected', account.id, args.force ? 'override' : 'switched');
      return ok;
    },
    launch_account: (args) => {
      const account = find(args.id);
      if (!acceptedFolder(args.workingDirectory)) fail('Choose an existing project directory.');
      if (args.mode === 'managed' && snapshot.routes[account.provider + ':' + account.pool] !== account.id) fail('Managed mode requires a selected account in this pool.');
      record('launch', account.id, args.mode === 'isolated' ? 'isolated' : 'managed');
      return { message: 'Synthetic launch recorded; no terminal was opened.', agent_tools: true };
    },
    probe_usage: (args) => {
      const account = find(args.id);
      if (account.usage_health && account.usage_health.rate_limited) fail('Usage checks are rate limited by the provider. Lanternwick waits before the next one.');
      store.probed.add(account.id);
      if (account.kind !== 'oauth') {
        account.usage_health = { status: 'unavailable', checked_at: now(), next_check_at: now() + 180 };
        record('usage', account.id, 'unavailable');
        return { message: 'Usage unavailable for this credential type.' };
      }
      account.usage = { used_percent: 42, observed_at: now(), resets_at: now() + 2 * HOUR, source: FIXTURE,
        windows: [{ name: 'Session', used_percent: 42, resets_at: now() + 2 * HOUR }, { name: 'Weekly', used_percent: 28, resets_at: now() + 2 * DAY }] };
      account.usage_health = { status: 'ok', checked_at: now(), next_check_at: now() + 180 };
      record('usage', account.id, 'observed');
      return { used_percent: 42 };
    },
    move_account: (args) => moveAccount(args.id, args.pool),
    given_accounts: () => (on.given === 'missing' ? fail('command given_accounts not found')
      : { accounts: Object.entries(snapshot.assigned_to).map(([accountId, agent]) => ({ account_id: accountId, agent, machine: 'studio', last_launch: null })) }),

    // sign-in
    begin_login: (args) => {
      store.loginCount += 1;
      const id = 'demo-login-' + store.loginCount;
      store.logins.set(id, { provider: args.provider, label: args.label || '', pool: args.pool || 'default', started_at: now() });
      return { login_id: id, message: 'Synthetic sign-in opened; it completes on its own in a few seconds.' };
    },
    login_status: (args) => {
      const login = store.logins.get(args.loginId) || fail('Sign-in not found. Start again.');
      return { state: loginState(login) };
    },
    pending_logins: () => ({ logins: [...store.logins.entries()].map(([id, login]) => ({ login_id: id, provider: login.provider,
      label: login.label, pool: login.pool, started_at: login.started_at, state: loginState(login) })) }),
    finish_login: finishLogin,
    cancel_login: (args) => {
      if (!store.logins.delete(args.loginId)) fail('Sign-in not found. Start again.');
      return ok;
    },

    // machines and hand-overs
    // Each machine read 12 minutes ago (or, under remote=failed, not answering three reads), and
    // each of its accounts 42 % used there; the live read reaches it unless remote=failed.
    machines: (args) => ({ machines: snapshot.machines.map((machine) => {
      const asOf = now() - 12 * 60;
      const read = on.remote === 'failed' ? { failures: 3, as_of: now() - 2 * HOUR }
        : { failures: 0, as_of: asOf, sessions: { counts: { running: 2, waiting: 1, ended: 4, needs_you: 0 } }, health: { failing: [] } };
      const there = (account) => ({ pool: snapshot.returns_to[account.id] || 'default', enabled: true, as_of: asOf, observed_at: asOf, used_percent: 42 });
      return { pool: machine.pool, name: machine.name, aliases: machine.aliases, read,
        ...(args.live ? { live: { reachable: on.remote !== 'failed' } } : {}),
        accounts: accounts().filter((account) => account.pool === machine.pool).map((account) => ({ id: account.id, there: there(account) })) };
    }) }),
    targets: () => ({ targets: snapshot.machines.map((machine) => ({ machine: machine.name, aliases: machine.aliases, known_by: ['accounts'], last_at: now() - DAY }))
      .concat([{ machine: 'studio', aliases: [], known_by: ['dispatch'], last_at: now() - HOUR }]) }),
    remote_status: () => (on.remote === 'failed' ? fail('The other machine did not answer over ssh.')
      : { groups: [{ pool: 'default', name: null, organization: null, accounts: 1 },
        { pool: 'kestrelmoor', name: 'Kestrelmoor', organization: 'Kestrelmoor Hub', accounts: 2 }, { pool: 'apps', name: 'Apps', organization: null, accounts: 1 }] }),
    send_account: (args) => {
      const account = find(args.id);
      account.enabled = false;
      clearRoutes(account.id);
      snapshot.locations[account.id] = args.to;
      snapshot.returns_to[account.id] = account.pool;
      account.pool = machineRecord(args.to);
      record('machine', account.id, 'joined');
      return ok;
    },
    recall_account: (args) => {
      const account = find(args.id);
      account.pool = args.pool || snapshot.returns_to[account.id] || 'default';
      delete snapshot.returns_to[account.id];
      delete snapshot.locations[account.id];
      account.enabled = true;
      record('machine', account.id, 'left');
      return ok;
    },
    hand_over_account: (args) => {
      const account = find(args.id);
      account.enabled = false;
      clearRoutes(account.id);
      record('machine', account.id, 'left');
      return { saved: '/Users/demo/Desktop/handover.lanternwick-handover.json', public_key: HANDOVER_KEY };
    },
    open_handover: () => ({ format: 'lanternwick-handover/1', from: 'A colleague', to: 'This Mac', provider: 'claude',
      label: 'Handed-over seat', pool: 'default' }),
    receive_handover: (args) => {
      const preview = { provider: 'claude', label: 'Handed-over seat', pool: 'default', group: null, organizations: [], to: 'This Mac', held: false };
      if (!args.apply) return preview;
      if (!args.signer) fail("Name the giver's published key (lanternwick settings signer on their computer) to start this sign-in.");
      store.loginCount += 1;
      const id = 'demo-login-' + store.loginCount;
      store.logins.set(id, { provider: 'claude', label: preview.label, pool: 'default', started_at: now() });
      return { ...preview, login: { login_id: id } };
    },

    // groups, folders and rules
    save_project: saveProject,
    remove_project: (args) => {
      group(args.pool) || fail('Project not found.');
      snapshot.projects = snapshot.projects.filter((project) => project.pool !== args.pool);
      for (const account of accounts()) if (account.pool === args.pool) account.pool = 'default';
      record('project', null, 'removed');
      return ok;
    },
    project_switch: (args) => {
      const project = group(args.pool) || fail('Project not found.');
      if (args.on && project.tokens && !store.ceilings.some((entry) => entry.scope.kind === 'project' && entry.scope.pool === project.pool)) {
        fail('Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the ceiling is what stops them.');
      }
      project.off = !args.on;
      project.enabled = Boolean(args.on);
      record('project', null, args.on ? 'applied' : 'paused');
      return ok;
    },
    project_roots: () => Object.fromEntries(snapshot.projects.map((project) => {
      const roots = project.folders.filter((folder) => !isWorktree(folder));
      const worktrees = project.folders.filter(isWorktree);
      return [project.pool, roots.map((folder, index) => ({ folder, branch: 'main', remote: 'git@example.test:demo/' + folder.split('/').pop() + '.git',
        derived: index === 0 ? worktrees.map((tree) => ({ folder: tree, kind: 'worktree', branch: tree.split('-wt-').pop() })) : [] }))];
    })),
    project_add_accounts: (args) => {
      group(args.pool) || fail('Project not found.');
      for (const id of list(args.accounts)) moveAccount(id, args.pool);
      return ok;
    },
    move_root: (args) => {
      const target = group(args.pool) || fail('Project not found.');
      for (const project of snapshot.projects) {
        if (args.from ? project.pool === args.from : !args.also) project.folders = project.folders.filter((folder) => folder !== args.folder);
      }
      store.loose = store.loose.filter((folder) => folder !== args.folder);
      if (!target.folders.includes(args.folder)) target.folders.push(args.folder);
      record('project', null, 'updated');
      return ok;
    },
    set_project_rule: (args) => {
      if (!acceptedFolder(args.path)) fail('Choose an existing project directory.');
      const account = find(args.accountId);
      const index = snapshot.rules.findIndex((rule) => rule.path === args.path && rule.provider === account.provider);
      const rule = { path: args.path, provider: account.provider, account_id: account.id, target: args.target || 'managed',
        enabled: args.enabled !== false, created_at: index >= 0 ? snapshot.rules[index].created_at : now(), expires_at: args.expiresAt ?? null };
      if (index >= 0) snapshot.rules[index] = rule; else snapshot.rules.push(rule);
      record('project_rule', account.id, rule.enabled ? 'saved' : 'paused');
      return ok;
    },
    remove_project_rule: (args) => {
      snapshot.rules = snapshot.rules.filter((rule) => !(rule.path === args.path && rule.provider === args.provider));
      record('project_rule', null, 'removed');
      return ok;
    },
    repository_map: (args) => {
      const under = list(args.under).length ? list(args.under) : ['/srv/projects'];
      const repositories = [];
      for (const project of snapshot.projects) {
        for (const folder of project.folders.filter((entry) => !isWorktree(entry))) {
          if (!repositories.some((entry) => entry.folder === folder)) {
            repositories.push({ folder, pool: project.pool, project: project.name, place: 'folder', branch: 'main' });
          }
        }
      }
      for (const folder of store.loose) repositories.push({ folder, pool: null, project: null, branch: 'main' });
      if (repositories.length) {
        const first = repositories[0];
        repositories.push({ folder: first.folder + '/vendor/ui-kit', pool: first.pool, project: first.project, place: 'inside', module_of: first.folder });
      }
      return { under, truncated: false, repositories };
    },
    codex_route: (args) => {
      if (typeof args.enabled === 'boolean') store.codexRoute = args.enabled;
      return { on: store.codexRoute, applied: store.codexRoute, projects: [], conflict: null };
    },

    // organizations and the online account service
    organization_assign: (args) => {
      const account = find(args.account);
      const answer = assignOrganization(snapshot, account, args);
      record('organization', account.id, 'assigned');
      return answer;
    },
    kestrelmoor: () => store.hub || { connected: false, organizations: [], released: [] },

    // sessions, activity and statistics
    session_tree: () => ({
      counts: { live: 3, working: 2, quiet: 1, managed: 2, by_pool: { work: 2, unmanaged: 1 } },
      live: [
        { pid: 4101, agent: 'claude', folder: '/Users/demo/Projects/web-app', launch_id: 'demo-launch-1', started_at: now() - 25 * 60, surface: 'window', pool: 'work' },
        { pid: 4188, agent: 'claude', folder: '/Users/demo/Projects/web-app', launch_id: 'demo-launch-2', parent: 'demo-launch-1', started_at: now() - 10 * 60, quiet: true },
        { pid: 4230, agent: 'codex', folder: '/Users/demo/Projects/api', launch_id: 'demo-launch-3', started_at: now() - 5, surface: 'cli', pool: 'work' },
      ],
      findings: [{ kind: 'gone', folder: '/Users/demo/Projects/old-site' }],
      launches: [{ launch_id: 'demo-launch-0', folder: '/Users/demo/Projects/old-site', gone: true, started_at: now() - 3 * HOUR }],
      capacity: capacityAnswer(),
      context: { hook: store.hook.state, organizations: [{ context: 'org:' + ORG, live: 2, managed: 2, other: 0 }] },
    }),
    session_rows: () => {
      const row = (id, groupName, why, acts, extra) => ({ id, group: groupName, why, acts, since: now() - 15 * 60, ...extra });
      const rows = [
        ...(store.duplicateOpen ? [row('s-demo-dup', 'needs_you', 'duplicate', ['close_copy', 'attach'], { session_id: 's-demo-dup', agent: 'claude-code', folder: '/Users/demo/Projects/web-app', launch_id: 'demo-launch-2', pid: 4188 })] : []),
        row('pid:4101', 'running', 'working', ['attach', 'end'], { agent: 'claude-code', folder: '/Users/demo/Projects/web-app', launch_id: 'demo-launch-1', pid: 4101, account: 'Studio' }),
        row('pid:4230', 'running', 'working', ['attach', 'end'], { agent: 'codex', folder: '/Users/demo/Projects/api', launch_id: 'demo-launch-3', pid: 4230, account: 'Engineering' }),
        row('s-demo-limit', 'waiting', 'ready_to_continue', ['continue'], { session_id: 's-demo-limit', agent: 'claude-code', folder: '/srv/projects/alpha-web' }),
        row('s-demo-wait', 'waiting', 'limit_stop', [], { session_id: 's-demo-wait', agent: 'codex', folder: '/srv/projects/beta-api' }),
        row('s-demo-idle', 'ended', 'closed_idle', ['continue'], { session_id: 's-demo-idle', agent: 'claude-code', folder: '/srv/projects/tools-cli' }),
        row('s-demo-done', 'ended', 'exited', [], { session_id: 's-demo-done', agent: 'codex', folder: '/srv/projects/alpha-docs' }),
        row('s-demo-gone', 'needs_you', 'gone', ['end'], { session_id: 's-demo-gone', agent: 'claude-code', folder: '/Users/demo/Projects/old-site', launch_id: 'demo-launch-0' }),
      ];
      return { here: { rows: snapshot.accounts.length ? rows : [], degraded: [] }, machines: [
        { machine: 'studio', status: 'read', read_at: now() - 60, rows: [row('studio:1', 'running', 'working', ['attach'], { agent: 'claude-code', folder: '/home/demo/render', launch_id: 'studio-launch-1' })], degraded: [] },
        { machine: 'old-laptop', status: 'unreachable', read_at: now() - 2 * HOUR }] };
    },
    session_attach: () => ok,
    session_end: () => ok,
    session_continue: () => ok,
    session_terminal: () => fail(NO_TERMINAL),
    orvane_link: () => ({ url: 'orvane://demo' }),
    sessions_restart_plan: () => ({ restart: [{ session_id: 's-demo-managed', folder: '/Users/demo/Projects/web-app', how: 'in_place' },
      { session_id: 's-demo-isolated', folder: '/Users/demo/Projects/api', how: 'in_place' }],
    skipped: [{ session_id: 's-demo-limit', folder: '/srv/projects/alpha-web', reason: 'limit' }], digest: 'd'.repeat(64) }),
    sessions_restart_apply: () => {
      store.wave = { wave: 'demo-wave', at: now(), done_at: null, counts: { pending: 2, back: 0, failed: 0 },
        sessions: [{ session_id: 's-demo-managed', folder: '/Users/demo/Projects/web-app', state: 'pending' },
          { session_id: 's-demo-isolated', folder: '/Users/demo/Projects/api', state: 'pending' }] };
      return { wave: 'demo-wave' };
    },
    sessions_restart_status: () => store.wave || fail('No restart wave has run on this computer.'),
    sessions_restart_cancel: () => {
      if (store.wave) {
        store.wave.sessions = store.wave.sessions.map((session) => (session.state === 'pending' ? { ...session, state: 'cancelled' } : session));
        store.wave.counts.pending = 0;
        store.wave.done_at = now();
      }
      return ok;
    },
    session_close_copy: (args) => {
      if (args.sessionId !== 's-demo-dup' || !store.duplicateOpen) fail('That session no longer runs in two processes. Refresh to see it now.');
      store.duplicateOpen = false;
      return { closed: args.pid || 4188, kept: 4101 };
    },
    dispatch_stop: () => ok,
    events: eventsAnswer,
    statistics: (args) => demoStatistics(args, now, snapshot),

    // session and automation settings
    capacity: (args) => {
      let clamped = false;
      if (args.clear) {
        store.capacity = { cap: null, board: null };
      } else if (args.cap !== null || args.board !== null || args.boardDefault) {
        const cap = args.cap !== null ? args.cap : store.capacity.cap;
        if (cap === null) fail("Give the board's share as a whole number from 0 to the session limit, with a limit set.");
        if (!Number.isInteger(cap) || cap < 1 || cap > 500) fail('Give the session limit as a whole number from 1 to 500.');
        let board = args.boardDefault ? null : store.capacity.board;
        if (args.board !== null) {
          if (!Number.isInteger(args.board) || args.board < 0 || args.board > cap) fail("Give the board's share as a whole number from 0 to the session limit, with a limit set.");
          board = args.board;
        } else if (board !== null && board > cap) {
          board = cap;
          clamped = true;
        }
        store.capacity = { cap, board };
      }
      const answer = capacityAnswer();
      if (store.boardWaiting && (answer.cap === null || answer.used < answer.cap || answer.board_share > 1)) store.boardWaiting = null;
      return { ...answer, clamped };
    },
    duty: (args) => {
      if (typeof args.on === 'boolean') store.duty.on = args.on;
      return { supported: true, watched: 2, settings: store.duty, due: [], recent: [] };
    },
    own_sign_in: (args) => {
      if (typeof args.on === 'boolean') store.ownSignIn = args.on;
      return { on: store.ownSignIn };
    },
    boot_resume: (args) => {
      if (typeof args.on === 'boolean') store.bootResume.on = args.on;
      return { supported: true, settings: store.bootResume, recent: [] };
    },
    balance: (args) => {
      const groups = snapshot.projects.filter((project) => !project.tokens);
      if ([...list(args.backupAdd)].includes('default')) fail('The default group cannot be a backup group: it holds every folder that is in no group.');
      const balance = store.balance;
      balance.chosen = [...new Set([...balance.chosen, ...list(args.add)])].filter((pool) => !list(args.remove).includes(pool));
      balance.backup = [...new Set([...balance.backup, ...list(args.backupAdd)])].filter((pool) => !list(args.backupRemove).includes(pool));
      if (typeof args.allNew === 'boolean') balance.all_new = args.allNew;
      balance.on = balance.chosen.length > 0;
      balance.lent = [];
      if (balance.chosen.length >= 2) {
        const lender = accounts().find((account) => account.provider === 'claude' && account.pool === balance.chosen[0]);
        if (lender) balance.lent = [{ account_id: lender.id, from: balance.chosen[0], to: balance.chosen[1] }];
      }
      return { on: balance.on, all_new: balance.all_new,
        available: [{ pool: 'default', chosen: balance.chosen.includes('default') }, ...groups.map((project) => ({ pool: project.pool, name: project.name,
          chosen: balance.chosen.includes(project.pool), backup: balance.backup.includes(project.pool) }))],
        backup: balance.backup.map((pool) => ({ pool, lent: 0, accounts: accounts().filter((account) => account.pool === pool).length })),
        lent: balance.lent, recent: [] };
    },
    feed: (args) => {
      if (args.pool === 'default') fail('The default group feeds the others, so it cannot be fed itself.');
      if (args.pool) {
        const project = group(args.pool) || fail('Project not found.');
        let fed = store.feeds.find((entry) => entry.pool === project.pool);
        if (args.priority !== null && !fed && args.on !== true) fail('That group is not fed from the default group. Turn its feed on first, then set its priority.');
        if (args.on === true && !fed) {
          fed = { pool: project.pool, priority: store.feeds.length + 1 };
          store.feeds.push(fed);
        }
        if (args.on === false) store.feeds = store.feeds.filter((entry) => entry.pool !== project.pool);
        else if (fed && args.priority !== null) fed.priority = args.priority;
      }
      if (args.ready !== null && args.ready !== undefined) store.feedSettings.ready = args.ready;
      if (args.lookaheadMinutes !== null && args.lookaheadMinutes !== undefined) store.feedSettings.lookahead_minutes = args.lookaheadMinutes;
      const fedPools = new Set(store.feeds.map((entry) => entry.pool));
      return { on: store.feeds.length > 0, ...store.feedSettings, pass_minutes: 15,
        available: snapshot.projects.filter((project) => !project.tokens).map((project) => {
          const fed = store.feeds.find((entry) => entry.pool === project.pool);
          return { pool: project.pool, name: project.name, fed: fedPools.has(project.pool), priority: fed ? fed.priority : null };
        }),
        fed: store.feeds.map((entry) => ({ ...entry, name: group(entry.pool) ? group(entry.pool).name : entry.pool })), recent: [] };
    },

    // agents, keys, chains and ceilings
    agents_overview: () => ({ permissions: store.agents.permissions, default: store.agents.default,
      recommended_models: RECOMMENDED_MODELS,
      agents: agentCatalogue.agents.map((entry) => ({ id: entry.id, name: entry.name, maker: entry.maker, install: entry.install, url: entry.url,
        command: INSTALLED.includes(entry.id) ? '/usr/local/bin/' + entry.binary : null,
        installed: INSTALLED.includes(entry.id), switchable: TAKES_WORK.includes(entry.id), enabled: !store.agents.disabled.has(entry.id),
        disabled: store.agents.disabled.has(entry.id), default: store.agents.default === entry.id })) }),
    agent_enable: (args) => {
      if (!agentCatalogue.agents.some((entry) => entry.id === args.agent)) fail('No such agent in the catalog. Run lanternwick agents list.');
      if (args.enabled) store.agents.disabled.delete(args.agent);
      else {
        store.agents.disabled.add(args.agent);
        if (store.agents.default === args.agent) store.agents.default = null;
      }
      return ok;
    },
    agent_default: (args) => {
      if (args.agent !== null) {
        if (!TAKES_WORK.includes(args.agent)) fail('That agent cannot take work over yet. Choose one that can, or Auto.');
        if (store.agents.disabled.has(args.agent)) fail('That agent is turned off. Turn it on first, then make it the default.');
      }
      store.agents.default = args.agent;
      return ok;
    },
    agent_permissions: (args) => {
      if (args.permissions !== 'bypass' && args.permissions !== 'ask') fail('Choose bypass or ask.');
      store.agents.permissions = args.permissions;
      return ok;
    },
    agent_connect: (args) => {
      const pool = args.pool || 'default';
      const anthropicBase = 'http://127.0.0.1:47000/claude/' + pool;
      return { mcp: { add_command: args.agent + ' mcp add lanternwick -- lanternwick mcp', supported: true },
        anthropic: { base_url: anthropicBase,
          env: { ANTHROPIC_BASE_URL: anthropicBase, ANTHROPIC_API_KEY: '$(lanternwick agents key)' } },
        openai: { base_url: 'http://127.0.0.1:47000/codex/' + pool + '/v1' },
        key_command: 'lanternwick agents key',
        launch: 'lanternwick agents launch ' + args.agent + ' --pool ' + pool + ' --dir <project folder>' };
    },
    launch_agent: (args) => {
      if (!acceptedFolder(args.workingDirectory)) fail('Choose an existing project directory.');
      record('launch', null, 'managed');
      return { message: 'Synthetic launch recorded; no terminal was opened.' };
    },
    chains: chainsAnswer,
    set_chain: (args) => {
      const executors = list(args.executors);
      if (args.preset !== null && executors.length) fail('Give a preset or a list of agents, not both.');
      if (args.preset !== null && args.preset !== 'subscriptions-first') fail('Unknown preset.');
      if (executors.length > 8) fail('A chain holds at most 8 agents.');
      if (args.scope.kind === 'project') {
        for (const step of executors) {
          const account = step.account_id ? accounts().find((entry) => entry.id === step.account_id) : null;
          if (step.account_id && (!account || !servesPool(snapshot, account, args.scope.pool))) {
            fail('This account does not serve this group. Pin one of the group\'s own accounts, or leave the step on any account with room.');
          }
        }
      }
      store.chains = store.chains.filter((chain) => !sameScope(chain.scope, args.scope));
      const steps = args.preset !== null ? PRESET.map((agent) => ({ agent })) : executors;
      if (steps.length) store.chains.push({ scope: args.scope, executors: steps, set_at: now() });
      record('fallback_chain', null, steps.length ? 'set' : 'cleared');
      return ok;
    },
    ceilings: ceilingsAnswer,
    set_ceiling: (args) => {
      const scope = args.scope;
      if (args.usd !== null) {
        const cents = Math.round(Number(args.usd) * 100);
        if (!Number.isFinite(cents) || cents < 1 || cents > 100000) fail('Enter an amount from $0.01 to $1,000.');
        if (needsOwnKey(scope)) fail('Give this group its own key under API keys first.');
        store.ceilings = store.ceilings.filter((entry) => !sameScope(entry.scope, scope));
        store.ceilings.push({ scope, cents, set_at: now(), doubled_from: null });
      } else {
        store.ceilings = store.ceilings.filter((entry) => !sameScope(entry.scope, scope));
      }
      store.questions = store.questions.filter((question) => !sameScope(question.scope, scope));
      return ok;
    },
    answer_ceiling: (args) => {
      const question = store.questions.find((entry) => entry.id === args.id)
        || fail('No open question with that id: it was answered, or its ceiling changed or was removed.');
      if (args.answer === 'double') {
        const entry = store.ceilings.find((item) => sameScope(item.scope, question.scope));
        const cents = (entry ? entry.cents : question.cents) * 2;
        if (cents > 100000) fail('Doubling would pass $1,000, the most a ceiling may be. Set a ceiling of up to $1,000 instead.');
        if (entry) Object.assign(entry, { doubled_from: entry.cents, cents, set_at: now() });
      }
      store.questions = store.questions.filter((entry) => entry !== question);
      return ok;
    },
    ...demoKeyCommands({ store, snapshot, now, accounts, group, isGroup, record, ok }),
    // application, backups, updates and notices
    pick_folder: () => '/Users/demo/Projects/web-app',
    pick_folders: () => ['/Users/demo/Projects/web-app', '/Users/demo/Projects/api'],
    backup_now: () => {
      const at = now();
      store.backups = [{ file: 'lanternwick-backup-' + at + '.json', created_at: at, accounts: accounts().length, openable: true },
        ...store.backups.filter((backup) => backup.created_at !== at)].slice(0, 10);
      return { file: store.backups[0].file };
    },
    restore_backup: (args) => {
      if (!store.backups.some((backup) => backup.file === args.file)) fail('Backup not found. Refresh the list and choose another.');
      return { added: 0, projects: 0, rules: 0, skipped: accounts().length, failed: 0 };
    },
    set_login_item: (args) => { store.loginItem.enabled = Boolean(args.enabled); return store.loginItem; },
    set_shell_hook: (args) => {
      if (on.shell === 'dev') fail('Only the installed app changes terminal settings.');
      store.hook.state = args.on ? 'on' : 'off';
      return hookStatus();
    },
    acknowledge_shell_hook_notice: () => { store.hook.noticePending = false; return ok; },
    set_analytics: (args) => { store.analytics.enabled = Boolean(args.enabled); return store.analytics; },
    analytics_notice_seen: () => { store.analytics.notice_pending = false; return store.analytics; },
    analytics_notice_shown: () => store.analytics,
    set_auto_update: (args) => { store.updates.enabled = Boolean(args.enabled); return store.updates; },
    restart_to_update: () => fail('No update is ready to install yet.'),
    check_for_updates: () => { store.updates.state = 'idle'; return store.updates; },
  };
}
