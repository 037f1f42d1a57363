// The text-table tool: the page's own table passes; an entry whose placeholders differ fails it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tool = fileURLToPath(new URL('../../web/tools/texts', import.meta.url));
const run = (...args) => spawnSync(process.execPath, [tool, ...args], { encoding: 'utf8' });

test('the Russian table matches its keys and the tool lists what still reads in English', () => {
  const result = run('--missing');
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^\d+ texts; \d+ with Russian; 0 shown in English for now$/m);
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
