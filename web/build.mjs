// Build step of the web client: bundles the pages' ES modules (src/) into the six files the service serves,
//   node web/build.mjs <out-dir>
// writing index.html, style.css, app.js (desktop) and mobile.html, mobile.js, mobile.css (phone) into <out-dir>.
// The scripts carry the Markdown renderer and the sanitiser inside; pages and style sheets are copied unchanged.
// Run by CMake whenever a source changes; the build embeds the output in the program.

import { mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');

const out = process.argv[2];
if (!out) {
  console.error('usage: node web/build.mjs <out-dir>');
  process.exit(2);
}

let esbuild;
try {
  esbuild = await import('esbuild');
} catch (e) {
  console.error('web client: esbuild is not installed in web/node_modules; run scripts/install-deps.sh (' +
    (e && e.message) + ')');
  process.exit(1);
}

const scripts = [
  ['desktop/main.js', 'app.js'],
  ['mobile/main.js', 'mobile.js'],
];
const copies = [
  ['desktop/index.html', 'index.html'],
  ['desktop/style.css', 'style.css'],
  ['mobile/mobile.html', 'mobile.html'],
  ['mobile/mobile.css', 'mobile.css'],
];

// Each file is written beside its place and renamed, so the embedding step never reads half a file.
async function put(name, bytes) {
  const file = path.join(out, name);
  await writeFile(file + '.tmp', bytes);
  await rename(file + '.tmp', file);
}

await mkdir(out, { recursive: true });
for (const [entry, name] of scripts) {
  const result = await esbuild.build({
    entryPoints: [path.join(src, entry)],
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: ['es2020'],
    charset: 'utf8',
    minify: true,
    legalComments: 'eof',
    write: false,
    logLevel: 'warning',
  });
  await put(name, result.outputFiles[0].contents);
}
for (const [from, name] of copies) await put(name, await readFile(path.join(src, from)));
