// The browser demo's synthetic store: accounts, groups, events, sessions and settings as the
// switches in the page's address prepare them. Built fresh for each adapter (demo.js).

export const HOUR = 3600;
export const DAY = 86400;
export const FIXTURE = 'Synthetic fixture';
export const ORG = 'synthetic-work';
export const PRESET = ['claude-code', 'codex', 'kimi-code', 'hermes'];
export const NO_TERMINAL = 'The browser demo cannot open a terminal.';
const TASK = 'wf_0123456789abcdef';

export const fail = (message) => { throw new Error(message); };

export function readSwitches(query) {
  const params = query instanceof URLSearchParams ? query : new URLSearchParams(query || '');
  const get = (name) => params.get(name);
  return {
    empty: get('empty') === '1', ceilings: get('ceilings'), tokens: get('tokens'), fleet: get('fleet') === '1',
    usage: get('usage'), onboard: get('onboard'), chains: get('chains'), boardWaiting: get('board-waiting') === '1',
    shell: get('shell'), remote: get('remote'), events: get('events'), given: get('given'),
    backup: get('backup') === '1', quotaReview: get('quota-review') === '1', long: get('long') === '1',
    org: get('org'), seat: get('seat'), group: get('group'), second: get('second') === '1',
  };
}

// The id of a new group: its name in lower case with other characters as hyphens, trimmed of
// hyphens and then cut to 24 characters (so it may end in one, as the service's ids do), "project"
// when nothing is left, with "-2", "-3"… while it is taken.
export function groupIdFor(name, taken) {
  let base = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 24);
  if (base === '') base = 'project';
  let id = base;
  for (let n = 2; id === 'default' || taken.has(id); n += 1) id = base + '-' + n;
  return id;
}

function reading(percent, readAgo, resetsIn, now) {
  return {
    used_percent: percent, observed_at: now - readAgo, resets_at: now + resetsIn, source: FIXTURE,
    windows: [{ name: 'Session', used_percent: percent, resets_at: now + resetsIn },
      { name: 'Weekly', used_percent: Math.max(0, percent - 14), resets_at: now + 2 * DAY }],
  };
}

function buildAccounts(now) {
  const identity = (word) => ({ account_id: 'synthetic-' + word, organization_id: ORG, email: word + '@synthetic.example' });
  const accounts = [
    ['demo-claude-work', 'Studio', 'claude', 'oauth', 'work', true, [32, 95, 3 * HOUR], identity('studio')],
    ['demo-codex-work', 'Engineering', 'codex', 'oauth', 'work', true, [68, 140, 2 * HOUR], identity('engineering')],
    ['demo-claude-personal', 'Personal', 'claude', 'setup_token', 'personal', true, null, null],
    ['demo-codex-lab', 'Experiments', 'codex', 'api_key', 'personal', true, null, null],
    ['demo-claude-archive', 'Previous workspace', 'claude', 'oauth', 'work', false, [86, 2 * HOUR, -600], null],
  ].map(([id, label, provider, kind, pool, enabled, usage, external], index) => ({
    id, label, provider, kind, pool, enabled, created_at: now - 30 * DAY + index * 60,
    ...(external ? { external_identity: external } : {}),
    ...(usage ? { usage: reading(usage[0], usage[1], usage[2], now) } : {}),
  }));
  const teams = [['north', 'North team', 'work', [12, 60, HOUR]], ['south', 'South team', 'work', [47, 120, 2 * HOUR]],
    ['east', 'East team', 'work', [91, 180, 3 * HOUR]], ['west', 'West team', 'work', [64, 240, 4 * HOUR]],
    ['harbor', 'Harbor team', 'work', [5, 300, 5 * HOUR]], ['summit', 'Summit team', 'personal', [33, 360, 6 * HOUR]],
    ['meadow', 'Meadow team', 'personal', null]];
  const start = now - 20 * DAY;
  teams.forEach(([word, label, pool, usage], index) => accounts.push({
    id: 'demo-claude-' + word, label, provider: 'claude', kind: 'oauth', pool, enabled: true, created_at: start + index,
    external_identity: identity(word), ...(usage ? { usage: reading(usage[0], usage[1], usage[2], now) } : {}),
  }));
  accounts.push({ id: 'demo-claude-key', label: 'Studio key', provider: 'claude', kind: 'api_key', pool: 'tokens', enabled: true, created_at: start + 10 });
  for (const account of accounts) {
    const status = account.id === 'demo-claude-archive' ? 'failed' : account.kind === 'oauth' ? 'ok' : 'unavailable';
    account.usage_health = { status, checked_at: now - 95, next_check_at: now + 85 };
  }
  return accounts;
}

export function buildStore(on, now) {
  const reached = on.tokens === 'reached';
  const snapshot = {
    accounts: buildAccounts(now),
    routes: { 'claude:work': 'demo-claude-work', 'claude:personal': 'demo-claude-summit', 'codex:work': 'demo-codex-work' },
    policies: [{ provider: 'claude', pool: 'work', target: 'managed', enabled: false, threshold_percent: 90, hysteresis_percent: 10,
      cooldown_seconds: 1800, max_age_seconds: 300, last_switched_at: null }],
    events: [{ at: now - 95, action: 'usage', account_id: 'demo-claude-work', detail: 'observed' }],
    rules: [
      { path: '/srv/projects/alpha-web', provider: 'claude', account_id: 'demo-claude-work', target: 'managed', enabled: true,
        created_at: now - HOUR, expires_at: now + 6 * HOUR },
      { path: '/srv/projects/beta-api', provider: 'codex', account_id: 'demo-codex-work', target: 'managed', enabled: false,
        created_at: now - DAY, expires_at: null },
    ],
    projects: [
      { pool: 'alpha-web', name: 'Alpha Web', folders: ['/srv/projects/.worktrees/alpha-web-wt-login', '/srv/projects/alpha-web',
        '/srv/projects/.worktrees/alpha-web-wt-pricing', '/srv/projects/alpha-docs'] },
      { pool: 'tools', name: 'CLI tools', folders: ['/srv/projects/tools-cli', '/srv/projects/alpha-docs'] },
      { pool: 'tokens', name: 'Pay-per-token keys', tokens: true, off: !reached, enabled: reached,
        folders: reached ? ['/srv/projects/sound-engine'] : [] },
    ].sort((a, b) => a.name.localeCompare(b.name)),
    machines: [], elsewhere: {}, locations: {}, assigned_to: {}, returns_to: {}, organizations: [],
  };
  const store = {
    snapshot,
    current: {
      claude: { status: 'available', account_id: 'demo-claude-work', account_ids: [],
        identity: { account_id: 'synthetic-studio', organization_id: ORG, email: 'studio@synthetic.example' } },
      codex: { status: 'available', account_id: null, account_ids: [],
        identity: { account_id: 'synthetic-platform', organization_id: ORG, email: 'platform@synthetic.example' } },
    },
    signInRequired: ['demo-claude-meadow'],
    limited: [{ account_id: 'demo-claude-east', until: now + 90 * 60, source: 'claude_code', kind: 'unknown', confidence: 'inferred' }],
    probed: new Set(),
    duplicateOpen: true,
    logins: new Map(),
    loginCount: 0,
    backups: [{ file: 'lanternwick-backup-' + (now - HOUR) + '.json', created_at: now - HOUR, accounts: 11, openable: true }],
    loginItem: { available: true, enabled: true },
    updates: { available: true, enabled: true, state: 'idle', current: '0.7.173' },
    analytics: { available: true, enabled: true, notice_pending: on.usage === 'notice', installation_id: 'v4-5f0c2d9e-7a41-4b8e-9c3d-2e6f1a0b8c47' },
    hermes: { installed: true, provider: 'openrouter', model: 'deepseek/deepseek-v4-pro-0813',
      providers: ['openrouter', 'anthropic', 'openai', 'nous', 'deepseek', 'zai', 'kimi', 'minimax', 'custom'] },
    kimi: [{ id: 'demo-kimi-work', label: 'Kimi · work', region: 'global', nickname: 'Demo', tier: 'Allegretto' }],
    openrouter: null,
    groupKeys: new Map(),
    setup: {
      cli_path: '/Applications/Orvane Lanternwick.app/Contents/MacOS/lanternwick', can_link: true, linked_cli: false,
      connected: { claude_code: true, codex: false },
      commands: {
        claude_code: "claude mcp add lanternwick -- '/Applications/Orvane Lanternwick.app/Contents/MacOS/lanternwick' mcp",
        codex: "codex mcp add lanternwick -- '/Applications/Orvane Lanternwick.app/Contents/MacOS/lanternwick' mcp",
      },
      agent_prompt: 'Set up Orvane Lanternwick on this computer: run `lanternwick onboard` and follow it.',
      proved: { client: 'claude-code', at: now - HOUR },
    },
    duty: { on: true, stuck_minutes: 45, waiting_minutes: 60, idle_minutes: 60, max_age_hours: 4, interval_seconds: 300, close_idle_minutes: 65 },
    bootResume: { on: true, window_minutes: 120, max_per_boot: 5 },
    ownSignIn: true,
    codexRoute: false,
    loose: ['/srv/projects/beta-cli', '/srv/projects/notes-site'],
    agents: { default: 'claude-code', permissions: 'bypass', disabled: new Set() },
    chains: [
      { scope: { kind: 'machine' }, executors: PRESET.map((agent) => ({ agent })), set_at: now - DAY },
      { scope: { kind: 'project', pool: 'alpha-web' }, executors: [{ agent: 'codex', account_id: 'demo-codex-lab' }, { agent: 'opencode' }], set_at: now - DAY },
      { scope: { kind: 'workflow', id: TASK }, executors: [{ agent: 'claude-code' }, { agent: 'hermes', key: 'alpha-web/prod/OPENROUTER_API_KEY' }], set_at: now - DAY },
    ],
    lastHandover: handover(on.chains, now),
    chainReads: 0,
    ceilings: [],
    questions: [],
    questionCount: 0,
    // Board starts refused: the limit of 2 is used up and the board has no share of it.
    capacity: on.boardWaiting ? { cap: 2, board: 0 } : { cap: null, board: null },
    boardWaiting: on.boardWaiting ? { since: now - 90 * 60, count: 3 } : null,
    balance: { on: false, all_new: false, chosen: [], backup: [], lent: [] },
    feeds: [],
    // How many ready accounts a fed group keeps, and how far ahead a reset counts, for every fed group.
    feedSettings: { ready: 2, lookahead_minutes: 30 },
    hook: { state: ['on', 'off', 'default_off', 'held'].includes(on.shell) ? on.shell : 'on', noticePending: on.shell === 'notice' },
    wave: null,
  };
  if (on.ceilings === 'set' || on.ceilings === 'reached') {
    store.openrouter = { model: 'moonshotai/kimi-k3.1-pro', saved_at: now - DAY };
    store.groupKeys.set('alpha-web', { model: null });
    store.ceilings = [ceiling({ kind: 'machine' }, 1000, now), ceiling({ kind: 'project', pool: 'alpha-web' }, 300, now),
      ceiling({ kind: 'workflow', id: TASK }, 200, now)];
  }
  store.ceilings.push(ceiling({ kind: 'project', pool: 'tokens' }, 500, now));
  if (on.ceilings === 'reached') {
    addQuestion(store, { kind: 'machine' }, 1000, 10.04, now);
    addQuestion(store, { kind: 'project', pool: 'alpha-web' }, 300, 3.1, now);
  }
  if (reached) addQuestion(store, { kind: 'project', pool: 'tokens' }, 500, 5.04, now);
  if (on.fleet) {
    snapshot.machines = [{ pool: 'machine_studio-host', name: 'studio-host', aliases: ['studio-host.local'] }];
    for (const [id, label, provider, percent] of [['demo-night-shift', 'Night shift', 'claude', 22], ['demo-studio-ops', 'Studio ops', 'codex', 47]]) {
      snapshot.accounts.push({ id, label, provider, kind: 'oauth', pool: 'machine_studio-host', enabled: false, created_at: now - 2 * DAY,
        usage: reading(percent, 600, 2 * HOUR, now), usage_health: { status: 'ok', checked_at: now - 95, next_check_at: now + 85 } });
      snapshot.elsewhere[id] = { since: now - DAY, location: 'studio-host' };
      snapshot.locations[id] = 'studio-host';
      snapshot.returns_to[id] = 'work';
    }
    snapshot.assigned_to['demo-claude-harbor'] = 'Video agent on Studio';
  }
  if (on.quotaReview) quotaReview(store, now);
  if (on.long) longStore(store, now);
  if (on.org === 'ended' || on.org === 'setup') {
    organizationStore(store, on, now);
    if (!on.backup) store.backups = [];
  }
  if (on.empty) emptyStore(store, on);
  return store;
}

// The last hand-over of a workflow to the next agent of its chain.
export function handover(variant, now) {
  const base = { at: now - 3 * HOUR, workflow: TASK };
  if (variant === 'skipped') {
    return { ...base, outcome: 'every_step_refused', agent: null, skipped: [{ agent: 'claude-code', reason: 'ceiling_reached' },
      { agent: 'hermes', reason: 'ceiling_reached' }, { agent: 'opencode', reason: 'key_exhausted' }] };
  }
  if (variant === 'launch_failed') return { ...base, outcome: 'launch_failed', agent: 'codex', skipped: [] };
  return { ...base, outcome: 'offered', agent: 'claude-code', skipped: [{ agent: 'hermes', reason: 'no_usable_account' }] };
}

export function ceiling(scope, cents, now) {
  return { scope, cents, set_at: now - DAY, doubled_from: null };
}

function addQuestion(store, scope, cents, spent, now) {
  store.questionCount += 1;
  store.questions.push({ id: 'q-demo-' + store.questionCount, scope, cents, spent, reached_at: now - 600 });
}

// East and West used up, a failed check, a rate-limited check, a feature window and a further hold.
function quotaReview(store, now) {
  const account = (id) => store.snapshot.accounts.find((entry) => entry.id === id);
  for (const [id, resetsIn] of [['demo-claude-east', 2 * HOUR], ['demo-claude-west', 600]]) {
    const usage = account(id).usage;
    usage.used_percent = 100;
    usage.resets_at = now + resetsIn;
    usage.windows = usage.windows.map((window) => ({ ...window, used_percent: 100, resets_at: now + resetsIn }));
  }
  account('demo-claude-south').usage_health = { status: 'failed', checked_at: now - 95, next_check_at: now + 85 };
  const harbor = account('demo-claude-harbor');
  delete harbor.usage;
  harbor.usage_health = { status: 'failed', checked_at: now - 95, next_check_at: now + 85, rate_limited: true };
  const engineering = account('demo-codex-work');
  engineering.usage = { used_percent: 100, observed_at: now - 140, resets_at: now + 2 * HOUR, source: FIXTURE, windows: [
    { name: 'primary', used_percent: 68, resets_at: now + 2 * HOUR }, { name: 'secondary', used_percent: 41, resets_at: now + 3 * DAY },
    { name: 'feature_codex_other_primary', used_percent: 100, resets_at: now + HOUR }] };
  store.limited.push({ account_id: 'demo-claude-summit', until: now + 3 * HOUR, source: 'claude_code', kind: 'unknown', confidence: 'inferred' });
}

// Twelve groups with many folders and worktrees, keys and ceilings, and four days of events.
function longStore(store, now) {
  const names = ['Alpha Web', 'CLI tools', 'Beta API', 'Client Northwind', 'Client Contoso', 'Data pipeline', 'Mobile app', 'Docs site',
    'Infra', 'Research', 'Design system', 'Agents lab'];
  const kept = store.snapshot.projects.filter((project) => project.tokens);
  const groups = names.map((name, index) => {
    const pool = index === 0 ? 'alpha-web' : index === 1 ? 'tools' : groupIdFor(name, new Set());
    const repo = '/srv/projects/' + pool;
    const folders = [repo, repo + '-docs', '/srv/projects/.worktrees/' + pool + '-wt-main', '/srv/projects/.worktrees/' + pool + '-wt-' + (index + 1)];
    return { pool, name, folders: index % 3 === 0 ? [...folders, repo + '-infra'] : folders };
  });
  store.snapshot.projects = [...groups, ...kept].sort((a, b) => a.name.localeCompare(b.name));
  const moves = [['demo-claude-north', 'beta-api'], ['demo-claude-south', 'client-northwind'], ['demo-claude-west', 'client-contoso'],
    ['demo-codex-lab', 'data-pipeline'], ['demo-claude-harbor', 'research']];
  for (const [id, pool] of moves) {
    const account = store.snapshot.accounts.find((entry) => entry.id === id);
    if (account) account.pool = pool;
  }
  store.openrouter = { model: 'moonshotai/kimi-k3.1-pro', saved_at: now - DAY };
  for (const pool of ['alpha-web', 'client-northwind', 'research']) store.groupKeys.set(pool, { model: null });
  store.ceilings = [ceiling({ kind: 'machine' }, 1500, now), ceiling({ kind: 'project', pool: 'alpha-web' }, 400, now),
    ceiling({ kind: 'project', pool: 'tokens' }, 500, now)];
  const actions = [['account_selected', 'switched'], ['usage', 'observed'], ['rotation', 'switched_on_limit'], ['login', 'completed'],
    ['project_rule', 'saved'], ['request', 'rate_limited'], ['machine', 'joined'], ['launch', 'managed'], ['usage', 'failed'], ['project', 'updated']];
  const ids = store.snapshot.accounts.map((account) => account.id);
  store.longEvents = Array.from({ length: 300 }, (_, n) => {
    const [action, detail] = actions[n % actions.length];
    return { at: now - Math.floor((n * 4 * DAY) / 300) - 30, action, account_id: ids[(n * 7) % ids.length], detail };
  }).reverse();
}

// Organizations: "ended" has two Northwind seats that need a sign-in and Contoso released by the hub;
// "setup" has Northwind just linked, with its group and seats as `group`, `seat` and `second` say.
function organizationStore(store, on, now) {
  const snapshot = store.snapshot;
  const organization = (id, name, created) => ({ id, name, domains: [id + '.example'], provider_organizations: ['claude:synthetic-' + id], created_at: created });
  snapshot.memberships = snapshot.memberships || {};
  const seat = (id, label, pool, word) => {
    snapshot.accounts.push({ id, label, provider: 'claude', kind: 'oauth', pool, enabled: true, created_at: now - DAY,
      external_identity: { account_id: 'synthetic-' + word, organization_id: 'synthetic-northwind', email: word + '@northwind.example' },
      usage_health: { status: 'ok', checked_at: now - 95, next_check_at: now + 85 } });
    snapshot.memberships[id] = 'northwind';
  };
  const northwindGroup = () => snapshot.projects.push({ pool: 'northwind-web', name: 'Northwind web', organization: 'northwind',
    folders: ['/srv/clients/northwind-web'] });
  if (on.org === 'ended') {
    snapshot.organizations = [organization('northwind', 'Northwind', now - 30 * DAY), organization('contoso', 'Contoso', now - 20 * DAY)];
    northwindGroup();
    seat('demo-northwind-ana', 'Northwind · Ana', 'northwind-web', 'ana');
    seat('demo-northwind-ben', 'Northwind · Ben', 'northwind-web', 'ben');
    store.signInRequired.push('demo-northwind-ana', 'demo-northwind-ben');
    store.hub = { connected: true, organizations: [{ id: 'northwind', name: 'Northwind' }], released: [{ organization: 'contoso', at: now - 2 * HOUR }] };
  } else {
    snapshot.organizations = [organization('northwind', 'Northwind', now - HOUR)];
    if (on.second) snapshot.organizations.push(organization('fabrikam', 'Fabrikam', now - 600));
    if (on.group !== 'none') northwindGroup();
    if (on.seat === 'here') {
      seat('demo-northwind-ana', 'Northwind · Ana', 'default', 'ana');
      seat('demo-northwind-ben', 'Northwind · Ben', 'default', 'ben');
    } else if (on.seat === 'away') {
      seat('demo-northwind-ana', 'Northwind · Ana', 'machine_studio-demo', 'ana');
      snapshot.machines.push({ pool: 'machine_studio-demo', name: 'studio-demo', aliases: [] });
      snapshot.elsewhere['demo-northwind-ana'] = { since: now - DAY, location: 'studio-demo' };
      snapshot.accounts.at(-1).enabled = false;
    }
    store.hub = { connected: true, organizations: [{ id: 'northwind', name: 'Northwind' }], released: [] };
  }
  snapshot.projects.sort((a, b) => a.name.localeCompare(b.name));
}

function emptyStore(store, on) {
  const snapshot = store.snapshot;
  Object.assign(snapshot, { accounts: [], routes: {}, policies: [], events: [], rules: [], projects: [], organizations: [] });
  store.current.claude = { status: 'available', account_id: null, account_ids: [],
    identity: { account_id: 'synthetic-solo', organization_id: 'synthetic-solo', email: 'solo@synthetic.example' } };
  store.current.codex = { status: 'missing' };
  store.signInRequired = [];
  store.limited = [];
  store.kimi = [];
  store.duplicateOpen = false;
  store.chains = [];
  store.lastHandover = null;
  store.ceilings = [];
  store.questions = [];
  if (!on.backup) store.backups = [];
  if (on.usage === null) store.analytics.notice_pending = true;
}
