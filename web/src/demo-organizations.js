// The browser demo's organizations: the organizations a saved group takes, the organization an
// account added to a group is put in, the warning of a move into a group whose organizations are
// not the account's, and the assignment of an account to organizations. Works on the synthetic
// snapshot that demo.js holds.

import { accountOwnership, fitsOrganizations, projectOrganizations, providerTeamKey, servesPool } from './accounts.js';
import { fail } from './demo-store.js';

const list = (value) => (Array.isArray(value) ? value : []);
const PERSONAL = 'personal';

function known(snapshot, id) {
  if (!list(snapshot.organizations).some((organization) => organization.id === id)) fail('Organization not found.');
  return id;
}

// The organizations a saved group holds: the given list without "personal", else the given single
// organization ("personal" for none), else the group's own.
export function savedGroupOrganizations(snapshot, args, existing) {
  let chosen;
  if (Array.isArray(args.organizations)) chosen = args.organizations.filter((id) => id !== PERSONAL);
  else if (typeof args.organization === 'string') chosen = args.organization === PERSONAL ? [] : [args.organization];
  else chosen = existing ? projectOrganizations(existing) : [];
  return [...new Set(chosen)].map((id) => known(snapshot, id));
}

// Stores them as the native side writes a group: one as `organization`, several as `organizations`.
export function setGroupOrganizations(project, organizations) {
  delete project.organization;
  delete project.organizations;
  if (organizations.length === 1) project.organization = organizations[0];
  else if (organizations.length > 1) project.organizations = organizations.slice();
}

// An account added to a group of organizations that it does not work for is put in the first.
export function placeInGroupOrganization(snapshot, project, account) {
  const organizations = projectOrganizations(project);
  if (organizations.length === 0 || fitsOrganizations(snapshot, organizations, account)) return;
  snapshot.memberships = snapshot.memberships || {};
  snapshot.memberships[account.id] = organizations[0];
}

function outsideGroups(snapshot, account) {
  if (list(snapshot.organizations).length === 0) return [];
  return list(snapshot.projects).filter((project) => servesPool(snapshot, account, project.pool)
    && !fitsOrganizations(snapshot, projectOrganizations(project), account));
}

// The warnings of a move: the group the account now serves though its organizations are not its own.
export function outsideWarnings(snapshot, account) {
  const personal = accountOwnership(snapshot, account).organization === null;
  return outsideGroups(snapshot, account).filter((project) => project.pool === account.pool).map((project) => ({
    code: 'outside_organization', account: account.id, label: account.label, pool: project.pool, group: project.name,
    personal, group_personal: projectOrganizations(project).length === 0,
  }));
}

// `organization_assign`: the main organization (null or "auto" by its provider team, "personal", or
// an id), the further ones, and whether the account's provider team moves to the chosen one.
export function assignOrganization(snapshot, account, args) {
  const memberships = (snapshot.memberships = snapshot.memberships || {});
  const also = (snapshot.also_organizations = snapshot.also_organizations || {});
  let choice = args.choice;
  let further = null;
  if (Array.isArray(args.organizations)) {
    [choice, ...further] = args.organizations;
    if (choice === 'auto') choice = null;
  }
  if (choice === null || choice === undefined) delete memberships[account.id];
  else memberships[account.id] = choice === PERSONAL ? PERSONAL : known(snapshot, choice);
  if (further !== null) also[account.id] = [...new Set(further.map((id) => known(snapshot, id)))];
  if (Array.isArray(args.also)) also[account.id] = [...new Set([...list(also[account.id]), ...args.also.map((id) => known(snapshot, id))])];
  const main = memberships[account.id];
  if (Array.isArray(also[account.id])) also[account.id] = also[account.id].filter((id) => id !== main);
  const answer = { outside: outsideGroups(snapshot, account).map((project) => ({ pool: project.pool, name: project.name })) };
  const team = providerTeamKey(account);
  if (team && typeof main === 'string' && main !== PERSONAL) {
    if (args.team === true) {
      for (const organization of list(snapshot.organizations)) {
        const teams = list(organization.provider_organizations).filter((key) => key !== team);
        organization.provider_organizations = organization.id === main ? [...teams, team] : teams;
      }
    }
    answer.team = args.team === true ? 'claimed' : 'not_claimed';
    answer.teammates = list(snapshot.accounts).filter((other) => other !== account && providerTeamKey(other) === team).length;
  }
  return answer;
}
