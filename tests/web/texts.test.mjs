// The text-table tool: the page's own table passes; an entry whose placeholders differ fails it, and
// so does a table missing one text the page shows, however the text reaches `translate`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tool = fileURLToPath(new URL('../../web/tools/texts', import.meta.url));
const run = (...args) => spawnSync(process.execPath, [tool, ...args], { encoding: 'utf8' });

test('every text the page can show has Russian and the tool lists them', () => {
  const result = run('--missing');
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^\d+ texts; \d+ with Russian; 0 without$/m);
  assert.ok(run('--list').stdout.includes('{n} accounts\n'), 'a plural pair is listed under its other form');
});

test('a Russian entry with other placeholders than its key fails the tool', () => {
  const folder = mkdtempSync(join(tmpdir(), 'texts-'));
  const table = join(folder, 'table.mjs');
  writeFileSync(table, "export const russianTexts = new Map([['Opened a terminal in {folder}.', 'Открыт терминал в {path}.']]);\n");
  const result = run('--table', table);
  assert.equal(result.status, 1);
  assert.match(result.stderr, /placeholders differ: Opened a terminal in \{folder\}\./);
});

// A table module that is the page's own less the named entries.
function tableWithout(...keys) {
  const folder = mkdtempSync(join(tmpdir(), 'texts-'));
  const table = join(folder, 'table.mjs');
  const own = new URL('../../web/src/texts/russian.js', import.meta.url).href;
  writeFileSync(table, `import { russianTexts as own } from ${JSON.stringify(own)};
export const russianTexts = new Map(own);
for (const key of ${JSON.stringify(keys)}) russianTexts.delete(key);
`);
  return table;
}

test('a table missing one text the page shows fails the tool, which names the text', () => {
  // Reached through a table of row states, a helper that translates its argument, a variable
  // chosen by a condition, and a translate call of its own.
  for (const key of ['Running now', 'Open terminal', "The key's own limit never resets.", 'Spending',
    'Hermes adopts the sign-ins of other tools on this computer by default (set auth.adopt_external_logins: false to stop that). When handed a Claude subscription sign-in it presents itself as Claude Code, which the subscription\'s terms do not allow; give it an Anthropic API-key account only.']) {
    const result = run('--table', tableWithout(key));
    assert.equal(result.status, 1, key);
    assert.ok(result.stderr.includes('without Russian: ' + key), result.stderr);
  }
});
