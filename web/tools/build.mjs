// Bundles the page with esbuild into a folder of content-named files: the main module, the modules
// it loads on demand (the window-event module and the browser demo's module), the shared chunk, the
// style sheet, the mark, and index.html that names them.
// Usage: node build.mjs <esbuild> <source folder> <output folder> [NAME=value...]
// Each NAME=value is a setting of the build the page reads as a text constant of that name.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';

const [esbuild, source, out, ...settings] = process.argv.slice(2);
const defines = settings.map((setting) => {
  const at = setting.indexOf('=');
  if (at < 1 || !/^[A-Z][A-Z0-9_]*$/.test(setting.slice(0, at))) throw new Error('not a setting: ' + setting);
  return '--define:' + setting.slice(0, at) + '=' + JSON.stringify(setting.slice(at + 1));
});
rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
const metafile = join(out, '..', 'web-meta.json');
execFileSync(esbuild, [
  join(source, 'index.js'), join(source, 'event.js'), join(source, 'demo.js'), '--bundle', '--splitting', '--format=esm', '--minify', '--target=es2020',
  '--outdir=' + join(out, 'assets'), '--entry-names=[name]-[hash]', '--chunk-names=shared-[hash]',
  '--asset-names=[name]-[hash]', '--public-path=/assets', '--loader:.svg=file', '--metafile=' + metafile, '--log-level=warning',
  ...defines,
], { stdio: 'inherit' });

const outputs = JSON.parse(readFileSync(metafile, 'utf8')).outputs;
const path = (file) => '/' + relative(out, file).split('\\').join('/');
const entry = Object.entries(outputs).find(([, info]) => info.entryPoint && info.entryPoint.endsWith('index.js'));
const main = path(entry[0]);
const styles = path(entry[1].cssBundle);
const mark = path(Object.keys(outputs).find((file) => file.endsWith('.svg')));
const preloads = entry[1].imports.filter((item) => item.kind === 'import-statement')
  .map((item) => `    <link rel="modulepreload" crossorigin href="${path(item.path)}" />`).join('\n');
const page = readFileSync(join(source, 'index.html'), 'utf8')
  .replace('{{main}}', main).replace('{{styles}}', styles).replace('{{mark}}', mark).replace('{{preloads}}', preloads);
writeFileSync(join(out, 'index.html'), page);
