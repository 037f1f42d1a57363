// The agent catalogue and the naming, ordering and model helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as G from '../../web/src/agents.js';

test('the catalogue holds thirty agents, ranked ones first, ten of them on the OpenRouter key', () => {
  assert.equal(G.catalogue.length, 30);
  assert.deepEqual(G.catalogue.slice(0, 13).map((a) => a.openrouter_rank), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]);
  assert.deepEqual(G.openRouterAgents().map((a) => a.id), ['hermes', 'kilo', 'omp', 'pi', 'kimi-code', 'aider', 'opencode', 'goose', 'qwen-code', 'crush']);
  assert.equal(G.catalogueEntry('aider').mcp.supported, false);
  assert.equal(G.catalogueEntry('amp').proxy_ok, null);
});

// The page names agents from its own copy; the service's catalogue decides launches and answers the
// tool's agent list. Both must tell the same maker, licence and install command.
test('the page\'s copy and the service\'s catalogue tell the same facts of each agent', () => {
  const native = JSON.parse(readFileSync(new URL('../../core/agents/agent_catalog.json', import.meta.url), 'utf8'));
  assert.deepEqual(native.agents.map((a) => a.id), G.catalogue.map((a) => a.id));
  for (const [i, page] of G.catalogue.entries()) {
    const service = native.agents[i];
    for (const key of ['name', 'maker', 'kind', 'license', 'openrouter_rank', 'binary', 'level']) {
      assert.equal(service[key], page[key], `${page.id} ${key}`);
    }
    assert.equal(page.install, service.install, `${page.id} install`);
  }
});

// The page's copy keeps every fact of a record, in the record's order, even those it does not show.
test('each record of the page\'s copy holds the fields of the service\'s, in the same order', () => {
  const native = JSON.parse(readFileSync(new URL('../../core/agents/agent_catalog.json', import.meta.url), 'utf8'));
  for (const [i, page] of G.catalogue.entries()) {
    const service = native.agents[i];
    assert.deepEqual(Object.keys(page), Object.keys(service).filter((key) => key in page || service[key] !== null), page.id);
    for (const key of ['headless', 'anthropic', 'openai', 'notes', 'sources', 'proxy_ok', 'url']) {
      assert.deepEqual(page[key], service[key], `${page.id} ${key}`);
    }
    assert.deepEqual(Object.keys(page.mcp), ['supported', 'add_command', 'config_path', 'config_snippet'], page.id);
    assert.equal(page.mcp.config_path, service.mcp.config_path, `${page.id} mcp config_path`);
    if (service.full_access) assert.deepEqual(page.full_access, service.full_access, `${page.id} full_access`);
  }
});

// The page shows the snippets filled for the tool on the PATH ("lanternwick mcp"): where the
// service's snippet takes only the YAML or JSON list forms, the page's text is that snippet filled.
test('the page\'s YAML and JSON list snippets are the service\'s filled for "lanternwick mcp"', () => {
  const native = JSON.parse(readFileSync(new URL('../../core/agents/agent_catalog.json', import.meta.url), 'utf8'));
  const fills = {
    '{mcp_cli_yaml}': '"lanternwick"', '{mcp_args_yaml}': '["mcp"]',
    '{mcp_cli_yaml_plain}': 'lanternwick', '{mcp_args_yaml_plain}': '[mcp]',
    '{mcp_words_json}': '["lanternwick", "mcp"]',
  };
  let compared = 0;
  for (const [i, page] of G.catalogue.entries()) {
    const snippet = native.agents[i].mcp.config_snippet;
    const holes = typeof snippet === 'string' ? snippet.match(/\{[a-z_]+\}/g) || [] : [];
    if (holes.length === 0 || !holes.every((hole) => hole in fills)) continue;
    assert.equal(page.mcp.config_snippet, snippet.replace(/\{[a-z_]+\}/g, (hole) => fills[hole]), page.id);
    compared++;
  }
  assert.ok(compared >= 6, `${compared} snippets compared`);
});

// A launch on the OpenRouter key sets what the service's block says; the page's copy must not leave
// out a variable or argument the launch gets (its note may be worded for the person).
test('the page\'s OpenRouter blocks give the same launch as the service\'s', () => {
  const native = JSON.parse(readFileSync(new URL('../../core/agents/agent_catalog.json', import.meta.url), 'utf8'));
  const launch = (block) => block && {
    key_env: block.key_env, base_env: block.base_env || null, base_url: block.base_url || null,
    model_flag: block.model_flag || null, model_env: block.model_env || null, args: block.args || [],
    extra_env: block.extra_env || {}, isolate_env: block.isolate_env || null, default: block.default !== false,
  };
  for (const [i, page] of G.catalogue.entries()) {
    assert.deepEqual(launch(page.openrouter), launch(native.agents[i].openrouter), page.id);
  }
});

test('what an agent\'s set-up offers', () => {
  assert.deepEqual(G.launchOffers(G.catalogueEntry('crush')), { folder: true, openrouter: true, openrouterMain: true, modelField: false,
    note: 'The interactive TUI takes no model flag: pick the model in its picker (Ctrl+L); the key comes from the launch.', toolsOnly: false });
  assert.equal(G.launchOffers(G.catalogueEntry('kimi-code')).openrouterMain, false);
  assert.equal(G.launchOffers(G.catalogueEntry('goose')).modelField, true);
  assert.equal(G.launchOffers(G.catalogueEntry('warp')).folder, false);
});

test('names, order and the default-agent choices', () => {
  assert.equal(G.agentName('kilo'), 'Kilo Code');
  assert.equal(G.catalogueEntry('kilo').name, 'Kilo Code + Kilo CLI');
  assert.equal(G.clientName('openai-sdk'), 'OpenAI SDK');
  assert.equal(G.clientName(undefined), 'Other client');
  assert.equal(G.agentOfRecord({ provider: 'claude' }), 'Claude Code');
  const agents = [{ id: 'goose' }, { id: 'aider' }, { id: 'codex' }, { id: 'claude-code' }];
  assert.deepEqual(G.orderAgents(agents).map((a) => a.id), ['claude-code', 'codex', 'goose', 'aider']);
  const choices = G.defaultAgentChoices([
    { id: 'codex', name: 'Codex CLI', switchable: true, enabled: true },
    { id: 'goose', name: 'Goose', switchable: false, enabled: true, installed: false },
  ], 'goose');
  assert.deepEqual(choices.map((c) => [c.id, c.label, c.on]), [[null, 'Auto', false], ['codex', 'Codex CLI', false], ['goose', 'Goose (not installed)', true]]);
});

test('model texts', () => {
  assert.equal(G.modelContextText(1000000), '1M');
  assert.equal(G.modelContextText(1048576), '1.05M');
  assert.equal(G.modelContextText(262144), '262K');
  const [kimi, , glm, deepseek, mimo] = G.RECOMMENDED_MODELS;
  assert.equal(G.modelLabel(kimi), 'Moonshot AI · 1.05M context · $2.00 per 1M input tokens');
  assert.equal(G.modelLabel(mimo), 'Xiaomi · 1.05M context · $0.43 per 1M input tokens');
  assert.match(G.modelLabel(glm), /\$0\.07 per/);
  assert.match(G.modelLabel(deepseek), /\$0\.05 per/);
  assert.equal(G.modelUse({ use: 'Something new' }), 'Something new');
  assert.equal(G.modelUse({}), null);
});

test('the tools checklist', () => {
  assert.deepEqual(G.toolsChecklist({ connected: { claude_code: true, codex: false }, proved: { client: 'codex' } }).map((l) => [l.done, l.text]), [
    [true, 'Claude Code: Lanternwick tools registered.'], [false, 'Codex CLI: Lanternwick tools not registered.'],
    [true, 'An agent has called Lanternwick: Codex CLI.']]);
  assert.deepEqual(G.toolsChecklist({}).map((l) => l.text), ['No agent has called Lanternwick yet.']);
});
