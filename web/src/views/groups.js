// The Groups view (called "Classes" in the navigation): one card per group with its accounts and
// repositories, the group editor, the foldless groups, and the folder rules with their dialog.
// The group roots are read lazily and kept for the page's life with the signature they were read
// for. Page thread only.

import { state } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate, pluralText } from '../i18n.js';
import {
  DISPLAY_LABELS, MACHINE_POOL_PREFIX, accountOwnership, displayGroupName, displayState, fitsNone, fitsOrSuggested, groupName,
  noSignedInAccountText, ownershipList, projectOrganizations, ruleState, activeRules, servesPool,
} from '../accounts.js';
import { KEEP_FOR_CHOICES, baseName, groupSummaryLine, ruleExpiry } from '../routing.js';
import { isInUseAccount, providerName, shortDateTime } from '../helpers.js';
import { loosePools } from '../machines.js';
import { el, makeElement, makeButton, menuButton, fold, render, focusKey, showNotice } from '../dom.js';
import { navigate, openSettingsFold, runChange } from '../actions.js';
import { ceilingLine, tokensGroupCeilingLine } from '../ceilings.js';
import { chainsHeld, groupChainSummary, groupFallback } from './chains.js';
import {
  openDialog, openConfirmation, runDialogAction, labelledField, fieldGroup, makeInput, makeChoice, makeSubmit, checkboxField, formNote,
  folderField, folderListField, chooseFolders, lastChosenFolder,
} from '../dialog.js';
import { usageContext } from './account-row.js';
import { otherMachinesPanel } from './machines-panel.js';
import { diskMapFold } from './disk-map.js';
import { describeWithHint, ensureRoots, groupHint, repositoriesOf, rootsOf } from './group-roots.js';
import { feedBadgeFor, feedControls, feedMap, refreshFeed } from './feed.js';
import { groupCeiling, groupKeyState, openCeilingDialog, readCeilings, tokensQuestionCards } from './api-keys.js';

const list = (value) => (Array.isArray(value) ? value : []);
const nowSeconds = () => Date.now() / 1000;
const REPOSITORIES_SHOWN = 6;
const KIND_WORDS = { clone: () => translate('clone'), worktree: () => translate('worktree'), module: () => translate('module'), data: () => translate('agent data') };

const view = { expanded: new Set() };

const projects = () => list(state.snapshot && state.snapshot.projects);
const accounts = () => list(state.snapshot && state.snapshot.accounts);
const isClaudeKey = (account) => account.provider === 'claude' && account.kind === 'api_key';

// ---- shared blocks

export function emptyState(title, text, className = '') {
  return el('section', { className: ('empty-state ' + className).trim() },
    el('span', { className: 'empty-symbol', 'aria-hidden': 'true' }, '◇'), el('h2', {}, title), makeElement('p', '', text));
}

// ---- group cards

function groupAccounts(project) {
  return accounts().filter((account) => servesPool(state.snapshot, account, project.pool));
}

function accountLine(account, project) {
  const parts = [account.label, providerName(account.provider)];
  if (account.pool !== project.pool) parts.push(translate('shared from {name}', { name: groupName(account.pool, projects()) }));
  parts.push(translate(DISPLAY_LABELS[displayState(account, usageContext())]));
  const item = el('li', { className: 'group-account' }, parts.join(' · '));
  const routes = (state.snapshot && state.snapshot.routes) || {};
  if (routes[account.provider + ':' + project.pool] === account.id) item.append(' ', makeElement('span', 'badge', translate('Used now')));
  return item;
}

function accountsPart(project, members) {
  const parts = [el('h3', {}, translate('Accounts'))];
  if (project.off) {
    parts.push(makeElement('p', 'form-note', translate('Switched off: no folder runs on this group\'s accounts while it is off. Turn it on from its menu.')));
  }
  if (project.tokens) {
    parts.push(makeElement('p', 'form-note', translate('Claude API keys, charged per token. Folders join only when you add them, and the group runs only while it is on, under its daily ceiling.')));
  }
  if (members.length === 0) {
    parts.push(makeElement('p', 'form-note', translate('No accounts yet, so sessions in these folders use your other accounts until you add one.')));
  } else {
    parts.push(el('ul', { className: 'group-accounts', 'aria-label': translate('Accounts') }, members.map((account) => accountLine(account, project))));
  }
  return parts;
}

function repositoryBlock(repository) {
  const rows = repository.rows.map((row) => {
    const note = row.depth ? [row.kind ? (KIND_WORDS[row.kind] ? KIND_WORDS[row.kind]() : row.kind) : null, row.branch].filter(Boolean).join(' · ') : row.branch || '';
    return el('li', { className: row.depth ? 'repository-row derived-folder' : 'repository-row' },
      el('span', { title: row.folder }, row.depth ? baseName(row.folder) : row.folder), note ? makeElement('span', 'folder-note', ' · ' + note) : null);
  });
  return el('li', { className: 'repository' },
    el('strong', {}, repository.name), ' ', makeElement('span', 'form-note', pluralText(repository.rows.length, ['{n} folder', '{n} folders'])),
    el('ul', { className: 'repository-rows' }, rows));
}

function repositoriesPart(project, repos) {
  const parts = [el('h3', {}, translate('Repositories'))];
  if (project.tokens && list(project.folders).length === 0) {
    parts.push(makeElement('p', 'form-note', translate('No folder yet: nothing runs on these keys.')),
      makeButton(translate('Add folder…'), () => addFolders(project), 'text-button', 'add-folder-' + project.pool));
    return parts;
  }
  const expanded = view.expanded.has(project.pool);
  const shown = expanded ? repos : repos.slice(0, REPOSITORIES_SHOWN);
  parts.push(el('ul', { className: 'repository-list' }, shown.map(repositoryBlock)));
  if (repos.length > REPOSITORIES_SHOWN || expanded) {
    const key = 'repositories-' + project.pool;
    parts.push(makeButton(expanded ? translate('Show fewer repositories') : translate('Show all repositories ({n})', { n: repos.length }), () => {
      if (expanded) view.expanded.delete(project.pool); else view.expanded.add(project.pool);
      render();
      focusKey(key);
    }, 'text-button', key));
  }
  return parts;
}

async function addFolders(project) {
  const start = list(project.folders).length ? project.folders[project.folders.length - 1] : null;
  let failed = '';
  const chosen = await chooseFolders(start, (text) => { failed = text; });
  if (failed) { showNotice(failed, true); render(); return; }
  if (!chosen || chosen.length === 0) return;
  const folders = [...new Set([...list(project.folders), ...chosen])];
  const added = folders.length - list(project.folders).length;
  const name = displayGroupName(project);
  await runChange(() => commandBridge.saveProject({
    pool: project.pool, name: project.name, folders,
    accountIds: accounts().filter((account) => account.pool === project.pool).map((account) => account.id),
    baseFolders: list(project.folders),
  }), pluralText(added, ['Added one folder to {name}.', 'Added {n} folders to {name}.'], { name }), 'menu-group-' + project.pool);
}

function groupMenu(project) {
  const name = displayGroupName(project);
  const focus = 'menu-group-' + project.pool;
  const items = [{ label: translate('Edit'), action: () => openGroupEditor(project) }];
  const scope = { kind: 'project', pool: project.pool };
  if (project.tokens) {
    items.push({ label: translate('Add folder…'), action: () => addFolders(project) },
      { label: translate('Daily ceiling…'), action: () => openCeilingDialog(scope, focus) });
  }
  if (project.off) {
    // The pay-per-token group serves nothing without a ceiling: turning it on asks for one first.
    const held = groupCeiling(project.pool);
    items.push({ label: translate('Turn on'), action: project.tokens && held.read && !held.ceiling ? () => openCeilingDialog(scope, focus)
      : () => runChange(() => commandBridge.projectSwitch(project.pool, true), translate('{name} is on.', { name }), focus) });
  } else {
    items.push({ label: translate('Turn off…'), action: () => openConfirmation(translate('Turn off {name}?', { name }),
      translate('Sessions in its folders stop being served: each request gets a refusal until you turn the group on again. Its accounts and folders stay.'),
      translate('Turn off'), () => commandBridge.projectSwitch(project.pool, false), translate('{name} is off.', { name }), focus) });
  }
  const holdsKey = accounts().some((account) => account.pool === project.pool);
  if (!(project.tokens && holdsKey)) {
    items.push({ label: translate('Delete'), className: 'danger', action: () => openConfirmation(translate('Delete group?'),
      translate('Delete “{name}”. Its accounts stay saved and are no longer reserved for it; sessions in its folders use the usual selection again.', { name }),
      translate('Delete group'), () => commandBridge.removeProject(project.pool),
      translate('Group “{name}” deleted. Its accounts stay saved and are no longer reserved for it.', { name }), 'page-title') });
  }
  return menuButton('group-' + project.pool, translate('Actions for {name}', { name }), items);
}

const fallbackText = (kind) => (kind === 'own' ? translate('Fallback: own chain')
  : kind === 'machine' ? translate("Fallback: this computer's chain") : translate('Fallback: not set'));

function agentsAndKeysPart(project) {
  const parts = [el('h3', {}, translate('Agents and keys'))];
  if (chainsHeld()) {
    parts.push(el('p', {}, makeButton(fallbackText(groupFallback(project.pool)),
      () => navigate('agents', 'chain-edit-project-' + project.pool), 'text-button', 'group-chain-' + project.pool)));
  }
  const key = groupKeyState(project.pool);
  const keyText = key.state === 'own' ? (key.model ? translate('Own key · {model}', { model: key.model }) : translate('Own key'))
    : key.state === 'machine' ? translate("Uses the machine's key")
      : key.state === 'none' ? translate('No key: agents here cannot start on OpenRouter') : translate('Reading the OpenRouter key…');
  parts.push(el('p', {}, keyText, ' · ', makeButton(translate('Open API keys'), () => navigate('tokens'), 'text-button', 'group-keys-' + project.pool)));
  const ceiling = groupCeiling(project.pool);
  if (ceiling.read) parts.push(makeElement('p', 'usage-caption', ceilingLine(ceiling.ceiling)));
  return parts;
}

function spendingPart(project) {
  const parts = [el('h3', {}, translate('Spending'))];
  const held = groupCeiling(project.pool);
  const key = 'spending-' + project.pool;
  if (held.failed) {
    parts.push(el('p', {}, translate('Daily ceiling: not read'), ' ', makeButton(translate('Retry'), () => readCeilings(), 'text-button', key + '-retry')));
  } else {
    const line = held.read ? tokensGroupCeilingLine(held.ceiling, !project.off) : { text: translate('Reading the ceiling…'), reached: false };
    parts.push(makeElement('p', line.reached ? 'usage-error' : 'usage-caption', line.text),
      makeButton(held.ceiling ? translate('Change the ceiling…') : translate('Set a daily ceiling…'),
        () => openCeilingDialog({ kind: 'project', pool: project.pool }, key), 'text-button', key));
  }
  parts.push(makeElement('p', 'form-note', translate("Counted at Anthropic's list price from the tokens each answer reports. A price marked ≈ is an estimate.")));
  return parts;
}

// The warning under a card's heading: its accounts fit none of its organizations, or none of them
// is signed in (once the monitor's list is known).
function groupWarning(project, members) {
  const known = new Set(list(state.snapshot.organizations).map((organization) => organization.id));
  const organizations = projectOrganizations(project).filter((id) => known.has(id));
  if (organizations.length === 0) return null;
  const text = fitsNone(state.snapshot, projectOrganizations(project), members)
    ? translate('None of these accounts works for the organization this group serves. They serve this group anyway.')
    : noSignedInAccountText(state.snapshot, project, members, state.monitor ? state.monitor.sign_in_required : null);
  return text ? el('p', { className: 'notice group-warning', role: 'note' }, text) : null;
}

function groupCard(project, only) {
  const members = groupAccounts(project);
  const context = usageContext();
  const withRoom = members.filter((account) => ['available', 'low'].includes(displayState(account, context))).length;
  const repos = repositoriesOf(project);
  const aside = () => {
    const badges = el('div', { className: 'fold-aside' });
    if (project.off) badges.append(el('span', { className: 'badge', title: translate('No folder runs on this group\'s accounts while it is off.') }, translate('Switched off')));
    const fed = feedBadgeFor(project.pool);
    if (fed) badges.append(makeElement('span', 'badge', fed));
    badges.append(groupMenu(project));
    return badges;
  };
  const card = fold({
    key: 'group-' + project.pool, title: displayGroupName(project), level: 'h2', open: only, aside,
    stateText: groupSummaryLine({ accounts: members.length, withRoom, repositories: repos.length,
      chain: chainsHeld() ? groupChainSummary(project.pool) : null }),
    body: () => [...accountsPart(project, members), ...(project.tokens ? [] : feedControls(project)), ...repositoriesPart(project, repos),
      ...(project.tokens ? spendingPart(project) : agentsAndKeysPart(project))],
  });
  // The title is the group's name with the tip of its repositories, read out with the toggle.
  const hint = groupHint(project, { id: 'group-tip-card-' + project.pool });
  card.querySelector('.fold-title').replaceChildren(hint);
  describeWithHint(card.querySelector('.fold-toggle'), hint);
  const warning = groupWarning(project, members);
  if (warning) card.querySelector('.fold-body').before(warning);
  return card;
}

// ---- foldless groups

function foldlessNote() {
  const groups = loosePools(state.snapshot);
  if (groups.length === 0) return null;
  return el('div', { className: 'notice foldless-groups' },
    makeElement('p', '', pluralText(groups.length, ['One group holds accounts but has no folders, so no session uses them:',
      '{n} groups hold accounts but have no folders, so no session uses them:'])),
    el('ul', {}, groups.map(({ pool, accounts: members }) => el('li', {}, pool + ': ' + members.map((account) => account.label).join(', '), ' ',
      makeButton(translate('Move to the default group'), () => runChange(async () => {
        for (const account of members) await commandBridge.moveAccount(account.id, 'default');
      }, pluralText(members.length, ['The account is in the default group now.', '{n} accounts are in the default group now.']),
      'foldless-' + pool), 'text-button', 'foldless-' + pool)))),
    makeElement('p', '', translate("Or add them to a group with folders: Edit in that group's menu.")));
}

// ---- group editor

function editorCandidates(project) {
  const machines = new Set(list(state.snapshot.machines).map((machine) => machine.pool));
  const local = accounts().filter((account) => !(String(account.pool).startsWith(MACHINE_POOL_PREFIX) && machines.has(account.pool)));
  if (project && project.tokens) {
    const tokenPools = new Set(projects().filter((entry) => entry.tokens).map((entry) => entry.pool));
    return local.filter((account) => isClaudeKey(account) && (account.pool === project.pool || !tokenPools.has(account.pool)));
  }
  return local.filter((account) => !isClaudeKey(account) || (project && servesPool(state.snapshot, account, project.pool)));
}

// The organization fit of an account in the editor: nothing when it fits the checked organizations.
function fitNote(account, organizations, checked) {
  const snapshot = state.snapshot;
  if (fitsOrSuggested(snapshot, organizations, account)) return '';
  const names = ownershipList(accountOwnership(snapshot, account))
    .map((id) => (list(snapshot.organizations).find((organization) => organization.id === id) || {}).name || id);
  if (names.length) {
    return ' · ' + (checked ? translate('Works for {name}; serves this group anyway.', { name: names.join(', ') })
      : translate('Works for {name}.', { name: names.join(', ') }));
  }
  return ' · ' + (checked ? translate('Personal account; serves this group anyway.') : translate('Personal account.'));
}

// Opens the editor for `project`, or for a new group; `organizationId` makes it a new group of
// that organization (its name, the organization checked, and the accounts that fit it).
export function openGroupEditor(project = null, organizationId = null) {
  const tokens = Boolean(project && project.tokens);
  const organizations = list(state.snapshot && state.snapshot.organizations);
  const opening = project ? null : organizations.find((organization) => organization.id === organizationId) || null;
  const name = project ? displayGroupName(project) : opening ? opening.name : '';
  const handle = openDialog(project ? translate('Edit {name}', { name }) : translate('New group'), translate(tokens
    ? 'Add the folders whose sessions may run on these keys, one by one. With no folder, nothing runs on them.'
    : 'Add the group\'s repositories (folders) and choose the accounts that serve it. An account may serve several groups, and a repository may be in several groups.'));
  const nameInput = makeInput(name);
  nameInput.maxLength = 80;
  nameInput.placeholder = translate('e.g. Client Alpha');
  const folders = folderListField(handle, project ? list(project.folders) : [], 'group-folders', project ? rootsOf(project.pool) : null);
  handle.body.append(labelledField(translate('Group name'), nameInput),
    fieldGroup(translate('Folders'), folders.node),
    formNote(translate(tokens ? 'Only the folders you add here, subfolders included. Nothing joins this group by itself.'
      : 'The repositories and folders of this group; subfolders are included. Worktrees and clones of its repositories join it by themselves, and folders deleted from disk leave it. Add any other repository here, or from Repositories on disk.')));
  // The checked organizations in the order they were first present or checked.
  const showOrganizations = organizations.length > 0 && !tokens;
  let chosenOrganizations = project
    ? projectOrganizations(project).filter((id) => organizations.some((organization) => organization.id === id))
    : opening ? [opening.id] : [];
  const refits = [];
  if (showOrganizations) {
    const organizationBoxes = organizations.map((organization) => {
      const box = el('input', { type: 'checkbox', value: organization.id });
      box.checked = chosenOrganizations.includes(organization.id);
      box.addEventListener('change', () => {
        chosenOrganizations = box.checked ? [...chosenOrganizations.filter((id) => id !== organization.id), organization.id]
          : chosenOrganizations.filter((id) => id !== organization.id);
        for (const refit of refits) refit();
      });
      return checkboxField(box, organization.name);
    });
    handle.body.append(el('fieldset', { className: 'group-organizations' }, el('legend', {}, translate('Organizations')),
      el('div', { className: 'checkbox-list' }, organizationBoxes),
      formNote(translate('Sessions in this group\'s folders work in the context of the organizations you check, on any account the group holds; automatic switching tries their accounts first. With none checked, the group is personal.'))));
  }
  const candidates = editorCandidates(project);
  const boxes = candidates.map((account) => {
    const box = el('input', { type: 'checkbox', value: account.id });
    if (project) box.checked = servesPool(state.snapshot, account, project.pool);
    else if (opening) box.checked = fitsOrSuggested(state.snapshot, [opening.id], account) && !isInUseAccount(account, state.current);
    if (tokens && account.pool === project.pool) { box.checked = true; box.disabled = true; box.dataset.locked = 'true'; }
    let label = account.label + ' · ' + providerName(account.provider);
    if ((!project || account.pool !== project.pool) && account.pool !== 'default' && projects().some((entry) => entry.pool === account.pool)) {
      label += translate(' · in {name}, also serves this group', { name: groupName(account.pool, projects()) });
    }
    const text = document.createTextNode(label);
    const refit = () => { text.textContent = showOrganizations ? label + fitNote(account, chosenOrganizations, box.checked) : label; };
    refits.push(refit);
    box.addEventListener('change', refit);
    refit();
    return checkboxField(box, text);
  });
  handle.body.append(fieldGroup(translate('Accounts'), candidates.length ? el('div', { className: 'checkbox-list project-accounts' }, boxes)
    : formNote(translate('No accounts yet. Add accounts first, or save the group now and add them later.'))));
  handle.body.append(formNote(translate(tokens ? 'A key stays in this group until you remove its account.'
    : 'Accounts of this group you leave out move back to the default group. An account another group holds only stops serving this one.')));
  handle.actions.append(makeSubmit(project ? translate('Save group') : translate('Create group')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const chosen = tokens ? folders.value() : folders.require();
    if (!chosen) return;
    const trimmed = nameInput.value.trim();
    const storedName = project && trimmed === name ? project.name : trimmed;
    const accountIds = [...handle.body.querySelectorAll('.project-accounts input:checked')].map((box) => box.value);
    await runDialogAction(handle, () => commandBridge.saveProject({
      pool: project ? project.pool : null, name: storedName, folders: chosen, accountIds,
      baseFolders: project ? list(project.folders) : null, organization: null,
      organizations: showOrganizations ? chosenOrganizations.slice() : null,
    }), project ? translate('Group “{name}” saved.', { name: trimmed })
      : translate('Group “{name}” created. Launch its accounts from its folders.', { name: trimmed }));
  });
  nameInput.focus();
  return handle;
}

// ---- folder rules

const targetLabel = (target) => (target === 'managed' ? translate('Managed sessions') : translate('Claude Code login (all claude sessions)'));
const RULE_BADGES = { active: () => translate('Active'), paused: () => translate('Paused'), expired: () => translate('Expired') };

function ruleCaption(rule, ruleStateName) {
  if (typeof rule.expires_at !== 'number') return translate('No expiry');
  const date = shortDateTime(rule.expires_at);
  return ruleStateName === 'expired' ? translate('Expired {date}', { date }) : translate('Until {date}', { date });
}

function ruleCard(rule, index) {
  const now = nowSeconds();
  const status = ruleState(rule, now);
  const account = accounts().find((entry) => entry.id === rule.account_id);
  const agent = providerName(rule.provider);
  const where = [agent, account ? account.label + ' · ' + groupName(account.pool, projects()) : translate('account missing'),
    targetLabel(rule.target)].join(' · ');
  const key = 'rule-' + index;
  const actions = el('div', { className: 'row-actions' });
  if (status === 'active') {
    actions.append(makeButton(translate('Pause'), () => runChange(() => commandBridge.setProjectRule({
      path: rule.path, accountId: rule.account_id, target: rule.target, enabled: false, expiresAt: rule.expires_at ?? null,
    }), translate('Rule paused. Selection and automatic switching are unchanged.'), key + '-pause'), 'text-button', key + '-pause'));
  } else {
    actions.append(makeButton(translate('Resume…'), () => openRuleDialog(rule), 'text-button', key + '-resume'));
  }
  actions.append(makeButton(translate('Edit'), () => openRuleDialog(rule), 'text-button', key + '-edit'),
    makeButton(translate('Remove'), () => openConfirmation(translate('Remove rule?'),
      translate('Remove the {provider} rule for {path}. Sessions there use the usual selection again. To stop it for a while, pause it instead.',
        { provider: agent, path: rule.path }),
      translate('Remove rule'), () => commandBridge.removeProjectRule(rule.path, rule.provider), translate('Rule removed.'), 'add-rule'),
    'text-button danger', key + '-remove'));
  const title = baseName(rule.path);
  return el('li', {
    className: status === 'active' ? 'rule-card is-selected' : 'rule-card is-disabled',
    'aria-label': title + ' · ' + RULE_BADGES[status](),
  }, el('strong', {}, title), ' ', makeElement('span', 'badge', RULE_BADGES[status]()),
  makeElement('div', 'rule-path', rule.path), makeElement('div', 'rule-where', where), makeElement('div', 'form-note', ruleCaption(rule, status)), actions);
}

function rulesBody() {
  const rules = list(state.snapshot.rules);
  const hasAccounts = accounts().length > 0;
  const parts = [];
  if (hasAccounts) parts.push(makeButton(translate('+ Add rule'), () => openRuleDialog(null), 'button', 'add-rule'));
  parts.push(makeElement('p', 'form-note', translate('Folder rules are optional. With none, Lanternwick follows your selection and automatic switching in every folder. A rule applies when an agent or lanternwick project apply asks for it, only to that session, and never turns automatic switching off.')));
  if (rules.length === 0) {
    const empty = emptyState(translate('No folder rules'), translate('Add a rule when one folder should start on a specific account, for example a client repository on its own subscription. Prefer an expiry.'));
    empty.append(hasAccounts ? makeButton(translate('Add rule'), () => openRuleDialog(null), 'button primary', 'empty-add-rule')
      : makeElement('p', '', translate('Add an account first; a rule names one of your accounts.')));
    parts.push(empty);
  } else {
    parts.push(el('ul', { className: 'rule-list', 'aria-label': translate('Folder rules') }, rules.map(ruleCard)));
  }
  return parts;
}

function canTakeLogin(account) {
  return Boolean(account) && account.provider === 'claude' && account.kind === 'oauth' && Boolean(account.external_identity)
    && !projects().some((project) => project.pool === account.pool);
}

export function openRuleDialog(rule) {
  const editing = Boolean(rule);
  const handle = openDialog(translate(editing ? 'Edit folder rule' : 'Add folder rule'),
    translate('Sessions in this folder and its subfolders start on the chosen account when the rule is applied. Automatic switching still runs.'));
  const folder = folderField(handle, editing ? rule.path : lastChosenFolder(), 'rule-folder', editing);
  const enabled = accounts().filter((account) => account.enabled !== false);
  const accountChoice = makeChoice(enabled.map((account) => [account.id,
    [account.label, providerName(account.provider), groupName(account.pool, projects())].join(' · ')]), editing ? rule.account_id : undefined);
  const target = makeChoice([['managed', translate('Managed sessions (switch from the next request)')],
    ['claude_cli', translate('Claude Code login (changes every claude session)')]], editing ? rule.target : 'managed');
  const loginChoice = target.querySelector('option[value="claude_cli"]');
  const checkTarget = () => {
    loginChoice.disabled = !canTakeLogin(enabled.find((account) => account.id === accountChoice.value));
    if (loginChoice.disabled && target.value === 'claude_cli') target.value = 'managed';
  };
  accountChoice.addEventListener('change', checkTarget);
  checkTarget();
  const keep = makeChoice(KEEP_FOR_CHOICES.map(([hours, label]) => [hours === null ? '' : String(hours), translate(label)]),
    editing && typeof rule.expires_at !== 'number' ? '' : '8');
  handle.body.append(labelledField(translate('Folder'), folder.node, translate('Sessions in this folder and its subfolders.')),
    labelledField(translate('Account'), accountChoice), labelledField(translate('Applies to'), target),
    labelledField(translate('Keep the rule'), keep, translate('Pause or remove it any time on this screen.')));
  handle.actions.append(makeSubmit(translate(editing ? 'Save rule' : 'Add rule')));
  handle.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (handle.busy) return;
    const path = folder.require();
    if (!path) return;
    const hours = keep.value === '' ? null : Number(keep.value);
    await runDialogAction(handle, () => commandBridge.setProjectRule({
      path, accountId: accountChoice.value, target: target.value, enabled: true, expiresAt: ruleExpiry(hours, Math.floor(nowSeconds())),
    }), translate('Rule saved and active. It applies when an agent or lanternwick project apply asks.'));
  });
  if (editing) accountChoice.focus(); else folder.focus();
  return handle;
}

// ---- the view

export function groupsHeaderActions() {
  return !state.snapshot || projects().length > 0 ? [makeButton(translate('+ New group'), () => openGroupEditor(null), 'button primary', 'new-project')] : [];
}

export function renderGroupsView() {
  ensureRoots();
  const groups = projects();
  const section = el('section', { className: 'groups', 'aria-labelledby': 'groups-heading' },
    el('h2', { className: 'visually-hidden', id: 'groups-heading' }, translate('Groups')),
    makeElement('p', 'surface-note', translate('A group holds one or more repositories with accounts of its own, and a repository may be in several groups. Sessions launched from its folders use only its accounts, automatic switching stays inside them, and no other group or the ordinary Claude Code switches to them.')));
  if (groups.length === 0) {
    const empty = emptyState(translate('No groups yet'), translate('Create one when a client or a team should work only on its own subscriptions. Its accounts move into the group, and its folders stay on them.'));
    empty.append(makeButton(translate('+ New group'), () => openGroupEditor(null), 'button primary', 'empty-new-project'));
    section.append(empty);
  } else {
    refreshFeed();
    const map = feedMap();
    if (map) section.append(map);
    section.append(el('div', { className: 'group-cards', role: 'group', 'aria-label': translate('Groups') },
      groups.map((project) => groupCard(project, groups.length === 1))));
  }
  const note = foldlessNote();
  if (note) section.append(note);
  const rules = list(state.snapshot.rules);
  const settingsNote = el('p', { className: 'surface-note' },
    translate('Balancing between groups, Codex in group folders and terminals in organization folders are set in Settings.'), ' ',
    makeButton(translate('Open Settings'), () => openSettingsFold('balancing'), 'text-button', 'groups-open-settings'));
  return [tokensQuestionCards(), section, otherMachinesPanel(), settingsNote, diskMapFold(), fold({
    key: 'folder-rules', title: translate('Folder rules'), body: rulesBody,
    stateText: rules.length ? pluralText(activeRules(rules, nowSeconds()).length, ['{n} active', '{n} active']) : translate('None'),
  })];
}
