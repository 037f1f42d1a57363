// Languages of the window: the stored choice ("lanternwick.locale"), the page language worked out
// once when the scripts load, `translate` and `pluralText` over the Russian table (English text is
// the key), placeholders, the Russian plural rule and the locale for dates. Pure apart from the
// storage read at load; a new choice takes effect by reloading the page.

import { russianTexts } from './texts/russian.js';
import { matchTemplate } from './texts/templates.js';
import { browserStorage } from './page-mode.js';

export const LOCALE_KEY = 'lanternwick.locale';

const localStorageOrNull = browserStorage;

export function normalizeLanguageChoice(value) {
  return value === 'en' || value === 'ru' ? value : 'system';
}

export function readLanguageChoice(storage = localStorageOrNull()) {
  try {
    return normalizeLanguageChoice(storage ? storage.getItem(LOCALE_KEY) : null);
  } catch {
    return 'system';
  }
}

// Only the first preferred language counts: "ru" or "ru-…" in any case gives Russian.
export function languageFor(choice, preferred) {
  if (choice === 'en' || choice === 'ru') return choice;
  const first = Array.isArray(preferred) && preferred.length > 0 ? String(preferred[0]).toLowerCase() : '';
  return first === 'ru' || first.startsWith('ru-') ? 'ru' : 'en';
}

// True when the storage took the change; the caller reloads the page then.
export function saveLanguageChoice(choice, storage = localStorageOrNull()) {
  if (!storage) return false;
  try {
    if (choice === 'en' || choice === 'ru') storage.setItem(LOCALE_KEY, choice);
    else storage.removeItem(LOCALE_KEY);
    return true;
  } catch {
    return false;
  }
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// One pass, left to right: text brought in by a value is never searched again.
export function fillPlaceholders(text, values) {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

function russianForm(entry, count) {
  const forms = entry.split('|');
  const first = forms[0];
  const second = forms.length > 1 ? forms[1] : first;
  const third = forms.length > 2 ? forms[2] : second;
  const n = Math.abs(count);
  const r10 = n % 10;
  const r100 = n % 100;
  if (r10 === 1 && r100 !== 11) return first;
  if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) return second;
  return third;
}

// A translator bound to one page language; the page uses the one made at load.
export function makeTranslator(language, table = russianTexts) {
  function translate(text, values) {
    if (language === 'ru') {
      if (table.has(text)) return fillPlaceholders(table.get(text), values);
      const found = matchTemplate(text);
      if (found && table.has(found.template)) return fillPlaceholders(table.get(found.template), found.values);
    }
    return fillPlaceholders(text, values);
  }
  // `pair` is [one, other]; the count fills {n}.
  function pluralText(count, pair, values) {
    const filled = { ...(values || {}), n: count };
    const [one, other] = pair;
    if (language === 'ru' && table.has(other)) return fillPlaceholders(russianForm(table.get(other), count), filled);
    return fillPlaceholders(count === 1 ? one : other, filled);
  }
  const dateLocale = () => (language === 'ru' ? 'ru-RU' : undefined);
  return { language, translate, pluralText, dateLocale };
}

const preferred = globalThis.navigator ? globalThis.navigator.languages : undefined;
const translator = makeTranslator(languageFor(readLanguageChoice(), preferred));

export const pageLanguage = () => translator.language;
export const translate = translator.translate;
export const pluralText = translator.pluralText;
export const dateLocale = translator.dateLocale;

export function platformName(platform) {
  if (platform === 'macos') return 'macOS';
  if (platform === 'windows') return 'Windows';
  if (platform === 'linux') return 'Linux';
  return translate('Platform unavailable');
}
