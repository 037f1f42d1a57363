// Automatic switching: the Accounts view's one-line bar, which leads to Settings, and the body of
// the Settings fold, which lists the enabled policies with the monitor's last decision, stops
// them, and turns switching on for the ordinary Claude Code in one step.

import { state } from '../state.js';
import { commandBridge, demoMode, pageLive } from '../bridge.js';
import { translate } from '../i18n.js';
import { providerName } from '../helpers.js';
import { canSwitchAutomatically, groupName, groupPhrase, nativeSwitchingPool, switchingSummary } from '../accounts.js';
import { el, makeElement, makeButton, menuButton } from '../dom.js';
import { openDialog, runDialogAction, makeSubmit, labelledField, makeChoice, makeInput, checkboxField, formNote } from '../dialog.js';
import { groupField } from './add-account.js';
import { openSettingsFold, runChange } from '../actions.js';

const list = (value) => (Array.isArray(value) ? value : []);

export const POLICY_DEFAULTS = {
  threshold_percent: 90, hysteresis_percent: 10, cooldown_seconds: 1800, max_age_seconds: 300, last_switched_at: null,
};

export const DECISION_TEXTS = {
  disabled: 'Automatic switching is off.',
  cooldown: 'Waiting for the cooldown to end.',
  below_threshold: 'Current usage is below the threshold.',
  no_eligible_account: 'No eligible account. Holding the current account.',
  stale_usage: 'Waiting for fresh usage. Holding the current account.',
  usage_unavailable: 'Usage unavailable. Holding the current account.',
  current_unavailable: 'Current account unavailable. Holding the current account.',
  limit_reached: 'The account in use hit a provider limit. An unlimited account is available; a switch is not yet confirmed.',
  limit_no_eligible_account: 'The account in use hit a provider limit, and no other account is free. Holding it.',
  switched_on_limit: 'Switched after the account in use hit a provider limit.',
  threshold_reached: 'Threshold reached. An eligible account is available; a switch is not yet confirmed.',
  expiring_headroom: 'Another account has unused quota that resets within a day. A switch to it is not yet confirmed.',
  switched_expiring: 'Switched to an account whose unused quota resets sooner.',
  runs_out_soon: 'At its current pace the account in use runs out within the hour. Another account has room; a switch is not yet confirmed.',
  switched_ahead: 'Switched before the account in use ran out at its pace.',
  switched: 'The monitor recorded a switch.',
  switch_failed: 'The switch failed. The current account stays selected; check Activity.',
  activation_failed: 'Switching Claude Code failed. Check which account it uses, then switch by hand.',
  claude_swap_switching: 'Claude Swap is switching Claude Code automatically, so Lanternwick does not. Turn off automatic switching in one of them; manual switches still work.',
};

export function decisionText(reason) {
  return translate(Object.hasOwn(DECISION_TEXTS, reason) ? DECISION_TEXTS[reason]
    : 'The monitor has evaluated this policy. Check Activity for recorded changes.');
}

export const targetName = (target) => (target === 'managed' ? translate('Managed route') : translate('Claude Code account'));

export const MONITOR_MISSING = 'Limits and sign-in states are unavailable right now. Refresh to retry.';
export const NEEDS_TWO = 'Automatic switching needs two accounts of one provider in one group. Add another account to turn it on.';
export const RENEWAL_BLOCKED = 'Claude is refusing sign-in renewals for every account right now. Saved accounts keep their last sign-in and are not renewed; Lanternwick tries again within the hour. If this stays, update Lanternwick.';

const samePolicy = (a, b) => a.provider === b.provider && a.pool === b.pool && a.target === b.target;
const monitorMissing = () => pageLive && !state.monitor;

// The policy "Turn on for Claude Code" stores: the stored one's figures when there is one.
export function claudeCodePolicy(policies, pool) {
  const wanted = { provider: 'claude', pool, target: 'claude_cli' };
  const stored = list(policies).find((policy) => samePolicy(policy, wanted)) || {};
  const figure = (name) => (stored[name] ?? POLICY_DEFAULTS[name]);
  return {
    ...wanted, enabled: true,
    threshold_percent: figure('threshold_percent'), hysteresis_percent: figure('hysteresis_percent'),
    cooldown_seconds: figure('cooldown_seconds'), max_age_seconds: figure('max_age_seconds'),
    last_switched_at: figure('last_switched_at'),
  };
}

export function switchingBar() {
  const snapshot = state.snapshot;
  const policies = list(snapshot && snapshot.policies);
  const section = el('section', { className: 'rotation-bar switching-status', 'aria-label': translate('Automatic switching') });
  if (monitorMissing()) section.append(makeElement('p', 'usage-error', translate(MONITOR_MISSING)));
  const head = canSwitchAutomatically(list(snapshot && snapshot.accounts), policies) ? switchingSummary(policies) : translate(NEEDS_TWO);
  section.append(el('div', { className: 'rotation-head' }, makeElement('span', '', head),
    makeButton(translate('Open Settings'), () => openSettingsFold('switching'), 'text-button', 'open-switching-settings')));
  if (state.monitor && state.monitor.renewal_blocked) section.append(makeElement('p', 'usage-caption', translate(RENEWAL_BLOCKED)));
  return section;
}

function turnOnButton(pool, policies, projects) {
  const policy = claudeCodePolicy(policies, pool);
  return makeButton(translate('Turn on for Claude Code'), () => runChange(() => commandBridge.setPolicy(policy),
    translate('Automatic switching is on for Claude Code {where}. It moves at {threshold}% used to an account with at least {headroom} points more headroom.',
      { where: groupPhrase(pool, projects), threshold: policy.threshold_percent, headroom: policy.hysteresis_percent }),
    'menu-policies'), 'button primary row-button', 'auto-on');
}

function policyRow(policy, projects, decisions) {
  const provider = providerName(policy.provider);
  const where = groupPhrase(policy.pool, projects);
  const parts = [provider, groupName(policy.pool, projects), targetName(policy.target),
    translate('at {percent}% used', { percent: policy.threshold_percent ?? POLICY_DEFAULTS.threshold_percent })];
  const decision = decisions.find((entry) => entry && samePolicy(entry, policy));
  if (decision) parts.push(decisionText(decision.reason));
  const stop = makeButton(translate('Stop'), () => runChange(() => commandBridge.setPolicy({ ...policy, enabled: false }),
    translate('Automatic switching stopped for {provider} {where}.', { provider, where }), 'menu-policies'),
  'button quiet row-button', 'stop-' + [policy.provider, policy.pool, policy.target].join('-'));
  stop.setAttribute('aria-label', translate('Stop automatic switching for {provider} {where} · {target}',
    { provider, where, target: targetName(policy.target) }));
  return el('li', { className: 'rotation-row' }, makeElement('span', 'usage-caption', parts.join(' · ')), stop);
}

export function switchingPanel() {
  const snapshot = state.snapshot;
  const accounts = list(snapshot.accounts);
  const policies = list(snapshot.policies);
  const projects = snapshot.projects;
  if (!canSwitchAutomatically(accounts, policies)) return makeElement('p', 'rotation-note usage-caption', translate(NEEDS_TWO));
  const panel = makeElement('div', 'rotation-panel');
  if (monitorMissing()) panel.append(makeElement('p', 'usage-error', translate(MONITOR_MISSING)));
  const enabled = policies.filter((policy) => policy.enabled);
  const head = el('div', { className: 'rotation-head' },
    el('strong', {}, enabled.length > 0 ? translate('Automatic switching is on') : translate('Automatic switching is off')));
  const pool = nativeSwitchingPool(accounts, policies, list(projects).map((project) => project.pool));
  const actions = el('div', { className: 'rotation-actions' });
  if (pool !== null) actions.append(turnOnButton(pool, policies, projects));
  actions.append(policiesMenu(policies, projects));
  head.append(actions);
  panel.append(head);
  const decisions = list(state.monitor && state.monitor.decisions);
  if (enabled.length > 0) {
    panel.append(el('ul', { className: 'rotation-list' }, enabled.map((policy) => policyRow(policy, projects, decisions))));
  } else {
    panel.append(makeElement('p', 'usage-caption', translate('When the account in use nears its limit, Lanternwick can move to the saved account with the most quota left.')));
  }
  const swap = state.monitor && state.monitor.claude_swap_accounts;
  if (typeof swap === 'number' && swap > 0) {
    panel.append(makeElement('p', 'usage-caption', translate('Claude Swap is running and renews {n} of these accounts. Lanternwick takes their newest sign-ins from it and does not renew them itself.', { n: swap })));
  }
  if (state.monitor && state.monitor.renewal_blocked) panel.append(makeElement('p', 'usage-caption', translate(RENEWAL_BLOCKED)));
  if (demoMode) panel.append(makeElement('p', 'usage-caption', translate('Demo policies are editable fixtures; no switching runs here.')));
  return panel;
}

// ---- the settings menu and the policy editor

function policiesMenu(policies, projects) {
  const items = policies.map((policy) => ({
    label: translate('Edit {provider} {where} · {target}…', {
      provider: providerName(policy.provider), where: groupPhrase(policy.pool, projects), target: targetName(policy.target),
    }),
    action: () => openPolicyEditor(policy),
  }));
  items.push({ label: translate('New automatic switching…'), action: () => openPolicyEditor(null) });
  return menuButton('policies', translate('Automatic switching settings'), items, 'icon-button', '\u2699');
}

function numberInput(value, min, max, step) {
  const input = makeInput(String(value), 'number');
  Object.assign(input, { min: String(min), max: String(max), step: String(step) });
  return input;
}

export function openPolicyEditor(policy) {
  const editing = policy !== null;
  const stored = () => list(state.snapshot && state.snapshot.policies);
  const handle = openDialog(translate('Automatic switching'),
    translate('Choose the provider and group it watches. It moves only to a fresh account in the same group; with none, the current account stays.'),
    'menu-policies');
  const provider = makeChoice([['claude', 'Claude Code'], ['codex', 'Codex CLI']], editing ? policy.provider : 'claude');
  const group = groupField(editing ? policy.pool : 'default', editing);
  const target = makeChoice([['managed', translate('Managed route')], ['claude_cli', translate('Claude Code account')]], editing ? policy.target : 'managed');
  const threshold = numberInput(POLICY_DEFAULTS.threshold_percent, 0.1, 100, 'any');
  const headroom = numberInput(POLICY_DEFAULTS.hysteresis_percent, 0, 100, 'any');
  const cooldown = numberInput(POLICY_DEFAULTS.cooldown_seconds, 0, 604800, 1);
  const maxAge = numberInput(POLICY_DEFAULTS.max_age_seconds, 1, 86400, 1);
  const enabled = el('input', { type: 'checkbox' });
  const fill = (from) => {
    const source = from || POLICY_DEFAULTS;
    threshold.value = String(source.threshold_percent ?? POLICY_DEFAULTS.threshold_percent);
    headroom.value = String(source.hysteresis_percent ?? POLICY_DEFAULTS.hysteresis_percent);
    cooldown.value = String(source.cooldown_seconds ?? POLICY_DEFAULTS.cooldown_seconds);
    maxAge.value = String(source.max_age_seconds ?? POLICY_DEFAULTS.max_age_seconds);
    enabled.checked = Boolean(from && from.enabled);
  };
  const current = () => ({ provider: provider.value, pool: group.value(), target: target.value });
  const storedFor = (wanted) => stored().find((entry) => samePolicy(entry, wanted)) || null;
  fill(editing ? policy : null);
  if (editing) {
    for (const control of [provider, target]) {
      control.disabled = true;
      control.dataset.locked = 'true';
    }
  } else {
    // The Claude Code account is a target of Claude Code only.
    const fitTarget = () => {
      const cliOption = target.querySelector('option[value="claude_cli"]');
      cliOption.disabled = provider.value !== 'claude';
      if (cliOption.disabled && target.value === 'claude_cli') target.value = 'managed';
    };
    // A new policy opens on the defaults; a changed choice shows what is stored for it.
    const follow = () => {
      fitTarget();
      fill(storedFor(current()));
    };
    provider.addEventListener('change', follow);
    target.addEventListener('change', follow);
    group.onChange(follow);
    fitTarget();
  }
  for (const input of [threshold, headroom]) input.addEventListener('input', () => headroom.setCustomValidity(''));
  handle.body.append(el('div', { className: 'form-grid' },
    labelledField(translate('Provider'), provider), group.node, labelledField(translate('Target'), target),
    labelledField(translate('Switch at usage (%)'), threshold),
    labelledField(translate('Headroom below threshold (points)'), headroom, translate('The candidate must stay this many points below the switching threshold.')),
    labelledField(translate('Cooldown (seconds)'), cooldown), labelledField(translate('Maximum usage age (seconds)'), maxAge)),
  checkboxField(enabled, translate('Turn on automatic switching')),
  formNote(translate('Switching Claude Code automatically needs OAuth accounts with a known owner. In managed sessions it takes effect from the next request; a response already in progress keeps its account.')));
  handle.actions.append(makeSubmit(translate('Save')));
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!(Number(headroom.value) < Number(threshold.value))) headroom.setCustomValidity(translate('Headroom must be less than the usage threshold.'));
    if (!handle.form.reportValidity()) return;
    const wanted = current();
    const previous = storedFor(wanted);
    const saved = {
      ...wanted, enabled: enabled.checked,
      threshold_percent: Number(threshold.value), hysteresis_percent: Number(headroom.value),
      cooldown_seconds: Number(cooldown.value), max_age_seconds: Number(maxAge.value),
      last_switched_at: previous ? previous.last_switched_at ?? null : null,
    };
    runDialogAction(handle, () => commandBridge.setPolicy(saved),
      saved.enabled ? translate('Automatic switching saved and turned on.') : translate('Automatic switching saved; it is off.'));
  });
  (editing ? threshold : provider).focus();
}
