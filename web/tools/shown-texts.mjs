// What the Russian page may show in Latin letters besides its own table's texts, for the text-table
// tool and the browser tests: product, provider, maker and language names, and the literals of the
// page's code that read like a sentence but are never shown. Names, paths and commands from the
// store or the system pass by their form (`latinCheck`). Nothing here is bundled into the page.
import { russianTexts } from '../src/texts/russian.js';
import { AGENT_NAMES, catalogue, RECOMMENDED_MODELS } from '../src/agents.js';

// Names that stay in Latin letters in every language.
export const ALLOWED_NAMES = [
  'Lanternwick', 'Orvane Lanternwick', 'Orvane', 'Orvane Dashboards', 'Kestrelmoor', 'Kestrelmoor Hub', 'Project Brindlepost',
  'Claude Code', 'Codex CLI', 'Codex', 'Claude', 'Kimi Code', 'Kimi', 'Z.ai', 'OpenRouter', 'Anthropic', 'OpenAI', 'OAuth', 'OAuth JSON',
  'macOS', 'Windows', 'Linux', 'English', 'Git', 'MCP', 'CLI', 'API', 'SSH', 'ssh', 'UTC', 'PATH', 'Anthropic SDK', 'OpenAI SDK', 'pid',
  ...Object.values(AGENT_NAMES), ...catalogue.flatMap((entry) => [entry.name, entry.maker, entry.binary, entry.license]),
  ...RECOMMENDED_MODELS.flatMap((model) => [model.name, model.maker]),
].filter(Boolean);

// Literals of the page's code that read like text but are not shown: key names it compares, the
// start of a native sentence it recognises, what it sends (a restart's reason, a model flag's
// template), and the drawing paths of its icons.
export const NOT_SHOWN = ['ArrowDown', 'ArrowUp', 'Home', 'End', 'Escape', 'Enter', 'Tab', 'Limit resets', 'Retry hold until',
  'Spending ceilings (spend.json) could not be read', 'Restarted from the Sessions page', '{model}', 'openrouter/{model}',
  'noopener noreferrer', 'no storage', 'no clipboard'];
export const notShown = (text) => NOT_SHOWN.includes(text) || ALLOWED_NAMES.includes(text.trim()) || /^M[\d .-]/.test(text);

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const LATIN_PHRASE = /[A-Za-z][\w.+\-/@~<>`'*]*(?: [A-Za-z][\w.+\-/@~<>`'*]*)*/g;

// The Latin phrases the Russian table itself keeps (product names, commands, menu labels of the
// system), longest first.
const keptInRussian = [...new Set([...russianTexts.values()].flatMap((text) => text.match(LATIN_PHRASE) || []))];

// Forms of names, paths, commands and numbers: e-mail addresses, addresses, host names, paths, ids
// with an underscore or a slash, versions, counts with a unit letter, file names, and single letters
// (icon glyphs).
const FORMS = [/\S+@\S+/g, /\b[a-z]+:\/\/\S+/g, /\b[a-z][\w-]*(?:\.[\w-]+)*\.(?:com|ai|net|org|io|dev|example|test)\b/g, /[\w.-]*[\w-]\/[\w./-]+/g, /(?:~|\.)?\/\S*/g, /\b\w+_[\w-]*/g, /\bv?\d[\w.+-]*/g,
  /(?:^|\s)\S*\.(?:json|toml|md|env|js|sh)\b/g];
const LETTER = /\b[A-Za-z]\b/g;

// A check of shown texts: gives what of a text reads in Latin letters once the allowed names, the
// `names` given (those of the store) and the forms above are taken out; empty when nothing does.
export function latinCheck(names = []) {
  const words = [...new Set([...names, ...ALLOWED_NAMES, ...keptInRussian])].filter((word) => /[A-Za-z]/.test(word))
    .sort((a, b) => b.length - a.length).map((word) => new RegExp(`(?<!\\w|\\w\\.)${escape(word)}(?!\\w|\\.\\w)`, 'g'));
  return (text) => {
    let rest = ` ${text} `;
    if (!/[A-Za-z]/.test(rest)) return '';
    for (const word of words) rest = rest.replace(word, ' ');
    for (const form of FORMS) rest = rest.replace(form, ' ');
    rest = rest.replace(LETTER, ' ');
    return /[A-Za-z]/.test(rest) ? text : '';
  };
}
