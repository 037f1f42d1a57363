// Update status wording: the one sentence and the button choice of the updates section (another
// instance in the background, a copy from a Debian package), the provider-terms notice and the
// gating of the usage-count notice. Pure functions; texts go through `translate`.

import { translate } from './i18n.js';

export const TERMS_KEY = 'lanternwick.terms-notice';
export const termsText = () => translate("Use Lanternwick in line with the terms of Anthropic and OpenAI. Breaking a provider's terms can get your account blocked. You are responsible for how you use your accounts.");

const NOT_ANSWERED = 'Lanternwick already runs in the background but did not answer, so this window did not check for updates. Try again in a minute, or quit Lanternwick and open it again.';

// By default the UTC date and time as year-month-day hours:minutes.
export function utcDate(seconds) {
  return new Date(seconds * 1000).toISOString().slice(0, 16).replace('T', ' ');
}

const line = (text, flags = {}) => ({ text, restart: false, install: false, check: false, owned: false, ...flags });

export function ownerLine(owner, current) {
  if (!owner || !owner.version) return '';
  const values = { owner: owner.version, version: current, copy: owner.copy };
  if (owner.older && owner.same_copy) {
    return translate('Lanternwick runs in the background as version {owner} from this copy; this window is still version {version}. Quit this window and open Lanternwick again to use version {owner}.', values);
  }
  if (owner.older && typeof owner.copy === 'string' && owner.copy.endsWith('.app')) {
    return translate('Lanternwick runs in the background as version {owner} from {copy}; this window is an older copy, version {version}. Quit it and open Lanternwick from {copy}.', values);
  }
  if (owner.older) {
    return translate('Lanternwick runs in the background as version {owner}; this window is an older copy, version {version}. Quit it and open the installed Lanternwick.', values);
  }
  if (owner.kind === 'serve' && owner.updates_copy) {
    return translate('Lanternwick runs in the background as lanternwick serve, version {owner}, which keeps itself current; this window is version {version}.', values);
  }
  if (owner.kind === 'serve') return translate('Lanternwick runs in the background as lanternwick serve, version {owner}; this window is version {version}.', values);
  return translate('Another Lanternwick runs in the background, version {owner}; this window is version {version}.', values);
}

export function debLine(deb, current) {
  if (deb.action === 'failed') {
    return line(deb.error ? translate(deb.error) : translate('Could not check for updates. Lanternwick tries again within the hour.'), { check: true });
  }
  if (deb.action === 'installed') return line(translate('A newer version was installed from the .deb package. Quit Lanternwick and open it again to use it.'));
  if (deb.action === 'available' && deb.latest) {
    let text = translate('Version {latest} is out; this copy is version {version}. It was installed from the .deb package, which does not update itself: download, verify and install the newer one with this command.',
      { latest: deb.latest, version: current });
    if (deb.needs_migration) text += ' ' + translate('This version needs a step by a person first; its release notes say what to do.');
    return line(text, { check: true, command: deb.command || null, fingerprint: deb.release_key_fingerprint || null, needs: deb.prerequisites || [] });
  }
  return line(translate('Version {version} is the latest. Lanternwick checks again every five minutes; this copy came from the .deb package, so a newer version is installed with apt.', { version: current }), { check: true });
}

export function installLine(status, formatDate = utcDate) {
  const current = status.current;
  if (!status.available) {
    if (status.deb) return debLine(status.deb, current);
    return line(status.reason ? translate(status.reason) : translate('Automatic updates work in the installed app only.'));
  }
  const version = status.version;
  if (status.state === 'ready' && version) {
    if (status.needs_permission) return line(translate('Version {version} is ready. Restarting asks for an administrator password to replace the app.', { version }), { restart: true });
    if (typeof status.restart_after === 'number') {
      return line(translate('Version {version} is ready. It starts on its own when Lanternwick is idle in the background after {time} or opens again, or restart now.',
        { version, time: formatDate(status.restart_after) }), { restart: true });
    }
    return line(translate('Version {version} is ready. It starts on its own when Lanternwick is idle in the background or opens again, or restart now.', { version }), { restart: true });
  }
  if (status.state === 'failed' && status.error) return line(translate(status.error));
  if (status.state === 'checking') return line(translate('Checking for updates…'));
  if (status.state === 'downloading' && version) return line(translate('Downloading version {version}…', { version }));
  if (status.state === 'available' && version) return line(translate('Version {version} is out. Press Update to install it.', { version }), { install: true });
  if (status.enabled) return line(translate('Version {version} is the latest. Lanternwick checks again every five minutes.', { version: current }));
  return line(translate('Version {version}. Automatic updates are off; Lanternwick tells you when a new version is out.', { version: current }));
}

export function updateLine(status, formatDate = utcDate) {
  const owner = status.owner;
  if (owner && owner.unanswered) {
    const install = installLine(status, formatDate);
    if (install.restart || install.install) return { ...install, text: install.text + ' ' + translate(NOT_ANSWERED) };
    return line(translate(NOT_ANSWERED), { check: true });
  }
  const ownerText = ownerLine(owner, status.current);
  if (ownerText && owner.same_copy && owner.updates_copy) return line(ownerText, { owned: true });
  const install = installLine(status, formatDate);
  return ownerText ? { ...install, text: ownerText + ' ' + install.text } : install;
}

// Which button the updates section offers for a line: "restart", "install", "check" or none.
export function updateButton(status, result) {
  if (result.owned) return null;
  if (result.restart) return 'restart';
  if (result.install) return 'install';
  if ((status.available || result.check) && status.state !== 'checking' && status.state !== 'downloading') return 'check';
  return null;
}

export function termsNoticePlace(view, dismissed) {
  if (view === 'about') return 'panel';
  if (view === 'accounts' && !dismissed) return 'banner';
  return null;
}

export function termsNoticeDismissed(storage) {
  try {
    return Boolean(storage) && storage.getItem(TERMS_KEY) !== null;
  } catch {
    return false;
  }
}

export function dismissTermsNotice(storage) {
  if (!storage) return false;
  try {
    storage.setItem(TERMS_KEY, '1');
    return true;
  } catch {
    return false;
  }
}

export function analyticsNoticePending(status) {
  return Boolean(status) && status.available === true && status.enabled === true && status.notice_pending === true;
}

// The usage notice holds the tour back while the status is unread (and its read did not fail) and
// while a status held says the notice is pending, even if a later read failed.
export function analyticsNoticeBlocks(status, readFailed) {
  if (analyticsNoticePending(status)) return true;
  return !status && !readFailed;
}

export function analyticsToggledText(on) {
  return on ? translate('Anonymous usage analytics are on.') : translate('Anonymous usage analytics are off for Lanternwick.');
}
