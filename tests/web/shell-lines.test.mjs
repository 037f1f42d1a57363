// The set-up dialog's shell lines: values stay literal in the shell but for the key command, and
// nothing a shell cannot take becomes a line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportLines } from '../../web/src/shell-lines.js';

test('export lines keep every value literal except the key command, which runs in the shell', () => {
  const key = "'/opt/my tools/lanternwick' --data-dir '/tmp/it'\\''s $HOME' agents key";
  const cases = [
    [{ A: 'http://127.0.0.1:<port>/claude/g' }, ['export A="http://127.0.0.1:<port>/claude/g"']],
    [{ A: 'X-Header: $(' + key + ')' }, ['export A="X-Header: $(' + key + ')"']],
    [{ A: 'a "quoted" $HOME `date` back\\slash' }, ['export A="a \\"quoted\\" \\$HOME \\`date\\` back\\\\slash"']],
    [{ A: '$(' + key + ') and $(other)' }, ['export A="$(' + key + ') and \\$(other)"']],
    [{ '1A': 'x', 'A-B': 'x', 'A B': 'x', '': 'x', _ok: 'x', N: 7, M: null }, ['export _ok="x"']],
  ];
  for (const [env, lines] of cases) assert.deepEqual(exportLines(env, key), lines, JSON.stringify(env));
  assert.deepEqual(exportLines({ A: '$(x)' }, null), ['export A="\\$(x)"'], 'without a key command nothing runs');
  assert.deepEqual(exportLines(null, key), []);
  assert.deepEqual(exportLines(['A=x'], key), []);
});
