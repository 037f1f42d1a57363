// Native sentences that carry a name, tried in this order. A sentence matches a template when the
// text around its slots is equal character for character and each slot holds what it stands for.
// {name} is 1 to 40 characters: an ASCII letter or digit, then letters, digits, blanks, points,
// underscores, parentheses, plus signs, at-signs and hyphens. The terminal sentences have slots of
// their own: {program} is the terminal's program as LANTERNWICK_TERMINAL gives it (a word without
// blanks, a path or a long name too), {status} the status it exited with.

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
  'A folder routed to the group {name}, which holds no folders of its own, and a Claude account the group can use: these lines carry the capability of that folder\'s Claude Code route, so any process that holds them spends the group\'s accounts.',
  // The Linux native side's sentences for a terminal, set by LANTERNWICK_TERMINAL, that ended before its script ran.
  'Terminal could not open: {program} exited at once with status {status}. Check LANTERNWICK_TERMINAL.',
  'Terminal could not open: {program} was ended by a signal. Check LANTERNWICK_TERMINAL.',
];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const SLOTS = {
  name: '[A-Za-z0-9][A-Za-z0-9 ._()+@-]{0,39}',
  program: '[^\\s\\p{Cc}]+',
  status: '[0-9]{1,3}',
};
const SLOT = /\{([a-z]+)\}/g;

const patterns = sentenceTemplates.map((template) => {
  // Split on the slots: the texts between them at even places, the slots' names at odd ones.
  const pieces = template.split(SLOT);
  const slots = pieces.filter((_, i) => i % 2 === 1);
  const source = pieces.map((piece, i) => (i % 2 === 1 ? '(' + SLOTS[piece] + ')' : escape(piece))).join('');
  return { template, slots, pattern: new RegExp('^' + source + '$', 'u') };
});

// The first template whose pattern matches the whole text, with what each slot holds (`values`;
// `name` for a template with a {name} slot); null when none matches.
export function matchTemplate(text) {
  if (typeof text !== 'string') return null;
  for (const { template, slots, pattern } of patterns) {
    const found = pattern.exec(text);
    if (!found) continue;
    const values = Object.fromEntries(slots.map((slot, i) => [slot, found[i + 1]]));
    return { template, name: values.name, values };
  }
  return null;
}
