// Error wording: pass-through sentences, the sentence map, templates and the reported unknowns.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeWordFailure, genericFailureTexts, sentenceMap } from '../../web/src/wording.js';
import { passThroughSentences } from '../../web/src/texts/native-sentences.js';
import { NO_ANSWER } from '../../web/src/bridge.js';
import { makeTranslator } from '../../web/src/i18n.js';

function wording() {
  const reports = [];
  return { reports, wordFailure: makeWordFailure((kind, code) => reports.push([kind, code])) };
}

// A member whose arrow counts: a look-alike in its place makes it another sentence.
const unsavedCurrent = 'Claude Code is signed in to an account Lanternwick has not saved; switching would sign it out. ' +
  'Add it first (In use now \u2192 Add to Lanternwick, or lanternwick accounts capture --provider claude).';

// As the native side sends it when no session bus or no Secret Service answers.
const noKeyring = 'Linux credential storage is unavailable. Start a Secret Service keyring (GNOME Keyring, KWallet or ' +
  'KeePassXC) and unlock it, then retry.';

test('the tables hold every sentence once', () => {
  assert.equal(new Set(passThroughSentences).size, 392);
  assert.equal(sentenceMap.size, 227);
  assert.equal(new Set(sentenceMap.values()).size, 167);
});

test('known sentences show as they come or as the window words them, and nothing is reported', () => {
  const cases = [
    ['Sign-in not found. Start again.', 'Sign-in not found. Start again.'],
    [NO_ANSWER, NO_ANSWER],
    [new Error('Account not found'), 'This account no longer exists. Refresh the account list.'],
    ['Account not found.', 'This account no longer exists. Refresh the account list.'],
    ['Account saved; isolated login cleanup needs attention.', 'The account was saved. A temporary sign-in folder was left behind; Lanternwick removes it before the next sign-in.'],
    ['This account no longer exists. Refresh the account list.', 'This account no longer exists. Refresh the account list.'],
    [genericFailureTexts.read, genericFailureTexts.read],
    ['Project Brindlepost refused the key: ' + 'k'.repeat(40), 'Project Brindlepost refused the key: ' + 'k'.repeat(40)],
    ['That is not an OpenRouter key: it starts with sk-or-.', 'That is not an OpenRouter key: it starts with sk-or-.'],
    ["That session's folder is gone, so it cannot be continued there.", "That session's folder is gone, so it cannot be continued there."],
    [unsavedCurrent, unsavedCurrent],
    // The Linux native side's own sentence for a missing keyring.
    [noKeyring, noKeyring],
  ];
  const { reports, wordFailure } = wording();
  for (const [failure, expected] of cases) assert.equal(wordFailure(failure), expected, String(failure));
  assert.deepEqual(reports, []);
});

// As the native side words a terminal that ended before the launch's script ran: the program as
// LANTERNWICK_TERMINAL gives it, then its status or the signal.
const terminalDied = (program, how) => `Terminal could not open: ${program} ${how}. Check LANTERNWICK_TERMINAL.`;

test('every terminal that ended at once shows as the native side words it, and reads in Russian', () => {
  const russian = makeTranslator('ru');
  const cases = [
    ['tmux', 'exited at once with status 1', 'Терминал не открылся: tmux сразу завершился с кодом 1. Проверьте LANTERNWICK_TERMINAL.'],
    ['gnome-terminal', 'exited at once with status 1', 'Терминал не открылся: gnome-terminal сразу завершился с кодом 1. Проверьте LANTERNWICK_TERMINAL.'],
    ['x-terminal-emulator', 'exited at once with status 127', 'Терминал не открылся: x-terminal-emulator сразу завершился с кодом 127. Проверьте LANTERNWICK_TERMINAL.'],
    ['/usr/bin/foot', 'exited at once with status 2', 'Терминал не открылся: /usr/bin/foot сразу завершился с кодом 2. Проверьте LANTERNWICK_TERMINAL.'],
    ['x-terminal-emulator', 'was ended by a signal', 'Терминал не открылся: x-terminal-emulator был остановлен сигналом. Проверьте LANTERNWICK_TERMINAL.'],
  ];
  for (const [program, how, inRussian] of cases) {
    const sentence = terminalDied(program, how);
    const { reports, wordFailure } = wording();
    assert.equal(wordFailure(sentence, 'launch'), sentence);
    assert.deepEqual(reports, []);
    assert.equal(russian.translate(sentence), inRussian);
  }
  const { reports, wordFailure } = wording();
  assert.equal(wordFailure(terminalDied('tmux', 'exited at once with status one'), 'launch'), genericFailureTexts.launch);
  assert.deepEqual(reports, [['ipc_unknown', 'error']]);
});

test('an unknown failure is reported and worded by its kind', () => {
  const cases = [
    ['Account not found ', undefined, genericFailureTexts.change],
    ['Sign-in not found', 'read', genericFailureTexts.read],
    [new Error(''), 'launch', genericFailureTexts.launch],
    [{ message: 'Account not found' }, 'sign_in', genericFailureTexts.sign_in],
    [42, 'change', genericFailureTexts.change],
    ['Project Brindlepost refused the key: ' + 'k'.repeat(41), 'change', genericFailureTexts.change],
    ['Project Brindlepost refused the key: a/b', 'change', genericFailureTexts.change],
    ['Enter a label of up to 80 characters.'.replace('.', '!'), 'change', genericFailureTexts.change],
    ['That session\u2019s folder is gone, so it cannot be continued there.', 'change', genericFailureTexts.change],
    [unsavedCurrent.replace('\u2192', '->'), 'change', genericFailureTexts.change],
    // The browser demo's own refusals are worded like any other failure.
    ['The browser demo cannot open a terminal.', 'launch', genericFailureTexts.launch],
    ['This computer\'s own sign-in store is not available.', 'read', genericFailureTexts.read],
  ];
  for (const [failure, kind, expected] of cases) {
    const { reports, wordFailure } = wording();
    assert.equal(wordFailure(failure, kind), expected, String(failure));
    assert.deepEqual(reports, [['ipc_unknown', 'error']]);
  }
});

test('a sentence that carries an address passes only as the native side writes it, and reads in Russian', () => {
  const russian = makeTranslator('ru');
  const sentences = [
    'OpenRouter refused this key. Check it on openrouter.ai/settings/keys, then save it again.',
    'Hermes is not installed. Install it from hermes-agent.nousresearch.com, then try again.',
    'Region is mainland-cn (kimi.moonshot.cn) or global (kimi.com).',
  ];
  for (const sentence of sentences) {
    const { reports, wordFailure } = wording();
    assert.equal(wordFailure(sentence), sentence);
    assert.deepEqual(reports, []);
    assert.notEqual(russian.translate(sentence), sentence, sentence);
  }
  const { reports, wordFailure } = wording();
  assert.equal(wordFailure('OpenRouter refused this key. Check it on example.org/keys, then save it again.'), genericFailureTexts.change);
  assert.deepEqual(reports, [['ipc_unknown', 'error']]);
});
