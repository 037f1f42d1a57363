// A page host for browser tests: a real data folder and account service behind the window's
// command table, the shell's channel carried to it, and the shell's folder and file dialogs
// answering what the test scripts.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

export { waitFor } from './harness.mjs';

export const HOST = process.env.LANTERNWICK_PAGE_HOST;
export const NOW = Math.floor(Date.now() / 1000);

// The data folder the application uses under `home`; backups are kept only for this one.
export const defaultDataFolder = (home) => join(home, '.local', 'share', 'ai.kestrelmoor.orvane-lanternwick');

// Every file under `folder`, read whole.
export function filesUnder(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [readFileSync(path, 'latin1')];
  });
}

export const storedSnapshot = (host) => JSON.parse(readFileSync(join(host.folders.data, 'accounts.json'), 'utf8')).snapshot;

// Starts a page host whose data folder holds `store(home)` as "accounts.json" (none when `store` is
// null); the named accounts get a sign-in. With `defaultFolder` the data folder is the
// application's default one under a fresh home, keys in files, so backups are written and read.
// `home` reuses a home folder a host ran on before.
export async function startHost(store, signedIn = [], { defaultFolder = false, home = null } = {}) {
  home = home || mkdtempSync(join(tmpdir(), 'page-host-'));
  const folders = { home, data: defaultFolder ? defaultDataFolder(home) : join(home, 'data'), logs: join(home, 'logs'),
    backups: join(home, 'backups') };
  mkdirSync(folders.data, { recursive: true, mode: 0o700 });
  mkdirSync(folders.logs, { recursive: true, mode: 0o700 });
  mkdirSync(join(home, 'research'), { recursive: true });
  if (defaultFolder) writeFileSync(join(folders.data, 'vault.json'), JSON.stringify({ kind: 'file', since: 1 }), { mode: 0o600 });
  if (store) writeFileSync(join(folders.data, 'accounts.json'), JSON.stringify(store(home)), { mode: 0o600 });
  // Providers are pointed at a closed loopback port: the service's own checks fail at once.
  const closed = 'http://127.0.0.1:9';
  const child = spawn(HOST, [folders.data, ...signedIn], { env: { ...process.env, HOME: home, CLAUDE_CONFIG_DIR: join(home, '.claude'), CODEX_HOME: join(home, '.codex'),
    KIMI_CODE_HOME: join(home, '.kimi-code'), LANTERNWICK_CLAUDE_BASE: closed, LANTERNWICK_CHATGPT_BASE: closed, LANTERNWICK_OPENAI_BASE: closed,
    LANTERNWICK_KIMI_BASE: closed, LANTERNWICK_OPENROUTER_BASE: closed, LANTERNWICK_LOG_DIR: folders.logs, LANTERNWICK_BACKUP_DIR: folders.backups },
    stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  // A host that ends before it names its address fails the start, rather than leaving it waiting.
  const ended = once(child, 'exit').then(([code, signal]) => {
    throw new Error(`the page host ended (${code ?? signal}) before it started: ${output}`);
  });
  ended.catch(() => {});
  while (!/page host (\S+)/.test(output)) {
    const [chunk] = await Promise.race([once(child.stdout, 'data'), ended]);
    output += chunk;
  }
  child.url = /page host (\S+)/.exec(output)[1];
  child.folders = folders;
  return child;
}

export async function stopHost(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.stdin.end();
  await exited;
}

// One window command sent to the host as the page would send it.
export async function callHost(host, command, args = {}) {
  const response = await fetch(host.url + 'call', { method: 'POST', body: JSON.stringify({ command, args }) });
  const reply = await response.json();
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}

// What the shell's dialogs answer from now on: `folders` for a folder dialog, `file` for a file
// dialog, null (or left out) for a cancel. Answers the dialogs shown so far.
export async function scriptDialogs(host, { folders = null, file = null } = {}) {
  const response = await fetch(host.url + 'dialogs', { method: 'POST', body: JSON.stringify({ folders, file }) });
  if (!response.ok) throw new Error('the page host refused the scripted dialogs');
  return response.json();
}

// What the host's shell shows: { tray: [label...] }.
export async function shellState(host) {
  const response = await fetch(host.url + 'shell');
  if (!response.ok) throw new Error('the page host did not answer its shell state');
  return response.json();
}

// The shell's channel as a binding: each call is posted to the page host unless `intercept`
// answers it.
export function throughHost(host, intercept = () => undefined) {
  return async (command, args) => {
    const replaced = intercept(command, args);
    if (replaced !== undefined) return replaced;
    return callHost(host, command, args);
  };
}
