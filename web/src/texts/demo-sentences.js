// The browser demo's own failure sentences: the window shows them as they come.

export const demoSentences = [
  'No current CLI account was found. Sign in with the official CLI, then retry.',
  'Native activation requires a Claude OAuth account with an external identity.',
  'Native rotation is available only for Claude OAuth accounts.',
  'That agent cannot take work over yet. Choose one that can, or Auto.',
  'That agent is turned off. Turn it on first, then make it the default.',
  'The browser demo cannot open a terminal.',
  'The browser demo cannot read Project Brindlepost.',
  'The other machine did not answer over ssh.',
  'This is not an OpenRouter key. OpenRouter keys begin with sk-or-.',
];
