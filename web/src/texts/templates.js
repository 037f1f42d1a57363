// Native sentences that carry one name, tried in this order. A sentence matches a template when the
// text around {name} is equal character for character and the name is 1 to 40 characters: an ASCII
// letter or digit, then letters, digits, blanks, points, underscores, parentheses, plus signs,
// at-signs and hyphens.

export const sentenceTemplates = [
  '{name} is not installed. Install it first, then launch it again.',
  'Project Brindlepost refused the key: {name}',
  'The saved Claude API key {name} has no stored value, so Lanternwick cannot tell whether this is the same key. Remove that account or add its key again, then add this one.',
  '{name} cannot take over a workflow: an agent in a chain loads MCP servers and takes a prompt without a person (lanternwick agents list).',
  'The harness gate keeps the token step off: {name}',
  'An API-key account selected in the pool {name}: the proxy refuses subscription sign-ins for third-party agents.',
  'An API-key account selected in the pool {name} for the OpenAI route; the Anthropic route reaches Claude API keys only through the pay-per-token group: the proxy refuses subscription sign-ins for third-party agents.',
  'A Claude API key, which serves only the pay-per-token group: connect this agent with that group\'s id in place of {name}; the proxy refuses subscription sign-ins for third-party agents.',
  'A folder in the group {name} and a Claude account the group can use: these lines carry the capability of that folder\'s Claude Code route, so any process that holds them spends the group\'s accounts.',
  'A folder in the group {name} and a Codex account the group can use: these lines carry the capability of that folder\'s route, so any process that holds them spends the group\'s accounts.',
  'An API-key account selected in the pool {name}; for a ChatGPT sign-in, add a folder to the group and connect again: the lines then carry the group\'s own route.',
  // The Linux native side's sentence for a terminal, set by LANTERNWICK_TERMINAL, that ended before its script ran.
  'Terminal could not open: {name}. Check LANTERNWICK_TERMINAL.',
];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const NAME = '([A-Za-z0-9][A-Za-z0-9 ._()+@-]{0,39})';

const patterns = sentenceTemplates.map((template) => {
  const [before, after] = template.split('{name}');
  return { template, pattern: new RegExp('^' + escape(before) + NAME + escape(after) + '$') };
});

// The first template whose pattern matches the whole text, with the name in its slot; null when none.
export function matchTemplate(text) {
  if (typeof text !== 'string') return null;
  for (const { template, pattern } of patterns) {
    const found = pattern.exec(text);
    if (found) return { template, name: found[1] };
  }
  return null;
}
