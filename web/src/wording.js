// Error wording: what the person reads when a window command fails. A native sentence that already
// says what to do shows as it comes; a terse one the window knows is replaced by the window's own
// sentence; anything else is reported as a problem and replaced by the generic text of the kind of
// action ("change", "read", "launch", "sign_in"). Always returns an English key of the text table.

import { passThroughSentences } from './texts/native-sentences.js';
import { sentenceRows } from './texts/sentence-map.js';
import { matchTemplate } from './texts/templates.js';
import { reportProblem } from './problems.js';
import { NO_ANSWER } from './bridge.js';

export const genericFailureTexts = {
  change: 'Lanternwick could not finish this change. Try again; if it fails again, restart Lanternwick.',
  read: 'Lanternwick could not read this. Press Refresh to try again; if it fails again, restart Lanternwick.',
  launch: 'The session did not start. Launch it again; if it fails again, restart Lanternwick.',
  sign_in: 'The sign-in could not continue. Try again; if it fails again, restart Lanternwick.',
};

const passThrough = new Set([...passThroughSentences, NO_ANSWER]);

export const sentenceMap = new Map();
const windowSentences = new Set(Object.values(genericFailureTexts));
for (const [windowSentence, natives] of sentenceRows) {
  windowSentences.add(windowSentence);
  for (const native of natives) sentenceMap.set(native, windowSentence);
}

export function isPassThrough(text) {
  return passThrough.has(text);
}

function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return '';
}

// `report` is called for a sentence the window does not know; the page's reporter by default.
export function makeWordFailure(report) {
  return function wordFailure(failure, kind = 'change') {
    const text = failureText(failure);
    if (text !== '' && (isPassThrough(text) || matchTemplate(text))) return text;
    if (sentenceMap.has(text)) return sentenceMap.get(text);
    if (windowSentences.has(text)) return text;
    report('ipc_unknown', 'error');
    return genericFailureTexts[kind] || genericFailureTexts.change;
  };
}

export const wordFailure = makeWordFailure(reportProblem);
