// An agent's connection help as lines a person's shell takes whole, written as the tool's
// `agents connect` writes them: a route's variables as export lines whose values stay literal but
// for the key command, which runs in that shell. Pure; any thread.

const VARIABLE = /^[A-Za-z_][A-Za-z0-9_]*$/;

// `text` in double quotes with nothing in it expanded, except `substitution` where it stands.
export function shellValue(text, substitution) {
  let out = '"';
  for (let i = 0; i < text.length;) {
    if (substitution && text.startsWith(substitution, i)) {
      out += substitution;
      i += substitution.length;
      continue;
    }
    if ('"\\`$'.includes(text[i])) out += '\\';
    out += text[i];
    i += 1;
  }
  return out + '"';
}

// One export line per variable of `env` (a name-to-text map), in order; `keyCommand` is the
// command whose "$(...)" in a value runs in the shell. A name a shell cannot take, or a value that
// is not text, gives no line.
export function exportLines(env, keyCommand) {
  if (!env || typeof env !== 'object' || Array.isArray(env)) return [];
  const substitution = typeof keyCommand === 'string' && keyCommand ? '$(' + keyCommand + ')' : '';
  return Object.entries(env).filter(([name, value]) => VARIABLE.test(name) && typeof value === 'string')
    .map(([name, value]) => 'export ' + name + '=' + shellValue(value, substitution));
}
