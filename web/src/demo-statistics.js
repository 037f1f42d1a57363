// The browser demo's request statistics: days of counts for five routes, made up from the day's
// number so each view looks lived in and stays the same between reads.

export function demoStatistics(args, now, snapshot) {
  const days = [7, 30, 90].includes(args.days) ? args.days : 7;
  const routes = [['alpha-web', 'Alpha Web', 'alpha-web', 'demo-claude-work', 'Studio', 'claude', 'claude-code'],
    ['alpha-web', 'Alpha Web', 'alpha-docs', 'demo-codex-work', 'Engineering', 'codex', 'codex'],
    ['tools', 'CLI tools', 'tools-cli', 'demo-claude-north', 'North team', 'claude', 'claude-code'],
    ['default', null, 'notes-site', 'demo-claude-summit', 'Summit team', 'claude', 'hermes'],
    ['tokens', 'Pay-per-token keys', 'sound-engine', 'demo-claude-key', 'Studio key', 'claude', 'opencode']];
  const zero = () => ({ requests: 0, ok: 0, limited: 0, failed: 0, input_tokens: 0, output_tokens: 0, cache_read_tokens: 0,
    cache_write_tokens: 0, cost_micros: 0, cost_estimated: 0 });
  const add = (into, from) => { for (const key of Object.keys(from)) into[key] += from[key]; return into; };
  const tables = { groups: new Map(), projects: new Map(), accounts: new Map(), agents: new Map(), routes: new Map() };
  const slot = (table, key, make) => { if (!tables[table].has(key)) tables[table].set(key, { ...make(), ...zero() }); return tables[table].get(key); };
  const total = zero();
  const byDay = [];
  const today = new Date(now() * 1000);
  for (let d = days - 1; d >= 0; d -= 1) {
    const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - d)).toISOString().slice(0, 10);
    const dayCounts = { day, groups: [], ...zero() };
    routes.forEach(([pool, groupName, repo, accountId, label, provider, agent], r) => {
      const n = (days - d) * 5 + r;
      if (n % 3 === 0) return;
      const requests = 40 + ((37 * n) % 260);
      const limited = n % 5 === 0 ? 1 + (n % 3) : 0;
      const failed = n % 7 === 0 ? 1 + (n % 2) : 0;
      const counts = { requests, ok: requests - limited - failed, limited, failed, input_tokens: requests * 900,
        output_tokens: requests * 260, cache_read_tokens: requests * 4200, cache_write_tokens: requests * 120,
        cost_micros: requests * 5400, cost_estimated: n % 7 === 0 ? requests * 5400 : 0 };
      add(total, counts);
      add(dayCounts, counts);
      dayCounts.groups.push({ pool, requests, tokens: counts.input_tokens + counts.output_tokens });
      add(slot('groups', pool, () => ({ pool, name: groupName })), counts);
      add(slot('projects', repo, () => ({ project: '/srv/projects/' + repo, name: repo, groups: [{ pool, name: groupName }] })), counts);
      add(slot('accounts', accountId, () => ({ account_id: accountId, label, provider, kind: accountId === 'demo-claude-key' ? 'api_key' : 'oauth' })), counts);
      add(slot('agents', agent, () => ({ agent })), counts);
      add(slot('routes', r, () => ({ project_name: repo, pool, label, agent })), counts);
    });
    byDay.push(dayCounts);
  }
  const sorted = (table) => [...tables[table].values()].sort((a, b) => b.requests - a.requests);
  return {
    from: byDay[0].day, to: byDay[byDay.length - 1].day, since: byDay[0].day, total,
    switching: { days: 7, rotations: 48, rotations_failed: 3, automatic_switch_failed_share: 3 / 48, limit_stops: 12,
      limit_stops_resumed: 11, limit_stop_resumed_share: 11 / 12 },
    organizations: snapshot.organizations.length ? [{ organization: 'personal', name: null, ...total }] : [],
    groups: sorted('groups'), projects: sorted('projects'), accounts: sorted('accounts'), agents: sorted('agents'),
    routes: sorted('routes'), by_day: byDay,
  };
}
