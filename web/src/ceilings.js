// Money and daily spending ceilings in words: dollar amounts, an OpenRouter key's credit line, the
// share of a ceiling spent, the question a reached ceiling asks, how a key's own limit relates to
// its ceiling, and a ceiling's state line. Pure functions; texts go through `translate`.

import { translate } from './i18n.js';

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
export const MIN_CEILING = 0.01;
export const MAX_CEILING = 1000;

export function usdText(amount) {
  const cents = Math.round(Number(amount) * 100);
  const whole = Math.floor(Math.abs(cents) / 100).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return (cents < 0 ? '-' : '') + '$' + whole + '.' + String(Math.abs(cents) % 100).padStart(2, '0');
}

const plainUsd = (amount) => '$' + Number(amount).toFixed(2);
const RESETS = { daily: 'resets daily', weekly: 'resets weekly', monthly: 'resets monthly' };

export function keyCreditText(credit) {
  const today = finite(credit && credit.usage_daily) ? plainUsd(credit.usage_daily) : translate('unknown');
  if (!credit || !finite(credit.limit) || !finite(credit.limit_remaining)) return translate('No spending limit · spent today {today}', { today });
  const values = { remaining: plainUsd(credit.limit_remaining), limit: plainUsd(credit.limit), today };
  return RESETS[credit.limit_reset]
    ? translate('{remaining} of {limit} left, {reset} · spent today {today}', { ...values, reset: translate(RESETS[credit.limit_reset]) })
    : translate('{remaining} of {limit} left · spent today {today}', values);
}

export function spendPercent(spent, ceiling) {
  if (!finite(spent) || !finite(ceiling) || ceiling <= 0) return null;
  return Math.min(100, Math.max(0, Math.round((spent * 100) / ceiling)));
}

// The groups whose pool is listed (or among the extra pools), then the rest, each in their order.
export function splitListedGroups(groups, listedPools, extraPools = []) {
  const listed = new Set([...listedPools, ...extraPools]);
  const all = Array.isArray(groups) ? groups : [];
  return { listed: all.filter((group) => listed.has(group.pool)), others: all.filter((group) => !listed.has(group.pool)) };
}

// `scopeName` is the group's name or the task's short id; `tokens` whether the scope is the
// pay-per-token group.
export function ceilingQuestion(question, scopeName, tokens) {
  const usd = usdText(question.usd);
  const doubled = question.double_usd === null ? null : usdText(question.double_usd === undefined ? question.usd * 2 : question.double_usd);
  const kind = question.scope && question.scope.kind;
  let text;
  if (kind === 'project') {
    text = tokens ? translate('The daily ceiling of {group}, {usd}, is reached.', { group: scopeName, usd })
      : translate("{group}'s daily ceiling of {usd} is reached.", { group: scopeName, usd });
  } else if (kind === 'workflow') {
    text = translate('The ceiling of task {id}, {usd}, is reached.', { id: scopeName, usd });
  } else {
    text = translate("This computer's daily ceiling of {usd} is reached.", { usd });
  }
  return {
    text,
    usd,
    doubled,
    buttons: [
      { answer: 'double', label: doubled ? translate('Double to {usd}', { usd: doubled }) : translate('Double to {usd}', { usd: '—' }), disabled: doubled === null },
      { answer: 'keep', label: translate('Keep {usd}', { usd }), disabled: false },
    ],
    note: doubled === null ? translate('Doubling would pass $1,000, the most a ceiling may be. Set a ceiling of up to $1,000 instead.') : null,
  };
}

export function keyLimitNote(ceilingUsd, credit) {
  if (!finite(ceilingUsd) || !credit) return null;
  const started = translate("A running agent can spend up to the key's own limit; Lanternwick's ceiling only decides whether it is started.");
  if (!finite(credit.limit)) {
    return translate('This key has no spending limit of its own.') + ' '
      + translate("A running agent can spend without a limit; Lanternwick's ceiling only decides whether it is started.");
  }
  if (credit.limit_reset !== 'daily') {
    const reset = credit.limit_reset === 'monthly' ? "The key's own limit resets monthly, not daily."
      : credit.limit_reset === 'weekly' ? "The key's own limit resets weekly, not daily." : "The key's own limit never resets.";
    return translate(reset) + ' ' + started;
  }
  if (credit.limit > ceilingUsd) return translate("The key's own limit, {limit} a day, is higher than this ceiling.", { limit: usdText(credit.limit) }) + ' ' + started;
  return null;
}

export function ceilingLine(ceiling) {
  if (!ceiling) return translate('Daily ceiling: not set');
  const line = typeof ceiling.doubled_from === 'number'
    ? translate('Daily ceiling: {usd}, doubled from {from}', { usd: usdText(ceiling.usd), from: usdText(ceiling.doubled_from) })
    : translate('Daily ceiling: {usd}', { usd: usdText(ceiling.usd) });
  return ceiling.active === false ? translate('Inactive: this group has no key of its own now.') + ' ' + line : line;
}

// The pay-per-token group's ceiling line; `reached` when the group refuses every request now.
export function tokensGroupCeilingLine(ceiling, groupOn) {
  if (!ceiling) {
    return groupOn ? { text: translate('On, but refusing every request: it has no daily ceiling. Set one to serve again.'), reached: true }
      : { text: translate('No daily ceiling. Set one before you turn this group on.'), reached: false };
  }
  const usd = usdText(ceiling.usd);
  if (!finite(ceiling.spent_today_usd)) return { text: translate('Daily ceiling {usd} · spent today not read', { usd }), reached: false };
  const spent = usdText(ceiling.spent_today_usd);
  if (ceiling.reached) {
    return { text: translate('Ceiling reached: {spent} of {usd} today. The group serves no request until the next UTC day, unless you raise the ceiling.', { spent, usd }), reached: true };
  }
  return { text: translate('{spent} of {usd} spent today', { spent, usd }), reached: false };
}

export function ceilingStopsNote(ceiling) {
  if (!ceiling || ceiling.active === false || !ceiling.scope || ceiling.scope.kind !== 'project') return null;
  return translate('Its daily ceiling of {usd} stops counting until the group has a key of its own again.', { usd: usdText(ceiling.usd) });
}

// A typed ceiling amount in dollars rounded to cents, or null when it lies outside the limits.
export function ceilingAmount(text) {
  const value = Number(text);
  if (String(text).trim() === '' || !Number.isFinite(value) || value < MIN_CEILING || value > MAX_CEILING) return null;
  return Math.round(value * 100) / 100;
}
