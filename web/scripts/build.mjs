// Type-checks and bundles the web viewer into one folder of static files, and writes the
// GResource description that builds them into kovra-rendezvous.
//   node scripts/build.mjs OUT_DIR
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2];
if (!out) {
  console.error('usage: node scripts/build.mjs OUT_DIR');
  process.exit(2);
}
const dist = join(out, 'dist');

const tsc = join(web, 'node_modules', 'typescript', 'bin', 'tsc');
for (const project of ['tsconfig.json', 'tsconfig.core.json'])
  execFileSync(process.execPath, [tsc, '--noEmit', '-p', join(web, project)], { stdio: 'inherit' });

rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });
await build({
  entryPoints: { app: join(web, 'src', 'main.ts') },
  outdir: dist,
  bundle: true,
  format: 'esm',
  splitting: true,
  chunkNames: 'chunk-[hash]',
  minify: true,
  target: ['es2020', 'safari14.1'],
  legalComments: 'none',
  logLevel: 'warning',
});
cpSync(join(web, 'static'), dist, { recursive: true });

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}
const all = files(dist).map((path) => relative(dist, path)).sort();
let raw = 0, compressed = 0;
for (const name of all) {
  const bytes = readFileSync(join(dist, name));
  raw += bytes.length;
  compressed += gzipSync(bytes, { level: 9 }).length;
}
const entries = all.map((name) => `    <file>${name}</file>`).join('\n');
writeFileSync(join(out, 'kovra-web.gresource.xml'),
  `<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n  <gresource prefix="/kovra/web">\n${entries}\n  </gresource>\n</gresources>\n`);
console.log(`web viewer: ${all.length} files, ${raw} bytes, ${compressed} bytes gzip-compressed`);
