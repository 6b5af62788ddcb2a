// Runs the tests of the pure modules with node's test runner: each test file is bundled to
// JavaScript first (node 20 runs no TypeScript).
//   node scripts/test.mjs [OUT_DIR]
import { build } from 'esbuild';
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2] ?? join(tmpdir(), 'kovra-web-test');
rmSync(out, { recursive: true, force: true });
const tests = readdirSync(join(web, 'test')).filter((name) => name.endsWith('.test.ts'));
await build({
  entryPoints: tests.map((name) => join(web, 'test', name)),
  outdir: out,
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  packages: 'external',
  logLevel: 'warning',
});
const files = readdirSync(out).filter((name) => name.endsWith('.test.mjs')).map((name) => join(out, name));
const run = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
process.exit(run.status ?? 1);
