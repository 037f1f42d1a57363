// Pure helpers of the page: the read guard that drops answers overtaken by a change, guarded reads,
// the repeating timer, which buttons stay enabled while a change runs, what the 60-second refresh
// reads per view, the colour theme, card placement, and the label and time helpers of accounts.

import { translate, dateLocale } from './i18n.js';
import { demoMode } from './page-mode.js';

// A stamp taken while a change runs is -1 and never accepted; a change raises the generation, so a
// read that started before or during a change is answered but dropped.
export class ReadGuard {
  constructor() {
    this.generation = 0;
    this.changes = 0;
  }
  stamp() { return this.changes > 0 ? -1 : this.generation; }
  accepts(stamp) { return stamp === this.generation && this.changes === 0; }
  begin() { this.generation += 1; this.changes += 1; }
  end() { this.changes = Math.max(0, this.changes - 1); }
}

export async function guardedRead(guard, read) {
  const stamp = guard.stamp();
  try {
    const value = await read();
    return guard.accepts(stamp) ? { outcome: 'applied', value } : { outcome: 'stale', value };
  } catch (error) {
    return guard.accepts(stamp) ? { outcome: 'failed', error } : { outcome: 'stale', error };
  }
}

// Updates a view slot ({view, error}) from a guarded read's outcome.
export function applyGuardedRead(slot, result, quiet, wordError) {
  if (result.outcome === 'applied') {
    slot.view = result.value;
    slot.error = '';
  } else if (result.outcome === 'failed') {
    if (!quiet) slot.error = wordError(result.error);
  } else if (result.outcome === 'stale' && 'value' in result) {
    if (slot.view == null) slot.view = result.value;
  } else if (result.outcome === 'stale' && 'error' in result) {
    if (slot.view == null && !slot.error && !quiet) slot.error = wordError(result.error);
  }
  return slot;
}

export function repeatingTimer(callback, intervalMs, clock = globalThis) {
  let handle = null;
  return {
    sync(on) {
      if (on && handle === null) handle = clock.setInterval(callback, intervalMs);
      if (!on && handle !== null) { clock.clearInterval(handle); handle = null; }
      return handle !== null;
    },
  };
}

const STAYS_PREFIXES = ['nav-', 'fold-', 'org-filter-', 'quota-', 'chart-', 'stats-', 'folders-', 'tour-'];
const STAYS_EXACT = new Set(['refresh', 'dismiss-notice', 'countdown-toggle', 'disk-map-toggle', 'review-rules', 'open-api-keys']);

export function staysEnabledWhileBusy(key) {
  if (typeof key !== 'string' || key === '') return false;
  if (STAYS_EXACT.has(key)) return true;
  if (STAYS_PREFIXES.some((prefix) => key.startsWith(prefix))) return true;
  if (/^stat-[a-z]+-sort-/.test(key)) return true;
  return /^[a-z-]*-retry$/.test(key);
}

export function extraReadsForView(view, hasTokensGroup) {
  switch (view) {
    case 'projects': return hasTokensGroup ? ['ceilings', 'machines'] : ['machines'];
    case 'accounts': return ['onboarding', 'machines'];
    case 'activity': return ['sessions'];
    case 'sessions': return ['session_rows'];
    case 'agents':
    case 'tokens': return ['ceilings'];
    default: return [];
  }
}

export const APPEARANCE_KEY = 'lanternwick.appearance';

export function normalizeAppearance(value) {
  return value === 'dark' || value === 'light' || value === 'system' ? value : 'system';
}

export function resolveAppearance(choice, systemPrefersLight) {
  if (choice === 'system') return systemPrefersLight ? 'light' : 'dark';
  return choice;
}

export function foldState(map, key, fallback) {
  return map.has(key) ? map.get(key) : fallback;
}

// Where a floating card goes: the first side of the anchor that fits, else the lower right corner.
export function placeCard(anchor, card, viewport, margin = 12) {
  const clampX = (x) => Math.min(Math.max(x, margin), viewport.width - card.width - margin);
  const clampY = (y) => Math.min(Math.max(y, margin), viewport.height - card.height - margin);
  const corner = { side: 'corner', left: viewport.width - card.width - 24, top: viewport.height - card.height - 24 };
  if (!anchor) return corner;
  const below = anchor.bottom + margin;
  if (below + card.height <= viewport.height - margin) return { side: 'below', left: clampX(anchor.left), top: below };
  const above = anchor.top - margin - card.height;
  if (above >= margin) return { side: 'above', left: clampX(anchor.left), top: above };
  const right = anchor.right + margin;
  if (right + card.width <= viewport.width - margin) return { side: 'right', left: right, top: clampY(anchor.top) };
  const left = anchor.left - margin - card.width;
  if (left >= margin) return { side: 'left', left, top: clampY(anchor.top) };
  return corner;
}

export function providerName(provider) {
  return provider === 'claude' ? 'Claude Code' : 'Codex CLI';
}

// The notice of a switch of Claude Code's account; the demo says that nothing on disk changed.
export function switchedText(label) {
  return demoMode
    ? translate('Synthetic switch: Claude Code now uses {label}. No local credentials were read or written.', { label })
    : translate('Claude Code now uses {label}. New claude sessions start on it; a running session may need a restart.', { label });
}

export function kindName(kind) {
  if (kind === 'api_key') return translate('API key');
  if (kind === 'setup_token') return translate('Setup token');
  if (kind === 'oauth') return translate('OAuth');
  return kind;
}

// Formatters are made once: making one costs far more than formatting with it.
const formatters = new Map();
function formatter(name, options) {
  if (!formatters.has(name)) formatters.set(name, new Intl.DateTimeFormat(dateLocale(), options));
  return formatters.get(name);
}

export function shortDateTime(seconds) {
  return formatter('short', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(new Date(seconds * 1000));
}

export function fullDateTime(seconds) {
  return formatter('full', { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZoneName: 'short' })
    .format(new Date(seconds * 1000));
}

export function agoText(seconds, nowSeconds) {
  const minutes = Math.max(0, Math.floor((nowSeconds - seconds) / 60));
  if (minutes < 1) return translate('just now');
  if (minutes < 60) return translate('{n}m ago', { n: minutes });
  if (minutes < 2880) return translate('{n}h ago', { n: Math.floor(minutes / 60) });
  return translate('{n}d ago', { n: Math.floor(minutes / 1440) });
}

export function identityText(identity) {
  if (identity && identity.email) return identity.email;
  if (identity && identity.account_id) return identity.account_id;
  return translate('Identity not reported');
}

// `current` is the `current_accounts` answer.
export function isCurrentAccount(account, current) {
  const entry = current && current[account.provider];
  if (!entry || entry.status !== 'available') return false;
  if (entry.account_id === account.id) return true;
  const external = account.external_identity;
  const identity = entry.identity;
  return Boolean(external && identity && external.account_id && external.account_id === identity.account_id
    && external.organization_id === identity.organization_id);
}

export function isInUseAccount(account, current) {
  if (isCurrentAccount(account, current)) return true;
  const entry = current && current[account.provider];
  return Boolean(entry && Array.isArray(entry.account_ids) && entry.account_ids.includes(account.id));
}

export function isSelectedRoute(account, snapshot) {
  const routes = (snapshot && snapshot.routes) || {};
  return routes[account.provider + ':' + account.pool] === account.id;
}
