// An agent's connection help as lines a person's shell takes whole, written as the tool's
// `agents connect` writes them: a route's variables as export lines whose values stay literal but
// for the key command, which runs in that shell, and an agent's own command line as a function of
// its name that runs it with the person's arguments after its own. Pure; any thread.

// Characters a shell word may hold unquoted.
const PLAIN = /^[A-Za-z0-9/._\-+:@]+$/;
const VARIABLE = /^[A-Za-z_][A-Za-z0-9_]*$/;

// `text` as one shell word: as it is when it needs no quoting, else in single quotes.
export function shellQuote(text) {
  return PLAIN.test(text) ? text : "'" + text.replaceAll("'", "'\\''") + "'";
}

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

// The function named after the program of `words` (its command line, program first) that runs it
// with them and then the person's arguments: { program, line }; null when the words are not all
// text or the program's name cannot name a shell function.
export function shellFunction(words) {
  if (!Array.isArray(words) || words.length === 0 || !words.every((word) => typeof word === 'string')) return null;
  const program = words[0];
  if (!VARIABLE.test(program)) return null;
  return { program, line: program + '() { command ' + words.map(shellQuote).join(' ') + ' "$@"; }' };
}
