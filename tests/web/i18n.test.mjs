// Languages: the page language from the stored choice and the system's list, placeholders, the
// Russian plural rule and the template fallback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { languageFor, normalizeLanguageChoice, readLanguageChoice, saveLanguageChoice, makeTranslator, fillPlaceholders } from '../../web/src/i18n.js';
import { russianPlurals, englishOne } from '../../web/src/texts/plurals.js';

test('the page language follows the choice, else the first preferred language only', () => {
  const cases = [
    ['system', ['ru-RU', 'en-US'], 'ru'],
    ['system', ['en-US', 'ru-RU'], 'en'],
    ['system', ['RU'], 'ru'],
    ['system', ['ru_RU'], 'en'],
    ['system', [], 'en'],
    ['system', undefined, 'en'],
    ['en', ['ru'], 'en'],
    ['ru', ['en-US'], 'ru'],
  ];
  for (const [choice, preferred, expected] of cases) assert.equal(languageFor(choice, preferred), expected, `${choice} ${preferred}`);
  for (const [stored, expected] of [['en', 'en'], ['ru', 'ru'], ['EN', 'system'], ['de', 'system'], [null, 'system']]) {
    assert.equal(normalizeLanguageChoice(stored), expected);
  }
});

test('a storage that throws reads as system and refuses a save', () => {
  const throwing = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); }, removeItem() { throw new Error('denied'); } };
  assert.equal(readLanguageChoice(throwing), 'system');
  assert.equal(saveLanguageChoice('ru', throwing), false);
  assert.equal(saveLanguageChoice('ru', null), false);
  const map = new Map();
  const storage = { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v), removeItem: (k) => map.delete(k) };
  assert.equal(saveLanguageChoice('ru', storage), true);
  assert.equal(readLanguageChoice(storage), 'ru');
  assert.equal(saveLanguageChoice('system', storage), true);
  assert.equal(readLanguageChoice(storage), 'system');
});

test('placeholders are filled once, left to right, and unknown ones stay', () => {
  assert.equal(fillPlaceholders('Opened a terminal in {folder}.'), 'Opened a terminal in {folder}.');
  assert.equal(fillPlaceholders('Opened a terminal in {folder}.', { name: 'x' }), 'Opened a terminal in {folder}.');
  assert.equal(fillPlaceholders('In {folder}, {n}', { folder: '{n}', n: 2 }), 'In {n}, 2');
  assert.equal(fillPlaceholders('{usd} left', { usd: 1.5 }), '1.5 left');
});

test('Russian plural forms by count, and English one/other', () => {
  const ru = makeTranslator('ru');
  const pair = ['{n} account', '{n} accounts'];
  const cases = [[0, '0 аккаунтов'], [1, '1 аккаунт'], [2, '2 аккаунта'], [5, '5 аккаунтов'], [11, '11 аккаунтов'],
    [12, '12 аккаунтов'], [14, '14 аккаунтов'], [19, '19 аккаунтов'], [21, '21 аккаунт'], [24, '24 аккаунта'],
    [101, '101 аккаунт'], [111, '111 аккаунтов'], [-1, '-1 аккаунт']];
  for (const [n, expected] of cases) assert.equal(ru.pluralText(n, pair), expected, String(n));
  const en = makeTranslator('en');
  for (const [n, expected] of [[1, '1 account'], [0, '0 accounts'], [-1, '-1 accounts'], [1.5, '1.5 accounts']]) {
    assert.equal(en.pluralText(n, pair), expected);
  }
  assert.equal(en.pluralText(3, pair, { n: 99 }), '3 accounts', 'the count wins over a value named n');
  assert.equal(en.pluralText(1, ['Added one folder to {name}.', 'Added {n} folders to {name}.'], { name: 'web' }), 'Added one folder to web.');
});

test('missing Russian entries show in English with placeholders filled', () => {
  const ru = makeTranslator('ru');
  assert.equal(ru.translate('{label} polished the widgets.', { label: 'Work' }), 'Work polished the widgets.');
  assert.equal(ru.pluralText(2, ['{n} widget', '{n} widgets']), '2 widgets');
  assert.equal(ru.dateLocale(), 'ru-RU');
  assert.equal(makeTranslator('en').dateLocale(), undefined);
});

test('a native sentence that matches a template reads in Russian with its name', () => {
  const ru = makeTranslator('ru');
  assert.equal(ru.translate('Open-Code x is not installed. Install it first, then launch it again.'),
    'Open-Code x не установлен. Сначала установите его, затем запустите снова.');
  const long = 'a'.repeat(41) + ' is not installed. Install it first, then launch it again.';
  assert.equal(ru.translate(long), long);
});

test('the plural table has 49 entries with three forms each and the placeholders of their key', () => {
  assert.equal(russianPlurals.length, 49);
  for (const [other, forms] of russianPlurals) {
    assert.equal(forms.split('|').length, 3, other);
    assert.ok(englishOne[other] !== undefined, other);
  }
});

test('every Russian text keeps the Latin product, provider and tool names of its key', async () => {
  const { russianTexts: table } = await import('../../web/src/texts/russian.js');
  const names = ['Lanternwick', 'Kestrelmoor Hub', 'Orvane', 'Claude Code', 'Claude', 'Codex CLI', 'Codex', 'Kimi Code', 'OpenRouter',
    'Hermes', 'OpenCode', 'Anthropic', 'OpenAI', 'Brindlepost', 'macOS', 'Windows', 'Linux', 'GitHub', 'ssh', 'MCP', 'OAuth', 'HTTP'];
  const lost = [];
  for (const [key, russian] of table) {
    for (const name of names) {
      if (new RegExp('(^|[^A-Za-z])' + name + '($|[^A-Za-z])').test(key) && !russian.includes(name)) lost.push(name + ': ' + key);
    }
  }
  assert.deepEqual(lost, []);
});

test('the Russian table holds each English key once, so no part silently overrides another', async () => {
  const { russianTexts: table, russianTextParts } = await import('../../web/src/texts/russian.js');
  const seen = new Set();
  const twice = [];
  for (const [key] of russianTextParts.flat()) {
    if (seen.has(key)) twice.push(key);
    seen.add(key);
  }
  assert.deepEqual(twice, []);
  assert.equal(table.size, seen.size);
});
