// The browser demo's commands for agents' keys and sign-ins: OpenRouter keys, Hermes' model,
// Claude API keys, Project Brindlepost's slots, the linked CLI and Kimi Code accounts.

import { RECOMMENDED_MODELS } from './agents.js';
import { DAY, HOUR, NO_TERMINAL, fail } from './demo-store.js';

export function demoKeyCommands({ store, snapshot, now, accounts, group, isGroup, record, ok }) {
  return {
  openrouter_status: (args) => {
    const key = args.pool ? store.groupKeys.get(args.pool) : store.openrouter;
    if (!key) return { saved: false, model: null };
    return { saved: true, model: key.model, credit: { label: 'sk-or-v1-demo', usage_daily: 1.2, limit: 10, limit_remaining: 8.8, limit_reset: 'daily' } };
  },
  openrouter_keys: () => ({
    keys: [...(store.openrouter ? [{ pool: null, project: null, model: store.openrouter.model }] : []),
      ...[...store.groupKeys.entries()].map(([pool, key]) => ({ pool, project: group(pool) ? group(pool).name : pool, model: key.model }))],
    projects: snapshot.projects.map((project) => ({ pool: project.pool, name: project.name })),
  }),
  openrouter_save: (args) => {
    if (typeof args.key !== 'string' || !args.key.trim().startsWith('sk-or-')) fail('This is not an OpenRouter key. OpenRouter keys begin with sk-or-.');
    if (args.pool !== null && !isGroup(args.pool)) fail('That group id names no group. Choose a group, or none for the key every folder uses.');
    const key = { model: args.model || null, saved_at: now() };
    if (args.pool === null) store.openrouter = key; else store.groupKeys.set(args.pool, key);
    record('agent_key', null, 'saved');
    return ok;
  },
  openrouter_model: (args) => {
    const key = args.pool === null ? store.openrouter : store.groupKeys.get(args.pool);
    if (!key) fail('No OpenRouter key is saved. Add one on the API keys page, or run lanternwick agents openrouter set.');
    key.model = args.model;
    return ok;
  },
  openrouter_remove: (args) => {
    if (args.pool === null) store.openrouter = null; else store.groupKeys.delete(args.pool);
    record('agent_key', null, 'removed');
    return ok;
  },
  openrouter_models: () => ({ available: true, recommended: RECOMMENDED_MODELS,
    models: [...RECOMMENDED_MODELS.map((model) => ({ id: model.id, name: model.name })),
      { id: 'qwen/qwen3.5-coder', name: 'Qwen3.5 Coder' }, { id: 'mistralai/devstral-3', name: 'Devstral 3' }] }),
  hermes_model: () => store.hermes,
  hermes_set_model: (args) => {
    if (args.provider !== null) store.hermes.provider = args.provider;
    if (args.model !== null) store.hermes.model = args.model;
    return store.hermes;
  },
  anthropic_keys: () => ({ keys: accounts().filter((account) => account.provider === 'claude' && account.kind === 'api_key')
    .map((account) => ({ name: account.label, id: account.id, pool: account.pool })) }),
  launch_keys: () => ({ keys: [
    ...(store.openrouter ? [{ kind: 'openrouter', scope: 'machine', name: 'machine', pool: null, model: store.openrouter.model, default: true, usable: true }] : []),
    ...[...store.groupKeys.entries()].map(([pool, key]) => ({ kind: 'openrouter', scope: 'group', name: group(pool) ? group(pool).name : pool,
      pool, model: key.model, default: false, usable: true }))] }),
  brindlepost_keys: () => ({ state: 'ok', keys: [
    { slot: 'alpha-web/prod/OPENROUTER_API_KEY', kind: 'openrouter', project: 'alpha-web', expires: null, expired: false, can_add: true, added: [] },
    { slot: 'alpha-web/prod/ANTHROPIC_API_KEY', kind: 'anthropic', project: 'alpha-web', expires: null, expired: false, can_add: true, added: [] },
    { slot: 'tools/dev/OPENAI_API_KEY', kind: 'openai', project: 'tools', expires: null, expired: false, can_add: false,
      why_not: 'An OpenAI key cannot be added yet: no spending ceiling counts one in Lanternwick. Run Codex on a ChatGPT sign-in, or an agent on an OpenRouter key.', added: [] }] }),
  brindlepost_key_add: () => fail('The browser demo cannot read Project Brindlepost.'),
  link_cli: () => {
    const path = '~/.local/bin/lanternwick';
    store.setup.linked_cli = true;
    store.setup.cli_path = path;
    store.setup.commands = { claude_code: `claude mcp add lanternwick -- '${path}' mcp`, codex: `codex mcp add lanternwick -- '${path}' mcp` };
    return { path };
  },

  // Kimi Code
  kimi_accounts: () => ({ installed: true, current: store.kimi.length ? store.kimi[0].id : null, accounts: store.kimi.map((account) => ({
    account, status: { signed_in: true, error: null, checked_at: now() - 120, windows: [
      { name: '5h', used_percent: 64, resets_at: now() + 3 * HOUR }, { name: '7d', used_percent: 31, resets_at: now() + 4 * DAY },
      { name: 'month', used_percent: 42, resets_at: now() + 18 * DAY }] } })) }),
  kimi_login_begin: () => fail(NO_TERMINAL),
  kimi_login_status: () => ({ state: 'ended' }),
  kimi_login_finish: () => fail('This Kimi Code sign-in is no longer waiting. Start it again.'),
  kimi_login_cancel: () => ok,
  kimi_sign_in_again: () => fail(NO_TERMINAL),
  kimi_launch: () => fail(NO_TERMINAL),
  kimi_remove: (args) => {
    store.kimi = store.kimi.filter((account) => account.id !== args.id);
    record('kimi_account', null, 'removed');
    return ok;
  },

  };
}
