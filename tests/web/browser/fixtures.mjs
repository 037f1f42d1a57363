// Canned answers of the native side for page tests: a store of three accounts.
export const NOW = Math.floor(Date.now() / 1000);

export function threeAccounts() {
  return {
    accounts: [
      { id: 'c1', provider: 'claude', pool: 'default', kind: 'oauth', label: 'Work Claude', enabled: true, created_at: 10,
        external_identity: { email: 'work@example.com', account_id: 'u1', organization_id: 'o1' },
        usage: { used_percent: 42, observed_at: NOW - 120, source: 'claude_oauth', windows: [{ name: 'five_hour', used_percent: 42, resets_at: NOW + 7200 }] } },
      { id: 'c2', provider: 'claude', pool: 'research', kind: 'oauth', label: 'Research Claude', enabled: true, created_at: 11,
        external_identity: { email: 'lab@example.com', account_id: 'u2', organization_id: 'o2' } },
      { id: 'x1', provider: 'codex', pool: 'default', kind: 'oauth', label: 'Codex main', enabled: true, created_at: 12,
        usage: { used_percent: 100, observed_at: NOW - 60, source: 'codex_oauth',
          windows: [{ name: 'primary', used_percent: 100, resets_at: NOW + 5400 }, { name: 'secondary', used_percent: 30, resets_at: NOW + 86400 * 3 }] } },
    ],
    routes: { 'claude:research': 'c2' },
    events: [],
    projects: [{ pool: 'research', name: 'Research', folders: ['/src/research'] }],
  };
}

export const current = () => ({
  claude: { status: 'available', account_id: 'c1', account_ids: [], identity: { email: 'work@example.com', account_id: 'u1', organization_id: 'o1' } },
  codex: { status: 'missing' },
});

export const runtime = () => ({ platform: 'linux', proxy_address: '127.0.0.1:47431' });
export const monitor = () => ({ running: true, interval_seconds: 30, sign_in_required: [], limited: [] });

// Answers the first-load reads; `overrides` replaces any command's answer (a function of args).
export function nativeSide(overrides = {}, listeners = new Map()) {
  const base = {
    listen: ({ event }) => { const id = listeners.size + 1; listeners.set(id, event); return id; },
    snapshot: threeAccounts, runtime_status: runtime, current_accounts: current, monitor_status: monitor,
    attention: () => { throw new Error('command attention not found'); },
    set_language: () => null, frontend_ready: () => null, report_problem: () => null,
    kimi_accounts: () => ({ installed: true, current: null, accounts: [] }),
    openrouter_status: () => ({ saved: false, model: null, credit: null }), openrouter_keys: () => ({ projects: [], keys: [] }),
  };
  const table = { ...base, ...overrides };
  return (command, args) => {
    if (!table[command]) throw new Error(`command ${command} not found`);
    return table[command](args);
  };
}
