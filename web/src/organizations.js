// Organization set-up and the terminal hook: the `onboard` answer turned into one set-up card per
// organization with its leading button, the wording of accounts put into organizations, the
// organizations the online account service released, and the terminal hook's states and files.
// Pure functions; texts go through `translate`.

import { translate, pluralText } from './i18n.js';
import { MACHINE_POOL_PREFIX, accountOwnership, belongsTo, groupPhrase, organizationByDomain, servesPool } from './accounts.js';

const list = (value) => (Array.isArray(value) ? value : []);
const quoted = (names) => names.map((name) => '“' + name + '”').join(', ');

export const STEP_TITLES = { organization: 'Organization', org_group: 'Group', seat: 'Your seat', hook: 'Terminals', launch: 'First launch' };
export const STATE_LABELS = { done: 'Done', todo: 'To do', needs_person: 'Needs you', optional: 'Optional' };
export const HIDDEN_CARDS_KEY = 'lanternwick.orgSetupHidden';

export function seatLine(organization, group) {
  return translate('Give {organization} a seat in the group “{group}”: an account already on this computer, or a sign-in with any address.', { organization, group });
}

export function stepLine(step, organization, group) {
  const machines = list(step.away);
  const away = step.away !== undefined && step.away !== null;
  switch (step.id) {
    case 'org_group':
      if (step.state === 'done' && list(step.groups).length > 1) return translate('Its groups are {groups}.', { groups: quoted(step.groups) });
      if (step.state === 'done' && group) return translate('Its group is “{group}”.', { group });
      if (away && machines.length) return translate("{organization}'s accounts work on {machines}, so its sessions run there. Make a group here only to work on this computer.", { organization, machines: machines.join(', ') });
      if (away) return translate("{organization}'s accounts work on another machine, so its sessions run there. Make a group here only to work on this computer.", { organization });
      return translate('{organization} has no group on this computer yet.', { organization });
    case 'seat':
      if (step.state === 'done') return group ? translate('An account of “{group}” is signed in.', { group }) : translate('An account that works for {organization} is signed in.', { organization });
      if (away && machines.length) return translate('Its accounts work on {machines}. Call one back on Accounts to work here.', { machines: machines.join(', ') });
      if (away) return translate('Its accounts are on another machine. Call one back on Accounts to work here.');
      if (group && step.ended > 0) return translate('Accounts in “{group}” must sign in again. If {organization} removed a seat, ask its administrator.', { group, organization });
      return group ? seatLine(organization, group) : translate('Sign in once the group exists.');
    case 'hook':
      switch (step.terminals) {
        case 'active': return translate("Terminals in {organization}'s folders work in its context. To turn this off:", { organization });
        case 'pending': return translate('The terminal hook is on, but no start file holds it yet.');
        case 'off': return translate("The terminal hook is off: terminals in {organization}'s folders keep your own settings.", { organization });
        case 'waiting': return translate("Terminals follow {organization}'s folders once its group has a folder.", { organization });
        default: return translate("The terminal hook's state could not be read.");
      }
    case 'launch':
      return step.state === 'done' ? translate("A session ran in {organization}'s context.", { organization })
        : translate('Launch a session in a folder of the group to check it.');
    default:
      return translate('{organization} is on this computer.', { organization });
  }
}

const CARD_STEPS = ['org_group', 'seat', 'hook', 'launch'];

export function setupCards(onboarding, released) {
  const releasedIds = new Set(list(released));
  const cards = new Map();
  for (const step of list(onboarding && onboarding.steps)) {
    if (!CARD_STEPS.includes(step.id) || !step.organization || releasedIds.has(step.organization.id)) continue;
    const id = step.organization.id;
    if (!cards.has(id)) cards.set(id, { organization: step.organization, steps: [] });
    cards.get(id).steps.push(step);
  }
  const result = [];
  for (const { organization, steps } of cards.values()) {
    const groupStep = steps.find((step) => step.id === 'org_group' && step.state === 'done');
    const group = groupStep && groupStep.group ? groupStep.group : null;
    const lines = [{ id: 'organization', state: 'done', title: translate(STEP_TITLES.organization),
      line: translate('{organization} is on this computer.', { organization: organization.name }) }];
    for (const step of steps) {
      const entry = { id: step.id, state: step.state, title: translate(STEP_TITLES[step.id]), line: stepLine(step, organization.name, group && group.name) };
      if (list(step.groups).length > 1) entry.groups = step.groups;
      if (step.id === 'hook' && step.terminals === 'active') entry.command = 'lanternwick shell off';
      lines.push(entry);
    }
    const complete = lines.every((entry) => entry.state === 'done' || entry.state === 'optional');
    if (!complete) result.push({ organization, group, lines, complete });
  }
  return result;
}

export const setupTitle = (card) => translate('Set up {organization} on this computer', { organization: card.organization.name });

export function nextStepOffer(card) {
  const next = card.lines.find((entry) => entry.state === 'todo' || entry.state === 'needs_person');
  if (!next) return null;
  if (next.id === 'org_group') {
    if (next.groups) return null;
    return { kind: 'group', organization: card.organization.id, label: translate('+ Group for {organization}', { organization: card.organization.name }) };
  }
  if (next.id === 'seat' && card.group) {
    return { kind: 'seat', pool: card.group.pool, group: card.group.name, organization: card.organization, label: translate('Add a seat') };
  }
  return null;
}

// Accounts that could take a seat in the group of `pool` for `organization`, suggested first.
export function seatCandidates(snapshot, organization, pool, isExcluded = () => false) {
  const elsewhere = (snapshot && snapshot.elsewhere) || {};
  return list(snapshot && snapshot.accounts)
    .filter((account) => account.enabled !== false && !isExcluded(account) && !Object.prototype.hasOwnProperty.call(elsewhere, account.id)
      && !String(account.pool).startsWith(MACHINE_POOL_PREFIX) && !servesPool(snapshot, account, pool))
    .map((account) => {
      const byDomain = organizationByDomain(snapshot, account);
      return { account, suggested: Boolean(byDomain && byDomain.id === organization.id),
        holds: belongsTo(accountOwnership(snapshot, account), organization.id) };
    })
    .sort((a, b) => Number(b.suggested) - Number(a.suggested) || String(a.account.label).localeCompare(String(b.account.label)));
}

// ---- where set-up cards show
// A context is { view, onboarding, onboardingFailed, released, hidden, noticeBlocks, tourRunning,
// organizations }: the open view, the last `onboard` answer and whether its last read failed, the
// ids of released organizations, the ids the person hid, whether the usage notice holds first-run
// things back, whether the tour runs, and the snapshot's organizations.

export function setupCardVisible(context, organizationId) {
  if (context.noticeBlocks || context.tourRunning) return false;
  if (context.view !== 'accounts') return false;
  return !list(context.hidden).includes(organizationId);
}

// The organization whose card leads: the first visible card that offers a next step, or null.
export function setupCardOrganization(context) {
  const card = setupCards(context.onboarding, context.released)
    .find((entry) => nextStepOffer(entry) && setupCardVisible(context, entry.organization.id));
  return card ? card.organization.id : null;
}

export const hasSetupCard = (context) => setupCardOrganization(context) !== null;

// When `onboard` was never read: the newest organization not released whose card would show.
export function fallbackSetupOrganization(context) {
  if (context.onboarding || !context.onboardingFailed) return null;
  const released = list(context.released);
  const candidates = list(context.organizations)
    .filter((organization) => !released.includes(organization.id) && setupCardVisible(context, organization.id))
    .sort((a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0));
  return candidates.length ? { id: candidates[0].id, name: candidates[0].name } : null;
}

// What an empty Accounts view leads with: { lead, ... } from the backups answer, the set-up cards
// and the current command-line sign-ins (null while unread).
export function emptyAccountsLead({ backups, cards, current }) {
  const backup = list(backups && backups.backups).some((entry) => entry && entry.openable && Number(entry.accounts) > 0);
  if (backup) return { lead: 'backup' };
  for (const card of list(cards)) {
    const offer = nextStepOffer(card);
    if (offer && offer.kind === 'seat') {
      return { lead: 'org_seat', organization: card.organization, group: offer.group, pool: offer.pool,
        line: seatLine(card.organization.name, offer.group), label: offer.label };
    }
  }
  if (!current) return { lead: 'reading' };
  const signedIn = ['claude', 'codex'].some((provider) => current[provider] && current[provider].status === 'available');
  return { lead: signedIn ? 'add_current' : 'sign_in' };
}

export const leadIsOrgSeat = ({ cardLeads, emptyLead }) => Boolean(cardLeads) || (emptyLead && emptyLead.lead) === 'org_seat';

export function degradedText(onboarding) {
  const parts = list(onboarding && onboarding.degraded);
  if (parts.length === 0) return null;
  if (parts.includes('snapshot')) return translate("Part of Lanternwick's saved settings could not be read, so a step may be wrong or missing.");
  if (parts.includes('sign_ins')) return translate('Whether a sign-in ended could not be read, so Your seat may read signed in when it is not.');
  if (parts.includes('sessions')) return translate('The recorded sessions could not be read, so First launch may read not done.');
  return translate('Part of the setup could not be read, so a step may be wrong.');
}

export function readHiddenCards(storage) {
  try {
    const parsed = JSON.parse(storage.getItem(HIDDEN_CARDS_KEY));
    return list(parsed).filter((item) => typeof item === 'string');
  } catch {
    return [];
  }
}

// ---- accounts and organizations

function outsideWarnings(result) {
  const warnings = list(result && result.warnings).filter((warning) => warning.code === 'outside_organization');
  const withOrganizations = [...new Set(warnings.filter((w) => !w.group_personal).map((w) => w.group))];
  const personal = [...new Set(warnings.filter((w) => w.group_personal).map((w) => w.group))];
  const parts = [];
  if (withOrganizations.length) parts.push(translate('These groups use it, though its organizations are not theirs: {groups}.', { groups: withOrganizations.join(', ') }));
  if (personal.length) parts.push(translate('It works for an organization; these personal groups use it anyway: {groups}.', { groups: personal.join(', ') }));
  return parts;
}

export function returnedText(label, text, result, projects) {
  const parts = [];
  if (result && result.placed_error) {
    parts.push(translate('{label} is back on this computer, {where}. It could not join the group you chose: {reason}',
      { label, where: groupPhrase(result.pool || 'default', projects), reason: result.placed_error }));
  } else {
    parts.push(text);
  }
  return [...parts, ...outsideWarnings(result)].join(' ');
}

export function organizationSavedText(label, result) {
  const parts = [translate('Saved for {label}.', { label })];
  const outside = list(result && result.outside).map((group) => group.name || group.pool);
  if (outside.length) parts.push(translate('These groups keep using it: {groups}. Their organizations are not among its own.', { groups: outside.join(', ') }));
  const teammates = Number(result && result.teammates) || 0;
  if (teammates > 0 && result.team === 'not_claimed') {
    parts.push(pluralText(teammates, ['The other seat of its team stays where it was.', 'The {n} other seats of its team stay where they were.']));
  } else if (teammates > 0 && result.team === 'claimed') {
    parts.push(pluralText(teammates, ['The other seat of its team followed.', 'The {n} other seats of its team followed.']));
  }
  return parts.join(' ');
}

// ---- the online account service

export function releasedAt(connection, organization) {
  if (!connection || !connection.connected || organization.kestrelmoor_id) return null;
  const entry = list(connection.released).find((item) => item.organization === organization.id);
  return entry ? entry.at : null;
}

export function releasedIds(connection, organizations) {
  return list(organizations).filter((organization) => releasedAt(connection, organization) !== null).map((organization) => organization.id);
}

export function releasedText(connection, organizations) {
  const released = list(organizations).filter((organization) => releasedAt(connection, organization) !== null);
  if (released.length === 0) return null;
  return pluralText(released.length, [
    '{names} is no longer in your Kestrelmoor Hub organizations. It stays here with its groups until you remove it.',
    '{names} are no longer in your Kestrelmoor Hub organizations. They stay here with their groups until you remove them.'],
  { names: released.map((organization) => organization.name).join(', ') });
}

// ---- the terminal hook

export function hookLine(shell) {
  if (shell === 'zsh' || shell === 'bash') return 'eval "$(lanternwick shell init ' + shell + ')"';
  if (shell === 'fish') return 'lanternwick shell init fish | source';
  if (shell === 'pwsh') return 'lanternwick shell init pwsh | Out-String | Invoke-Expression';
  return null;
}

export function homeRelative(path, home) {
  if (!home || typeof path !== 'string') return path;
  if (path === home) return '~';
  if (path.startsWith(home.endsWith('/') ? home : home + '/')) return '~/' + path.slice(home.replace(/\/$/, '').length + 1);
  return path;
}

export function hookFileLine(file, home) {
  const path = homeRelative(file.path, home);
  const values = { path, shell: file.shell, state: file.state };
  switch (file.state) {
    case 'written':
      return { text: file.shell === 'fish' ? translate('fish: its own file, added') : translate('{shell}: {path}, added', values), command: null, problem: false };
    case 'skipped_symlink':
      return { text: translate('{path} is a link, so Lanternwick did not change it. Add this line yourself:', values), command: hookLine(file.shell), problem: true };
    case 'skipped_zdotdir_unknown':
      return { text: translate('zsh may read its start file from another folder (ZDOTDIR), so Lanternwick created none. Add this line to the start file zsh reads:'), command: hookLine('zsh'), problem: true };
    case 'skipped_owner':
      return { text: translate('{path} belongs to another user, so Lanternwick did not change it.', values), command: null, problem: true };
    case 'unreadable':
      return { text: translate('{path} could not be read, so Lanternwick did not change it.', values), command: null, problem: true };
    case 'removed_by_person':
      return { text: translate('You took the block out of {path}, so Lanternwick does not add it back.', values), command: null, problem: true };
    case 'policy_blocked':
      return { text: translate("PowerShell's execution policy stops profiles from loading, so the hook is inactive there. Lanternwick does not change it. Whoever manages this computer can allow signed or local scripts for your user."), command: null, problem: true };
    case 'constrained_language':
      return { text: translate('PowerShell runs in Constrained Language Mode on this computer, so the hook is inactive there. Lanternwick does not change this mode. Whoever manages this computer sets it.'), command: null, problem: true };
    default:
      return { text: translate('{shell}: {path}, {state}', values), command: null, problem: true };
  }
}

function offReason(status) {
  const first = list(status.unmapped)[0];
  if (!first) return translate('Off: no group belongs to an organization on this computer.');
  const values = { organization: first.organization, group: first.reason === 'held' ? first.held_by : first.group };
  if (first.reason === 'held') return translate("Off: {organization}'s folders belong to the group “{group}”, so terminals there keep your own settings.", values);
  if (first.reason === 'no_folder') return translate("Off: {organization}'s group “{group}” has no folder yet.", values);
  return translate("Off: {organization}'s folders are not on this computer.", values);
}

export function hookView(status, error) {
  if (!status) {
    if (error) return { state: 'failed', line: translate("The terminal hook's state could not be read."), error, retry: true, files: [] };
    return { state: 'reading', line: translate('Reading the terminal hook…'), files: [] };
  }
  const files = list(status.files).map((file) => hookFileLine(file, status.home));
  const on = status.hook === 'on' || status.hook === 'default_on';
  let state = status.hook;
  let line;
  if (on && !list(status.files).some((file) => file.state === 'written')) {
    state = 'inactive';
    line = translate('On, but no start file holds the hook yet, so terminals do not follow organization folders.');
  } else if (status.hook === 'default_on' && list(status.organizations).length === 1) {
    line = translate("On: new terminals in {organization}'s folders work in its context.", { organization: status.organizations[0] });
  } else if (on) {
    line = translate('On: new terminals in organization folders work in their context.');
  } else if (status.hook === 'off') {
    line = translate('Off: new terminals keep your own settings.');
  } else {
    line = offReason(status);
  }
  let mapError = null;
  if (status.map === 'unknown_version') mapError = translate('The folder map was written by another version of Lanternwick, so no folder applies until it writes it again.');
  else if (status.map && status.map !== 'ok' && status.map !== 'missing') mapError = translate('The folder map could not be read, so no folder applies.');
  return {
    state, line, files,
    action: { label: on ? translate('Turn off') : translate('Turn on'), on: !on, disabled: !status.can_change },
    readd: on && Boolean(status.can_change) && list(status.files).some((file) => file.state === 'removed_by_person'),
    note: status.can_change ? null : translate('Only the installed app changes terminal settings.'),
    error: error || mapError,
  };
}

export function hookToggledText(on) {
  return on ? translate('The terminal hook is on. New terminals in organization folders work in their context.')
    : translate('The terminal hook is off. New terminals keep your own settings; terminals already open switch back at their next change of folder.');
}

export function hookNotice(notice) {
  const values = { organization: notice.organization, group: notice.group };
  return {
    title: translate("Terminals now work in {organization}'s context in its folders", values),
    body: translate("New terminals opened in {group}'s folders run claude and codex on {organization}'s accounts and history. Turn this off in Settings.", values),
  };
}

export function codexHookNote(status) {
  const on = status && (status.hook === 'on' || status.hook === 'default_on');
  const held = status && list(status.files).some((file) => file.state === 'written');
  const codex = status ? list(status.codex_organizations) : [];
  if (!on || !held || codex.length === 0) return null;
  return codex.length === 1
    ? translate("In {organization}'s folders, new terminals use its Codex accounts whether this is on or off.", { organization: codex[0] })
    : translate('In organization folders, new terminals use their Codex accounts whether this is on or off.');
}

// One line per organization of the session tree's context: its live and managed sessions, and how
// the sessions that came from elsewhere take its context.
export function contextLines(context, organizationName) {
  const hookOn = context && (context.hook === 'on' || context.hook === 'default_on');
  return list(context && context.organizations).map((entry) => {
    const id = String(entry.context || '').replace(/^org:/, '');
    const name = organizationName(id) || translate('an organization');
    const line = translate('{name}: {live} in its folders, {managed} launched by Lanternwick in its group',
      { name, live: Number(entry.live) || 0, managed: Number(entry.managed) || 0 });
    const other = Number(entry.other) || 0;
    if (other === 0) return line + '.';
    return line + '; ' + (hookOn ? translate('{n} from a terminal, which takes the context through the terminal hook.', { n: other })
      : translate('{n} without its context: the terminal hook is off.', { n: other }));
  });
}
