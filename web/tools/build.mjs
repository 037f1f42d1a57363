// Bundles the page with esbuild into a folder of content-named files: the main module, the modules
// it loads on demand (the window-event module and the browser demo's module), the shared chunk, the
// style sheet, the mark, and index.html that names them. The main module is given the addresses each
// on-demand module imports, so that it can preload them.
// Usage: node build.mjs <esbuild> <source folder> <output folder> [NAME=value...]
// Each NAME=value is a setting of the build the page reads as a text constant of that name.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join, relative } from 'node:path';

const [esbuild, source, out, ...settings] = process.argv.slice(2);
const defines = settings.map((setting) => {
  const at = setting.indexOf('=');
  if (at < 1 || !/^[A-Z][A-Z0-9_]*$/.test(setting.slice(0, at))) throw new Error('not a setting: ' + setting);
  return '--define:' + setting.slice(0, at) + '=' + JSON.stringify(setting.slice(at + 1));
});
const metafile = join(out, '..', 'web-meta.json');
const path = (file) => '/' + relative(out, file).split('\\').join('/');
const bundle = (onDemand) => {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, 'assets'), { recursive: true });
  execFileSync(esbuild, [
    join(source, 'index.js'), join(source, 'event.js'), join(source, 'demo.js'), '--bundle', '--splitting', '--format=esm', '--minify', '--target=es2020',
    '--outdir=' + join(out, 'assets'), '--entry-names=[name]-[hash]', '--chunk-names=shared-[hash]',
    '--asset-names=[name]-[hash]', '--public-path=/assets', '--loader:.svg=file', '--metafile=' + metafile, '--log-level=warning',
    ...defines, '--define:LANTERNWICK_ON_DEMAND=' + JSON.stringify(JSON.stringify(onDemand)),
  ], { stdio: 'inherit' });
  return JSON.parse(readFileSync(metafile, 'utf8')).outputs;
};
// The addresses every module loaded on demand imports, directly or through another chunk, by the
// module's name ("event", "demo"): the main module preloads them before it imports the module.
const onDemandOf = (outputs) => {
  const dependencies = {};
  for (const [file, info] of Object.entries(outputs)) {
    if (!info.entryPoint || info.entryPoint.endsWith('index.js')) continue;
    const found = [];
    const visit = (chunk) => {
      for (const item of outputs[chunk].imports) {
        if (item.kind !== 'import-statement' || found.includes(path(item.path))) continue;
        found.push(path(item.path));
        visit(item.path);
      }
    };
    visit(file);
    dependencies[basename(info.entryPoint, '.js')] = found;
  }
  return dependencies;
};
// The addresses go into the main module, whose name they change but nothing they name: a second
// bundle with the first one's addresses gives the same addresses, and the build checks that it did.
let onDemand = {};
let outputs = bundle(onDemand);
for (let round = 0; JSON.stringify(onDemandOf(outputs)) !== JSON.stringify(onDemand); round += 1) {
  if (round === 2) throw new Error('the addresses of the on-demand modules do not settle');
  onDemand = onDemandOf(outputs);
  outputs = bundle(onDemand);
}

const entry = Object.entries(outputs).find(([, info]) => info.entryPoint && info.entryPoint.endsWith('index.js'));
const main = path(entry[0]);
const styles = path(entry[1].cssBundle);
const mark = path(Object.keys(outputs).find((file) => file.endsWith('.svg')));
const preloads = entry[1].imports.filter((item) => item.kind === 'import-statement')
  .map((item) => `    <link rel="modulepreload" crossorigin href="${path(item.path)}" />`).join('\n');
const page = readFileSync(join(source, 'index.html'), 'utf8')
  .replace('{{main}}', main).replace('{{styles}}', styles).replace('{{mark}}', mark).replace('{{preloads}}', preloads);
writeFileSync(join(out, 'index.html'), page);
