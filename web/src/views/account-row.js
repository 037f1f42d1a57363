// One row of the Accounts view: the account's state, badges, usage meter and countdowns, its
// primary action (select for managed sessions, switch the ordinary Claude Code) and its menu, and
// the quota windows a press on the usage cell unfolds.

import { state, accountsView } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import {
  DISPLAY_LABELS, accountState, countdownLong, countdownShort, displayGroupName, displayState, extraUsageReason,
  featureWindowName, freshnessLimit, groupName, groupPhrase, highestUsed, holdExplanation, holdLabel, isFeatureWindow,
  isOAuth, isPast, isValidTime, liveHold, machineLabel, machineOfAccount, nextCheckAfterFailure, resetOfMostUsed, rowAction, seatEndedText, sharedInto,
  usageFreshness,
} from '../accounts.js';
import { ATTENTION_REASONS, attentionText } from '../attention.js';
import { agoText, fullDateTime, isCurrentAccount, isSelectedRoute, kindName, providerName, shortDateTime, switchedText } from '../helpers.js';
import { el, makeElement, makeButton, menuButton, render, focusKey } from '../dom.js';
import { runChange } from '../actions.js';
import { returnedText } from '../organizations.js';
import { startSignIn } from './sign-in.js';
import { openEditDialog, openLaunchDialog, openMoveDialog, openRemoveDialog } from './account-dialogs.js';
import { remoteUsage } from '../machines.js';
import {
  accountThere, readMachineList, openBringBackDialog, openGiveToAgentDialog, openHandOverDialog, openMoveToMachineDialog, openUseAnywayDialog, openWhereItWorksDialog,
} from './lending.js';
import { openOrganizationDialog } from './organization-dialog.js';

const list = (value) => (Array.isArray(value) ? value : []);
const now = () => Date.now() / 1000;
const SEAT_ENDED_ERROR = "This account's sign-in has ended. Sign in to it again.";

export function usageContext() {
  const monitor = state.monitor || {};
  return {
    nowSeconds: now(),
    policies: list(state.snapshot && state.snapshot.policies),
    limits: list(monitor.limited),
    signInRequired: list(monitor.sign_in_required),
  };
}

export function countdownText(target, format, at) {
  return format === 'long' ? countdownLong(target, at) : countdownShort(target, at);
}

// A countdown element: the timer rewrites it, the pause freezes it.
function countdown(target, format, className) {
  const element = makeElement('span', className);
  element.dataset.countdown = format;
  element.dataset.target = String(target);
  if (accountsView.paused) {
    const frozen = accountsView.frozen.get(String(target) + '|' + format);
    element.textContent = frozen !== undefined ? frozen : translate(format === 'long' ? 'Countdown paused' : 'paused');
  } else {
    element.textContent = countdownText(target, format, now());
  }
  return element;
}

function timeElement(seconds, label) {
  return el('time', { datetime: new Date(seconds * 1000).toISOString(), title: fullDateTime(seconds) }, label);
}

export function resetDisplay(time, labelOf) {
  if (countdownLong(time, now()) === translate('Time unavailable')) return makeElement('span', 'reset-display', translate('Time unavailable'));
  return el('span', { className: 'reset-display' }, timeElement(time, labelOf(shortDateTime(time))), ' · ', countdown(time, 'long', 'reset-remaining'));
}

export function waitDisplay(prefix, time, estimated) {
  return el('span', {}, prefix, ' ', countdown(time, 'compact', 'usage-countdown'), ' · ', timeElement(time, shortDateTime(time)),
    estimated ? ' · ' + translate('estimated') : null);
}

function flagsOf(account) {
  const snapshot = state.snapshot;
  const projects = list(snapshot.projects);
  const tokens = projects.find((project) => project.tokens);
  return {
    current: isCurrentAccount(account, state.current),
    selected: isSelectedRoute(account, snapshot),
    signIn: list(state.monitor && state.monitor.sign_in_required).includes(account.id),
    project: projects.some((project) => project.pool === account.pool),
    outsideTokens: account.provider === 'claude' && account.kind === 'api_key' && (!tokens || account.pool !== tokens.pool),
    given: Object.prototype.hasOwnProperty.call(snapshot.assigned_to || {}, account.id),
    elsewhere: Object.prototype.hasOwnProperty.call(snapshot.elsewhere || {}, account.id),
    machine: machineOfAccount(snapshot, account),
  };
}

// The usage line under the meter, by display state.
function usageLine(account, display, context) {
  const usage = account.usage;
  const health = account.usage_health;
  const accountNow = accountState(account, context);
  switch (display) {
    case 'blocked': {
      const hold = liveHold(account, context);
      const title = hold ? translate(hold.source === 'managed' ? 'A managed request was refused with a rate limit.'
        : 'Claude Code reported a usage or spend limit. The retry hold may be estimated.') : null;
      if (accountNow.until === null) return { content: translate('Reset time unavailable'), title };
      const retry = Boolean(hold && hold.until === accountNow.until && holdLabel(hold) !== 'Limit resets');
      return { content: waitDisplay(retry ? translate('Retry in') : translate('Back in'), accountNow.until, retry), title };
    }
    case 'failed': {
      const next = nextCheckAfterFailure(account);
      return { content: next !== null ? translate('Check failed · next {date}', { date: shortDateTime(next) }) : translate('Check failed · check usage to retry') };
    }
    case 'stale': {
      if (usageFreshness(usage, freshnessLimit(account, context.policies), context.nowSeconds).resetPassed) {
        return { content: translate('Reset since check · awaiting a new one') };
      }
      const reset = resetOfMostUsed(usage);
      return { content: isValidTime(reset) ? translate('Stale · reported reset {date}', { date: shortDateTime(reset) }) : translate('Stale · awaiting a new check') };
    }
    case 'available':
    case 'low': {
      const reset = resetOfMostUsed(usage);
      return { content: isValidTime(reset) ? waitDisplay(translate('Resets in'), reset, false) : translate('Reset time unavailable') };
    }
    case 'unknown':
      if (account.enabled !== false && isOAuth(account)) {
        return { content: health ? translate('Next check {date}', { date: shortDateTime(health.next_check_at) }) : translate('Waiting for the first check') };
      }
      return { content: translate('Not checked automatically') };
    case 'sign_in': return { content: translate('Sign in to check usage') };
    case 'disabled': return { content: translate('Not checked while disabled') };
    default: return { content: translate('Not checked automatically · Quota checks need OAuth') };
  }
}

function usageCell(account, display, context) {
  const usage = account.usage;
  const used = usage ? highestUsed(usage) : null;
  const parts = [];
  if (used !== null) {
    const stale = display === 'stale' || display === 'failed';
    const meter = el('meter', { className: 'usage-meter is-' + display, min: 0, max: 100, value: Math.min(100, Math.max(0, used)) });
    parts.push(el('div', { className: 'usage-line' }, meter, el('strong', { className: 'usage-pct' }, Math.round(used) + '%'),
      el('span', { className: 'usage-age' + (stale ? ' is-warn' : ''), title: translate('Checked {date}', { date: shortDateTime(usage.observed_at) }) },
        agoText(usage.observed_at, context.nowSeconds))));
  } else {
    const text = account.kind === 'api_key' ? translate('API billing')
      : account.kind === 'setup_token' ? translate('No quota check') : translate('Usage unknown');
    parts.push(makeElement('div', 'usage-line usage-unknown', text));
  }
  const line = usageLine(account, display, context);
  const sub = el('div', { className: 'usage-sub is-' + display, title: line.title || null }, line.content);
  parts.push(sub);
  let label = translate(DISPLAY_LABELS[display]);
  if (used !== null) label += translate(', {percent}% used', { percent: Math.round(used) });
  label += '. ' + sub.textContent;
  if (!usage) return el('div', { className: 'row-usage', role: 'group', 'aria-label': label }, parts);
  const open = accountsView.unfolded.has(account.id);
  const button = makeButton('', () => {
    if (open) accountsView.unfolded.delete(account.id); else accountsView.unfolded.add(account.id);
    render();
    focusKey('quota-' + account.id);
  }, 'row-usage', 'quota-' + account.id);
  button.setAttribute('aria-expanded', String(open));
  button.setAttribute('aria-label', label + ' ' + translate('Show quota windows.'));
  button.append(...parts);
  return button;
}

// The usage cell of an account that lives on another machine: what that machine last reported,
// else this computer's own last check. Never a button, so such a row does not unfold.
function remoteUsageCell(account, machine, context) {
  readMachineList();
  const name = machineLabel(machine, state.snapshot.machines);
  const used = account.usage ? highestUsed(account.usage) : null;
  const own = used !== null ? { used, observedAt: account.usage.observed_at } : null;
  const view = remoteUsage(accountThere(machine.pool, account.id), own, name, context.nowSeconds);
  const parts = [];
  if (view.percent !== null && view.at !== null) {
    const warn = view.tone === 'stale' || view.tone === 'failed';
    parts.push(el('div', { className: 'usage-line' },
      el('meter', { className: 'usage-meter is-' + view.tone, min: 0, max: 100, value: Math.min(100, Math.max(0, view.percent)) }),
      el('strong', { className: 'usage-pct' }, Math.round(view.percent) + '%'),
      el('span', { className: 'usage-age' + (warn ? ' is-warn' : ''), title: view.ownCheck
        ? translate('Checked on this computer {date}', { date: shortDateTime(view.at) })
        : translate('Checked on {machine} {date}', { machine: name, date: shortDateTime(view.at) }) }, agoText(view.at, context.nowSeconds))));
  } else {
    parts.push(makeElement('div', 'usage-line usage-unknown', translate('Usage unknown')));
  }
  const lineClass = 'usage-sub usage-remote' + (view.tone === 'stale' || view.tone === 'failed' ? ' is-' + view.tone : '');
  parts.push(makeElement('div', lineClass, view.line));
  const label = view.percent !== null ? translate('{percent}% used', { percent: Math.round(view.percent) }) + '. ' + view.line : view.line;
  return el('div', { className: 'row-usage', role: 'group', 'aria-label': label }, parts);
}

function quotaDetails(account, display, context) {
  const usage = account.usage;
  const windows = list(usage.windows).length > 0 ? usage.windows
    : [{ name: translate('Highest reported window'), used_percent: usage.used_percent, resets_at: usage.resets_at, madeUp: true }];
  const box = el('div', { className: 'quota-details' });
  const hold = liveHold(account, context);
  if (hold) {
    const resets = holdLabel(hold) === 'Limit resets';
    box.append(el('div', { className: 'quota-window' }, el('strong', {}, holdExplanation(hold)), ' ',
      resetDisplay(hold.until, (date) => translate(resets ? 'Limit resets {date}' : 'Retry hold until {date}', { date }))));
    const reason = extraUsageReason(hold.reason);
    if (reason) box.append(makeElement('div', 'quota-window', reason));
  }
  for (const window of windows) {
    const name = window.name && isFeatureWindow(window) ? featureWindowName(window.name) : window.name;
    const percent = Math.round(Number(window.used_percent));
    const row = el('div', { className: 'quota-window' });
    if (isPast(window.resets_at, context.nowSeconds)) {
      row.append(makeElement('div', '', translate('{name} · usage unknown since reset', { name })),
        makeElement('div', '', translate('Reset {date} · {percent}% was used before', { date: shortDateTime(window.resets_at), percent })));
    } else {
      row.append(makeElement('div', '', translate('{name} · {percent}% used', { name, percent })));
      if (!(window.madeUp && (display === 'available' || display === 'low'))) {
        row.append(isValidTime(window.resets_at)
          ? resetDisplay(window.resets_at, (date) => translate('Resets {date}', { date }))
          : makeElement('span', '', translate('Reset time unavailable')));
      }
    }
    box.append(row);
  }
  box.append(makeElement('div', 'quota-window', translate('{source} · Observed {date}', { source: usage.source || '', date: shortDateTime(usage.observed_at) })));
  const health = account.usage_health;
  if (health && health.status === 'failed') box.append(makeElement('div', 'quota-window', translate('Last quota check failed. Not eligible for automatic switching until a check succeeds.')));
  if (account.enabled !== false && isOAuth(account) && health) {
    box.append(makeElement('div', 'quota-window', translate('Checked {age} · Next check {date}',
      { age: agoText(health.checked_at, context.nowSeconds), date: shortDateTime(health.next_check_at) })));
  } else if (account.enabled === false || !isOAuth(account)) {
    box.append(makeElement('div', 'quota-window', translate(isOAuth(account) ? 'Not checked automatically while disabled' : 'Not checked automatically · Quota checks need OAuth')));
  }
  return box;
}

export function moveToTokens(account, snapshot, focus) {
  const tokens = list(snapshot.projects).find((project) => project.tokens);
  const name = tokens ? displayGroupName(tokens) : translate('Pay-per-token keys');
  return runChange(() => commandBridge.moveAccount(account.id, tokens ? tokens.pool : 'tokens'),
    () => translate('{label} moved to group “{name}”.', { label: account.label, name }), focus);
}

function selectAccount(account, focus) {
  return runChange(() => commandBridge.select(account),
    () => translate('{label} selected for the next managed request {where}.', { label: account.label, where: groupPhrase(account.pool, state.snapshot.projects) }),
    focus);
}

// A recorded location that can be handed to ssh as a target.
const SSH_TARGET = /^[A-Za-z0-9._@:][A-Za-z0-9._@:-]{0,254}$/;
export const isSshTarget = (location) => typeof location === 'string' && SSH_TARGET.test(location);

const takeBack = (account, focus) => runChange(() => commandBridge.assignAccount(account.id, null),
  () => translate('{label} is back: Lanternwick may use it again.', { label: account.label }), focus);

const signInAgain = (account) => startSignIn(account.provider, account.label, account.pool);

function disabledAction(account, flags, key) {
  const quiet = 'button row-button quiet';
  const location = (state.snapshot.locations || {})[account.id];
  if (flags.elsewhere && !flags.machine && isSshTarget(location)) {
    return makeButton(translate('Call back'), () => runChange(() => commandBridge.recallAccount(account.id, location, null),
      (answer) => returnedText(account.label, translate('{label} is back on this computer.', { label: account.label }), answer, state.snapshot.projects),
      key), quiet, key);
  }
  if (flags.elsewhere && !flags.machine) {
    return makeButton(translate('Use here'), () => runChange(() => commandBridge.markElsewhere(account.id, false, null),
      () => translate('{label} is used on this computer again.', { label: account.label }), key), quiet, key);
  }
  if (flags.machine) return makeButton(translate('Call back'), () => openBringBackDialog(account, flags.machine), quiet, key);
  return makeButton(translate('Enable'), () => runChange(() => commandBridge.update(account.id, account.label, true),
    () => translate('{label} enabled.', { label: account.label }), key), quiet, key);
}

function rowPrimaryAction(account, flags, display) {
  const key = 'primary-' + account.id;
  if (flags.given && account.enabled !== false) return makeButton(translate('Take back'), () => takeBack(account, key), 'button row-button quiet', key);
  const action = rowAction(account, flags);
  const label = (text) => el('span', { className: 'row-state', tabindex: '-1', 'data-focus': key }, translate(text));
  switch (action) {
    case 'in_use': return label('✓ In use');
    case 'selected': return label('✓ Selected');
    case 'switch': {
      const button = makeButton(translate('Switch'), () => runChange(() => commandBridge.activateNative(account.id),
        () => switchedText(account.label),
        key), 'button row-button', key);
      button.title = translate('Make this the Claude Code account on this computer');
      return button;
    }
    case 'select': return makeButton(translate('Select'), () => selectAccount(account, key), 'button row-button', key);
    case 'move_tokens': return makeButton(translate('Move to Pay-per-token keys'), () => moveToTokens(account, state.snapshot, key), 'button row-button', key);
    case 'sign_in': return makeButton(translate('Sign in again'), () => signInAgain(account), 'button row-button', key);
    case 'disabled': {
      const button = disabledAction(account, flags, key);
      if (button) return button;
      return el('span', { className: 'row-state' }, translate(DISPLAY_LABELS[display]));
    }
    default: return el('span', { className: 'row-state' }, translate(DISPLAY_LABELS[display]));
  }
}

function rowMenu(account, flags) {
  const items = [];
  const enabled = account.enabled !== false;
  const focus = 'menu-' + account.id;
  const checkUsage = {
    label: translate('Check usage'),
    action: () => runChange(() => commandBridge.probe(account.id), 'Usage observation updated.', focus, account.id),
  };
  const edit = { label: translate('Rename or disable…'), action: () => openEditDialog(account) };
  const remove = { label: translate('Remove…'), className: 'danger', action: () => openRemoveDialog(account) };
  const giveLabel = flags.given ? 'Which agent…' : 'Give to an agent…';
  const give = { label: translate(giveLabel), action: () => openGiveToAgentDialog(account) };
  if (flags.given) {
    if (enabled && isOAuth(account)) items.push(checkUsage);
    if (enabled) items.push({ label: translate('Use anyway…'), action: () => openUseAnywayDialog(account) });
    items.push(give, { label: translate('Take back'), action: () => takeBack(account, focus) }, edit, remove);
  } else {
    if (enabled && account.provider === 'claude' && isOAuth(account) && account.external_identity && !flags.project && !flags.selected) {
      items.push({ label: translate('Select for managed sessions'), action: () => selectAccount(account, focus) });
    }
    if (enabled && isOAuth(account)) items.push(checkUsage);
    if (enabled) items.push({ label: translate('Launch…'), action: () => openLaunchDialog(account) });
    if (isOAuth(account) && !flags.signIn && !flags.machine) items.push({ label: translate('Sign in again'), action: () => signInAgain(account) });
    if (flags.machine) items.push({ label: translate('Bring here…'), action: () => openBringBackDialog(account, flags.machine) });
    else items.push({ label: translate('Move to another group…'), action: () => openMoveDialog(account, flags.current) });
    if (list(state.snapshot.organizations).length > 0) items.push({ label: translate('Organization…'), action: () => openOrganizationDialog(account) });
    items.push({ label: translate(flags.elsewhere ? 'Where it works…' : 'Used on another machine'), action: () => openWhereItWorksDialog(account) });
    items.push(give);
    if (isOAuth(account) && (flags.machine || (enabled && !flags.elsewhere))) {
      items.push({ label: translate('Move to another machine…'), action: () => openMoveToMachineDialog([account.id], null) });
    }
    if (isOAuth(account) && enabled && !flags.elsewhere) items.push({ label: translate('Hand over…'), action: () => openHandOverDialog(account) });
    items.push(edit, remove);
  }
  return menuButton(account.id, translate('More actions for {label}', { label: account.label }), items);
}

export function accountRow(account) {
  const snapshot = state.snapshot;
  const context = usageContext();
  const flags = flagsOf(account);
  const display = displayState(account, context);
  const attention = list(state.attention && state.attention.items).find((item) => item.account_id === account.id);
  const classes = ['account-row'];
  if (flags.current) classes.push('is-current');
  if (flags.selected) classes.push('is-selected');
  if (account.enabled === false) classes.push('is-disabled');
  if (!flags.signIn && attention) classes.push('needs-attention');
  let name = translate('{label}, {provider}, {group}', { label: account.label, provider: providerName(account.provider), group: groupName(account.pool, snapshot.projects) });
  if (flags.current) name += translate(', in use by the CLI');
  if (flags.selected) name += translate(', selected for managed sessions');
  const row = el('article', { className: classes.join(' '), role: 'listitem', 'aria-label': name, 'data-state': display });

  row.append(el('span', { className: 'provider-icon ' + account.provider, 'aria-hidden': 'true', title: translate(DISPLAY_LABELS[display]) },
    account.provider === 'claude' ? '✳' : '◎'));

  const badges = [];
  if (flags.current) badges.push(makeElement('span', 'badge current-badge', translate(account.provider === 'claude' ? 'In Claude Code' : 'In Codex CLI')));
  if (flags.signIn) badges.push(makeElement('span', 'badge danger-badge', translate('Sign in again')));
  else if (attention && ATTENTION_REASONS[attention.reason]) {
    badges.push(el('span', { className: 'badge danger-badge', title: attentionText(attention.reason) }, translate('Needs attention')));
  }
  const given = (snapshot.assigned_to || {})[account.id];
  const elsewhere = Object.prototype.hasOwnProperty.call(snapshot.elsewhere || {}, account.id);
  if (given) {
    badges.push(el('span', { className: 'badge', title: translate('Lanternwick checks its usage but never selects it or switches to it by itself.') },
      translate('Given to {agent}', { agent: given })));
  }
  if (elsewhere) {
    const machine = machineOfAccount(snapshot, account);
    const location = machine ? machineLabel(machine, snapshot.machines) : (snapshot.locations || {})[account.id];
    badges.push(el('span', { className: 'badge', title: translate('Marked as used on another machine: this computer never renews it or switches to it, by hand or automatically.') },
      location ? translate('On {location}', { location }) : translate('On another machine')));
  }
  if (!given && !elsewhere && account.enabled === false) badges.push(makeElement('span', 'badge off-badge', translate('Disabled')));
  for (const project of sharedInto(snapshot, account)) {
    badges.push(el('span', { className: 'badge', title: translate('Also serves {name}.', { name: displayGroupName(project) }) }, displayGroupName(project)));
  }
  const email = account.external_identity && account.external_identity.email;
  const subParts = [];
  if (email && email !== account.label) subParts.push(email);
  if (account.kind !== 'oauth') subParts.push(kindName(account.kind));
  const sub = subParts.length ? subParts.join(' · ') : (account.kind === 'oauth' ? translate('OAuth') : '');
  row.append(el('div', { className: 'row-name' },
    el('div', { className: 'row-title' }, el('strong', { title: account.label }, account.label), badges),
    el('div', { className: 'row-sub', title: sub }, sub)));

  row.append(flags.machine ? remoteUsageCell(account, flags.machine, context) : usageCell(account, display, context));
  row.append(el('div', { className: 'row-primary' }, rowPrimaryAction(account, flags, display)));
  row.append(rowMenu(account, flags));
  if (!flags.machine && accountsView.unfolded.has(account.id) && account.usage) row.append(el('div', { className: 'row-details' }, quotaDetails(account, display, context)));
  const seat = seatEndedText(snapshot, account, context.signInRequired);
  if (seat) row.append(makeElement('div', 'row-error seat-ended', seat));
  const error = state.rowErrors.get(account.id);
  if (error && !(seat && error === SEAT_ENDED_ERROR)) row.append(el('div', { className: 'row-error', role: 'alert' }, translate(error)));
  return row;
}
