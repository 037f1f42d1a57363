// The page's copy of the agent catalogue (the native side's copy decides launches; this one names
// agents, says what an agent's set-up offers and which agents run on the OpenRouter key), the
// recommended OpenRouter models, and the naming and ordering helpers of agents and models.

import { translate } from './i18n.js';
import { AGENT_FACTS } from './agent-facts.js';

const OPENROUTER_KEY = 'OPENROUTER_API_KEY';
const OPENROUTER_BASE = 'https://openrouter.ai/api/v1';

// id, name, maker, kind, level, binary, OpenRouter rank, install command, licence
const ROWS = [
  ['hermes', 'Hermes Agent', 'Nous Research', 'cli', 'proxy', 'hermes', 1, 'curl -fsSL https://hermes-agent.nousresearch.com/install.sh | sh', 'MIT'],
  ['kilo', 'Kilo Code + Kilo CLI', 'Kilo-Org', 'cli+ide', 'proxy', 'kilo', 2, 'npm install -g @kilocode/cli', 'MIT'],
  ['claude-code', 'Claude Code', 'Anthropic', 'cli+ide', 'launch', 'claude', 3, 'curl -fsSL https://claude.ai/install.sh | bash', 'proprietary'],
  ['cline', 'Cline + Cline CLI', 'Cline', 'cli+ide', 'proxy', 'cline', 4, 'npm install -g cline', 'Apache-2.0'],
  ['freebuff', 'Freebuff', 'Codebuff', 'cli+desktop', 'mcp', 'freebuff', 5, 'npm install -g freebuff', null],
  ['omp', 'omp (oh-my-pi)', 'an individual developer', 'cli', 'proxy', 'omp', 6, 'npm install -g @oh-my-pi/pi-coding-agent', 'MIT'],
  ['codex', 'Codex CLI', 'OpenAI', 'cli', 'proxy', 'codex', 7, 'brew install --cask codex', 'Apache-2.0'],
  ['command-code', 'Command Code', 'Command Code', 'cli+desktop', 'proxy', 'cmd', 8, 'npm i -g command-code@latest', 'proprietary'],
  ['pi', 'pi', 'Earendil', 'cli', 'proxy', 'pi', 9, 'npm install -g @mariozechner/pi-coding-agent', 'MIT'],
  ['deepseek-harness', 'DeepSeek Harness', 'DeepSeek', 'cli+desktop', 'proxy', 'dsh', 10, null, 'MIT'],
  ['openclaw', 'OpenClaw', 'OpenClaw', 'cli+desktop', 'proxy', 'openclaw', 11, 'npm install -g openclaw', 'MIT'],
  ['openhands', 'OpenHands CLI', 'OpenHands', 'cli', 'proxy', 'openhands', 12, 'uv tool install openhands --python 3.12', 'MIT'],
  ['zcode', 'ZCode', 'Z.ai', 'cli+desktop', 'proxy', 'zcode', 13, null, 'Apache-2.0'],
  ['kimi-code', 'Kimi Code CLI', 'Moonshot AI', 'cli', 'proxy', 'kimi', null, 'uv tool install kimi-cli', 'MIT'],
  ['auggie', 'Auggie CLI', 'Augment Code', 'cli', 'mcp', 'auggie', null, 'npm install -g @augmentcode/auggie', 'proprietary'],
  ['aider', 'Aider', 'Aider-AI', 'cli', 'launch', 'aider', null, 'python -m pip install aider-install && aider-install', 'Apache-2.0'],
  ['opencode', 'OpenCode', 'anomalyco (formerly sst)', 'cli', 'proxy', 'opencode', null, 'brew install anomalyco/tap/opencode', 'MIT'],
  ['continue', 'Continue + cn', 'Continue (continuedev)', 'cli+ide', 'proxy', 'cn', null, 'npm i -g @continuedev/cli', 'Apache-2.0'],
  ['goose', 'Goose', 'aaif-goose (formerly Block)', 'cli+desktop', 'launch', 'goose', null, 'brew install block-goose-cli', 'Apache-2.0'],
  ['gemini-cli', 'Gemini CLI', 'Google', 'cli', 'mcp', 'gemini', null, 'brew install gemini-cli', 'Apache-2.0'],
  ['qwen-code', 'Qwen Code', 'QwenLM', 'cli', 'launch', 'qwen', null, 'brew install qwen-code', 'Apache-2.0'],
  ['crush', 'Crush', 'Charm', 'cli', 'proxy', 'crush', null, 'brew install charmbracelet/tap/crush', 'FSL-1.1-MIT'],
  ['zed', 'Zed agent', 'Zed Industries', 'ide', 'proxy', 'zed', null, 'brew install --cask zed', 'GPL-3.0-or-later'],
  ['amp', 'Amp', 'Sourcegraph', 'cli+desktop', 'mcp', 'amp', null, 'npm install -g @sourcegraph/amp', 'proprietary'],
  ['cursor-cli', 'Cursor CLI', 'Cursor', 'cli', 'mcp', 'agent', null, 'curl https://cursor.com/install -fsS | bash', 'proprietary'],
  ['copilot-cli', 'GitHub Copilot CLI', 'GitHub', 'cli', 'proxy', 'copilot', null, 'brew install copilot-cli', 'proprietary'],
  ['factory-droid', 'Factory Droid', 'Factory', 'cli+desktop', 'proxy', 'droid', null, 'curl -fsSL https://app.factory.ai/cli | sh', null],
  ['warp', 'Warp', 'Warp', 'cli+desktop', 'mcp', 'warp', null, 'brew install --cask warp', 'AGPL-3.0'],
  ['kiro-cli', 'Kiro CLI', 'AWS (Kiro)', 'cli', 'mcp', 'kiro-cli', null, 'curl -fsSL https://cli.kiro.dev/install | bash', 'proprietary'],
  ['devin', 'Devin Desktop / Devin CLI (formerly Windsurf/Cascade)', 'Devin (formerly Windsurf)', 'cli+ide', 'mcp', 'devin', null, 'curl -fsSL https://devin.ai/install.sh | sh', null],
];

// Where each agent's source or documentation lives: its "more" link.
const URLS = {
  hermes: 'https://github.com/NousResearch/hermes-agent',
  kilo: 'https://kilocode.ai',
  'claude-code': 'https://docs.anthropic.com/en/docs/claude-code/setup',
  cline: 'https://cline.bot',
  freebuff: 'https://freebuff.com',
  omp: 'https://github.com/can1357/oh-my-pi',
  codex: 'https://github.com/openai/codex',
  'command-code': 'https://commandcode.ai',
  pi: 'https://github.com/badlogic/pi-mono',
  'deepseek-harness': 'https://github.com/deepseek-ai/dsh',
  openclaw: 'https://openclaw.ai',
  openhands: 'https://github.com/All-Hands-AI/OpenHands',
  zcode: 'https://zcode.z.ai',
  'kimi-code': 'https://github.com/MoonshotAI/kimi-cli',
  auggie: 'https://www.augmentcode.com/product/CLI',
  aider: 'https://aider.chat',
  opencode: 'https://opencode.ai',
  continue: 'https://continue.dev',
  goose: 'https://block.github.io/goose',
  'gemini-cli': 'https://github.com/google-gemini/gemini-cli',
  'qwen-code': 'https://github.com/QwenLM/qwen-code',
  crush: 'https://github.com/charmbracelet/crush',
  zed: 'https://zed.dev',
  amp: 'https://ampcode.com',
  'cursor-cli': 'https://cursor.com/cli',
  'copilot-cli': 'https://github.com/github/copilot-cli',
  'factory-droid': 'https://factory.ai',
  warp: 'https://www.warp.dev',
  'kiro-cli': 'https://kiro.dev/cli',
  devin: 'https://devin.ai',
};

const PROXY_NOT_OK = new Set(['freebuff', 'auggie', 'gemini-cli', 'cursor-cli', 'warp', 'kiro-cli', 'devin']);
const PROXY_UNKNOWN = new Set(['deepseek-harness', 'amp']);

const MCP_ADD = {
  'claude-code': 'claude mcp add --scope user lanternwick -- lanternwick mcp',
  codex: 'codex mcp add lanternwick -- lanternwick mcp',
  hermes: 'hermes mcp add lanternwick --command lanternwick --args mcp',
  'command-code': 'cmd mcp add --scope user lanternwick -- lanternwick mcp',
  pi: 'pi mcp add lanternwick -- lanternwick mcp',
  openhands: 'openhands mcp add lanternwick --transport stdio lanternwick mcp',
  auggie: 'auggie mcp add lanternwick -- lanternwick mcp',
  'gemini-cli': 'gemini mcp add -s user lanternwick lanternwick mcp',
  'qwen-code': 'qwen mcp add lanternwick lanternwick mcp',
  amp: 'amp mcp add lanternwick -- lanternwick mcp',
  'kiro-cli': 'kiro-cli mcp add --name lanternwick --scope global --command lanternwick --args mcp',
  devin: 'devin mcp add -s user lanternwick -- lanternwick mcp',
  openclaw: 'openclaw mcp set lanternwick {"command":"lanternwick","args":["mcp"]}',
};

// Agents that run on the saved OpenRouter key.
const OPENROUTER = {
  hermes: { model_flag: ['--provider', 'openrouter', '-m', '{model}'], isolate_env: 'HERMES_HOME',
    notes: '`~/.hermes/.env` and `hermes auth` pool entries win over the launch\'s key, so the launch runs in its own `HERMES_HOME`; an empty home starts without the setup wizard (measured 2026-10-12, Hermes 0.21.4).' },
  kilo: { model_flag: ['-m', 'openrouter/{model}'], notes: 'A key saved with `kilo auth login` for openrouter wins over the launch\'s key.' },
  omp: { model_flag: ['--model', 'openrouter/{model}'], isolate_env: 'PI_CODING_AGENT_DIR',
    notes: 'A login saved with `/login` wins over the launch\'s key, so the launch uses its own `PI_CODING_AGENT_DIR`.' },
  pi: { model_flag: ['--provider', 'openrouter', '--model', '{model}'], isolate_env: 'PI_CODING_AGENT_DIR',
    notes: 'Runs in its own `PI_CODING_AGENT_DIR` so a saved `auth.json` cannot win.' },
  'kimi-code': { key_env: 'KIMI_MODEL_API_KEY', base_env: 'KIMI_MODEL_BASE_URL', base_url: OPENROUTER_BASE, model_env: 'KIMI_MODEL_NAME',
    extra_env: { KIMI_MODEL_PROVIDER_TYPE: 'openai' }, default: false,
    notes: 'Runs on the Kimi Code subscription by default; an OpenRouter launch sets `KIMI_MODEL_*` for that session only and leaves its login and config alone. Reads `KIMI_MODEL_*` only; a shell `OPENROUTER_API_KEY` is ignored.' },
  aider: { model_flag: ['--model', 'openrouter/{model}'] },
  opencode: { model_flag: ['-m', 'openrouter/{model}'],
    extra_env: { OPENCODE_CONFIG_CONTENT: JSON.stringify({ provider: { openrouter: { options: { apiKey: '{env:OPENROUTER_API_KEY}' }, models: { '{model}': {} } } } }) },
    notes: "A key saved with `/connect` (auth.json) wins over OPENROUTER_API_KEY, and an id outside OpenCode's model list falls back silently in the TUI; the launch passes OPENCODE_CONFIG_CONTENT, the top config layer, with the key from the environment and the chosen model declared, for that process only (OpenCode 1.19.0 provider.ts, config.ts; researched 2026-10-14). The person's auth.json, sessions and opencode.json are never written." },
  goose: { model_env: 'GOOSE_MODEL', extra_env: { GOOSE_PROVIDER: 'openrouter', GOOSE_DISABLE_KEYRING: '1' } },
  'qwen-code': { key_env: 'OPENAI_API_KEY', base_env: 'OPENAI_BASE_URL', base_url: OPENROUTER_BASE, model_env: 'OPENAI_MODEL',
    args: ['--auth-type', 'openai'], isolate_env: 'QWEN_HOME',
    notes: 'A `modelProviders` entry in settings wins over the launch\'s environment, so the launch uses its own `QWEN_HOME`.' },
  crush: { notes: 'The interactive TUI takes no model flag: pick the model in its picker (Ctrl+L); the key comes from the launch.' },
};

const FULL_ACCESS = {
  hermes: { args: ['--yolo'] },
  'claude-code': { args: ['--dangerously-skip-permissions'] },
  codex: { args: ['-c', 'approval_policy="never"', '-c', 'sandbox_mode="danger-full-access"'] },
  pi: { args: ['--approve'] },
  'kimi-code': { args: ['--auto'] },
  aider: { args: ['--yes-always'] },
  opencode: { args: ['--auto'] },
  goose: { env: { GOOSE_MODE: 'auto' } },
};

const PRESENTS_AS_CLAUDE = 'It presents itself as Claude Code when handed a Claude subscription token: give it an Anthropic API-key account only.';
const SUBSCRIPTION_WARNINGS = {
  hermes: "It adopts other tools' sign-ins by default (it reads Claude Code's credential files; turning auth.adopt_external_logins off stops that), and it presents itself as Claude Code when handed a Claude subscription token: give it an Anthropic API-key account only.",
  omp: PRESENTS_AS_CLAUDE,
  pi: PRESENTS_AS_CLAUDE,
  openclaw: PRESENTS_AS_CLAUDE,
};

export const catalogue = ROWS.map(([id, name, maker, kind, level, binary, rank, install, license]) => {
  const facts = AGENT_FACTS[id];
  return {
    id, name, maker, kind, url: URLS[id], license, openrouter_rank: rank, install, binary, headless: facts.headless,
    ...(FULL_ACCESS[id] ? { full_access: { args: [], env: {}, ...FULL_ACCESS[id], ...facts.full_access } } : {}),
    mcp: { supported: id !== 'aider', add_command: MCP_ADD[id] || null, ...facts.mcp },
    anthropic: facts.anthropic,
    openai: facts.openai,
    ...(OPENROUTER[id] ? { openrouter: { key_env: OPENROUTER_KEY, default: true, ...OPENROUTER[id] } } : {}),
    proxy_ok: PROXY_NOT_OK.has(id) ? false : PROXY_UNKNOWN.has(id) ? null : true,
    level,
    subscription_warning: SUBSCRIPTION_WARNINGS[id] || null,
    notes: facts.notes,
    sources: facts.sources,
  };
});

export const RECOMMENDED_MODELS = [
  ['moonshotai/kimi-k3.1-pro', 'Kimi K3.1 Pro', 'Moonshot AI', 1048576, 2, 'Decisions and code'],
  ['anthropic/claude-sonnet-5.5', 'Claude Sonnet 5.5', 'Anthropic', 1000000, 2, 'Checking work'],
  ['z-ai/glm-5.3', 'GLM 5.3', 'Z.ai', 1048576, 0.0699, 'Bulk work'],
  ['deepseek/deepseek-v4.1-flash', 'DeepSeek V4.1 Flash', 'DeepSeek', 1048576, 0.051, 'Bulk work'],
  ['xiaomi/mimo-v2.6-pro', 'MiMo V2.6 Pro', 'Xiaomi', 1050000, 0.435, "Users' requests and content"],
].map(([id, name, maker, context, price, use]) => ({
  id, name, maker, context, input_usd_per_million: price, use, url: 'https://openrouter.ai/' + id,
}));

export const agentCatalogue = { agents: catalogue, openrouter_recommended: RECOMMENDED_MODELS };

export const AGENT_NAMES = {
  'claude-code': 'Claude Code', codex: 'Codex CLI', opencode: 'OpenCode', hermes: 'Hermes Agent', kilo: 'Kilo Code',
  goose: 'Goose', aider: 'Aider', crush: 'Crush', 'qwen-code': 'Qwen Code', kimi: 'Kimi Code', 'kimi-code': 'Kimi Code', pi: 'Pi',
};

export const catalogueEntry = (id) => catalogue.find((entry) => entry.id === id) || null;
export const openRouterAgents = () => catalogue.filter((entry) => entry.openrouter);
export const agentName = (id) => AGENT_NAMES[id] || id;

export function clientName(id) {
  if (id === 'anthropic-sdk') return 'Anthropic SDK';
  if (id === 'openai-sdk') return 'OpenAI SDK';
  return AGENT_NAMES[id] || translate('Other client');
}

export function agentOfRecord(record) {
  return agentName(record.agent || (record.provider === 'claude' ? 'claude-code' : record.provider));
}

export function launchOffers(entry) {
  const openrouter = entry.openrouter || null;
  return {
    folder: entry.level !== 'mcp' && Boolean(entry.binary),
    openrouter: Boolean(openrouter),
    openrouterMain: Boolean(openrouter) && openrouter.default !== false,
    modelField: Boolean(openrouter && (openrouter.model_flag || openrouter.model_env)),
    note: openrouter && openrouter.notes ? openrouter.notes : null,
    toolsOnly: entry.level === 'mcp',
  };
}

export const AGENT_ORDER = ['claude-code', 'codex', 'kimi-code', 'hermes', 'opencode'];

export function orderAgents(agents) {
  const first = AGENT_ORDER.map((id) => agents.find((agent) => agent.id === id)).filter(Boolean);
  return [...first, ...agents.filter((agent) => !AGENT_ORDER.includes(agent.id))];
}

// The choices of the default-agent control: Auto, the enabled agents that can take work, and the
// current default when it is neither, marked.
export function defaultAgentChoices(agents, current) {
  const choices = [{ id: null, label: translate('Auto'), on: !current }];
  const ordered = orderAgents(agents);
  for (const agent of ordered) {
    if (agent.switchable && agent.enabled) choices.push({ id: agent.id, label: agent.name || agentName(agent.id), on: agent.id === current });
  }
  if (current && !choices.some((choice) => choice.id === current)) {
    const agent = agents.find((entry) => entry.id === current);
    const name = (agent && agent.name) || agentName(current);
    const label = agent && agent.installed !== false ? translate('{agent} (disabled)', { agent: name }) : translate('{agent} (not installed)', { agent: name });
    choices.push({ id: current, label, on: true });
  }
  return choices;
}

export function modelContextText(context) {
  if (context >= 1000000) return String(Math.round((context / 1000000) * 100) / 100) + 'M';
  return String(Math.round(context / 1000)) + 'K';
}

export function modelLabel(model) {
  return translate('{maker} · {context} context · ${price} per 1M input tokens',
    { maker: model.maker, context: modelContextText(model.context), price: model.input_usd_per_million.toFixed(2) });
}

const USES = {
  'Decisions and code': () => translate('Decisions and code'),
  'Checking work': () => translate('Checking work'),
  'Bulk work': () => translate('Bulk work'),
  "Users' requests and content": () => translate("Users' requests and content"),
};

export function modelUse(model) {
  if (!model.use) return null;
  return USES[model.use] ? USES[model.use]() : model.use;
}

export function toolsChecklist(setup) {
  const lines = [];
  if (setup && setup.connected) {
    for (const [key, name] of [['claude_code', 'Claude Code'], ['codex', 'Codex CLI']]) {
      const done = Boolean(setup.connected[key]);
      lines.push({ done, text: done ? translate('{agent}: Lanternwick tools registered.', { agent: name })
        : translate('{agent}: Lanternwick tools not registered.', { agent: name }) });
    }
  }
  const proved = setup && setup.proved;
  if (proved) {
    lines.push({ done: true, text: proved.client ? translate('An agent has called Lanternwick: {client}.', { client: clientName(proved.client) })
      : translate('An agent has called Lanternwick.') });
  } else {
    lines.push({ done: false, text: translate('No agent has called Lanternwick yet.') });
  }
  return lines;
}
